// The scene kit: draws one room of an exhibition with three.js, from code alone.
// Used by the visitor scene pages, the WebGL self-check page and the console's live preview.
//
//   webglAvailable() -> boolean   (three.js draws with WebGL 2 only)
//   createScene(container, options) -> Scene          throws when WebGL cannot start
//     options.kind          'opening_ceremony' | 'exhibition_hall' | 'studio_modern' | 'studio_ancient'
//     options.reducedMotion no automatic camera motion: the tour and walking cut instead of gliding
//                           (default: the prefers-reduced-motion media query)
//     options.onSelect(exhibit)          an exhibit was clicked, or Enter was pressed on the focused one;
//                                        in the opening ceremony, clicking the glowing gate calls
//                                        onSelect({ enter: true })
//     options.onFocus(exhibit | null)    the exhibit the visitor faces changed
//     options.onProgress(loaded, total)  exhibit images loaded (or failed) so far
//     options.onTourChange(running)      the guided tour started or stopped
//     options.label         the canvas's accessible name (a default describes the keys)
//     options.showEmptySlots  mark the numbered positions nobody hangs at (for the venue editor)
//   scene.canvas
//   scene.showRoom({ kind, exhibits, exhibition, slots }) -> Promise   exhibits as /exhibition/detail
//                         lists them; exhibition { title, subtitle, cover, start_time, end_time }
//                         (coverSource: a canvas instead of the cover's address, for placeholders);
//                         slots: how many numbered positions the room offers (default per look).
//                         Resolves when the first frame is drawn; images keep arriving after.
//                         An exhibit may carry `source` (a canvas) instead of `url`: placeholders.
//   scene.startTour() / scene.stopTour()   position order, stay_time seconds (at least 1) at each
//   scene.focusExhibit(id) -> boolean      walk (or cut) to one exhibit and focus it
//   scene.hold(code, down)  holds or releases a walking key (a KeyboardEvent code such as
//                         'ArrowUp'): on-screen controls walk exactly as the keys do (touch.js)
//   scene.dispose()
//   Added, for tests and tools (users are unaffected):
//   scene.stats() -> { frames, exhibitsPlaced, texturesLoaded, texturesFailed, pending, sleeping, tour }
//                         (frames since creation; the rest for the room shown)
//   scene.placements() -> [{ id, number, slot, wall, centre, normal, rect, bounds }]  bounds: world box
//   scene.camera() -> { x, z, yaw, pitch }
//   scene.textureStats() -> { works: [{ id, texture, width, height, drawn, inView, onBucket }], memory,
//                         budget, cap, phone }   texture: the longer side now loaded, drawn: the
//                         longer side on screen, both in device pixels; memory: bytes, estimated.
//   scene.pictures() -> [{ id, texture: [w, h] | null, drawn: [w, h], inView }]   per exhibit: its
//                         texture and the drawing-buffer pixels it covers now (bench/phone.mjs)
//   scene.textures() -> [[w, h]]   every texture the room's drawn objects use
//   The canvas carries the same read-only probes (pictures, textures, textureStats, stats) as
//   canvas.sceneProbe, with programs() (the shader programs compiled so far), and each room's first
//   frame sets the performance mark 'scene:first-frame', for tools that only see the page.
//   placeholderWork(seed, aspect, label) -> canvas   an abstract stand-in picture, for `source`
//
// Hanging (layout.js): exhibit n hangs at position n of the look (12 in the hall, 8 in the
// modern studio, 10 in the ancient one, 6 on the opening ceremony's side walls, unless `slots`
// says otherwise); numbers past those, below 1 or repeated get extra positions after the last,
// and the room grows until every position fits, so nothing is dropped and nothing overlaps.
//
// Keys while the canvas has focus: W S or up/down arrows walk, A D step aside, left/right arrows
// (or Q E) turn, Shift walks faster; ] and [ (or . and ,) go to the next / previous exhibit;
// Enter (or Space) opens the focused exhibit; Escape stops the tour; the wheel steps forward or
// back. Mouse or touch: drag to look, click or tap the floor to walk there, click or tap an
// exhibit to open it. Tab is left alone, so keyboard users can leave the canvas. Any of these
// stops the tour.
//
// Drawing happens only when something changed (input, a glide, an arriving picture, a resize);
// the loop sleeps otherwise and while the page is hidden.
//
// This file assembles the kit's parts, each a file of one concern: controls.js (input to
// intent), motion.js (the visitor's pose: walking, collision, glides), focus.js (the exhibit
// faced), tour.js (from exhibit to exhibit, the tour), room.js (the room shown), pictures.js
// (its pictures and cover as they arrive), warmup.js (a first frame before the lit shaders),
// loop.js (drawing on demand, resizing), probes.js (read-only measures); looks.js and
// layout.js say what a room looks like and where works hang.
import { WebGLRenderer, Scene, PerspectiveCamera, BoxGeometry, PlaneGeometry, CylinderGeometry, SphereGeometry, Raycaster, Vector2 } from 'three';
import { EYE_HEIGHT } from './layout.js';
import { createSharpener } from './textures.js';
import { takeContext, antialiasWanted } from './support.js';
import { SceneControls } from './controls.js';
import { placeCanvas } from './canvas.js';
import { createMotion } from './motion.js';
import { createFocus } from './focus.js';
import { createTour } from './tour.js';
import { openRoom, closeRoom, startPose } from './room.js';
import { createPictures } from './pictures.js';
import { createLoop, FOV } from './loop.js';
import { createProbes } from './probes.js';
import { unlitFirst } from './warmup.js';
import { lookOf } from './looks.js';

export { placeholderWork } from './textures.js';
export { webglAvailable } from './support.js';

export function createScene(container, options = {}) {
  const reducedMotion = options.reducedMotion ?? !!window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
  // The context that the WebGL check made, when there is one: making another costs as much again.
  const made = takeContext();
  const canvas = made?.canvas ?? document.createElement('canvas');
  placeCanvas(canvas, container, options.label);

  let renderer;
  try {
    renderer = new WebGLRenderer({ canvas, context: made?.context, antialias: antialiasWanted(), powerPreference: 'high-performance' });
  } catch (err) {
    canvas.remove();
    throw err;
  }
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
  const maxTexture = Math.min(2048, renderer.capabilities.maxTextureSize || 2048);

  const scene = new Scene();
  const camera = new PerspectiveCamera(FOV, 1, 0.05, 400);
  camera.rotation.order = 'YXZ';
  const geo = {
    box: new BoxGeometry(1, 1, 1),
    plane: new PlaneGeometry(1, 1),
    cylinder: new CylinderGeometry(0.5, 0.5, 1, 20),
    sphere: new SphereGeometry(0.5, 24, 16),
  };

  let room = null; // room.js's room shown
  let disposed = false;
  const views = () => room?.views ?? null;
  const loop = createLoop({ renderer, scene, camera, container });
  const invalidate = loop.invalidate;
  // Pictures at the size they are drawn (textures.js).
  const sharpener = createSharpener({ renderer, camera, maxTexture, invalidate });
  const motion = createMotion({ reducedMotion, invalidate });
  const focus = createFocus({ canvas, pose: motion.pose, views, onFocus: options.onFocus, invalidate });
  const tour = createTour({ views, focus, motion, onChange: options.onTourChange });
  const aim = () => {
    camera.position.set(motion.pose.x, EYE_HEIGHT, motion.pose.z);
    camera.rotation.set(motion.pose.pitch, motion.pose.yaw, 0);
  };
  const pictures = createPictures({ renderer, sharpener, maxTexture, geo, shown: () => room, aim, invalidate, onProgress: options.onProgress });

  const raycaster = new Raycaster();
  // What a click or tap at a point of the canvas means: open an exhibit, enter through the
  // gate, or walk to a spot on the floor.
  function pick(clientX, clientY) {
    if (!room) return;
    const r = canvas.getBoundingClientRect();
    const ndc = new Vector2(((clientX - r.left) / r.width) * 2 - 1, -((clientY - r.top) / r.height) * 2 + 1);
    raycaster.setFromCamera(ndc, camera);
    const hit = raycaster.intersectObjects(room.pickables, false)[0];
    if (!hit) return;
    const o = hit.object;
    if (o.userData.exhibit) {
      focus.set(room.views.find((v) => v.placement.exhibit === o.userData.exhibit));
      options.onSelect?.(o.userData.exhibit);
    } else if (o.userData.portal) {
      options.onSelect?.({ enter: true });
    } else if (o.userData.floor) {
      motion.walkTo(hit.point.x, hit.point.z);
    }
  }

  const controls = new SceneControls({
    interrupt: () => tour.stop(),
    walk: () => {
      motion.halt();
      invalidate();
    },
    look: (yaw, pitch) => motion.look(yaw, pitch),
    nudge: (d) => motion.nudge(d),
    step: (delta) => tour.step(delta),
    open: () => {
      const view = focus.current() || focus.facing();
      if (view) {
        focus.set(view);
        options.onSelect?.(view.placement.exhibit);
      }
    },
    pick,
    focusChanged: () => focus.showHalo(),
  });

  loop.drive({
    advance: (time, dt) => motion.advance(time, dt, controls.walking()),
    // Once the visitor stops, the exhibit they face takes the focus.
    settle: () => {
      if (motion.takeMoved()) focus.set(focus.facing());
    },
    prepare: aim,
    hidden: () => controls.release(),
  });
  controls.connect(canvas);

  function freeRoom() {
    if (!room) return;
    sharpener.clear();
    closeRoom(scene, room);
    motion.leave();
    room = null;
  }

  function showRoom({ kind, exhibits = [], exhibition = null, slots } = {}) {
    tour.stop();
    freeRoom();
    pictures.reset();
    const k = kind || options.kind || 'exhibition_hall';
    room = openRoom(scene, geo, { kind: k, exhibits, exhibition, slots, showEmptySlots: options.showEmptySlots });
    focus.reset();
    motion.enter(room.layout, room.built.obstacles, startPose(room));

    // The room is drawn at once, with its pictures still blank, so it appears before any image
    // has arrived; pictures then come in one by one. A hidden page draws on its first frame.
    // The lit programs are compiled once the pictures in view are hung (warmup.js).
    const current = room;
    const unlit = unlitFirst({ renderer, scene, camera, roots: [room.built.group, ...room.views.map((v) => v.group)], geometry: geo.plane, look: lookOf(k), bag: room.bag });
    let inView;
    const hung = new Promise((resolve) => { inView = resolve; });
    const drawn = (f) => {
      loop.afterDraw(f);
      invalidate();
    };
    const shown = new Promise((resolve) => loop.afterDraw(() => {
      performance.mark('scene:first-frame', { detail: k });
      if (!disposed) unlit.lightLater(() => room !== current, invalidate, { hung, drawn });
      resolve();
    }));
    if (document.hidden || !container.clientWidth) invalidate();
    else loop.draw();
    inView(pictures.load(room));
    return shown;
  }

  function focusExhibit(id, done) {
    tour.stop();
    const view = room?.views.find((v) => String(v.placement.exhibit.id) === String(id));
    if (!view) return false;
    tour.goTo(view, done);
    return true;
  }

  function dispose() {
    if (disposed) return;
    disposed = true;
    tour.stop();
    freeRoom();
    controls.dispose();
    for (const g of Object.values(geo)) g.dispose();
    renderer.dispose();
    renderer.forceContextLoss();
    canvas.remove();
    loop.dispose();
  }

  const probes = createProbes({ renderer, scene, camera, views });
  const stats = () => ({
    frames: loop.frames,
    exhibitsPlaced: room ? room.views.length : 0,
    texturesLoaded: pictures.counts.loaded,
    texturesFailed: pictures.counts.failed,
    pending: pictures.counts.pending,
    sleeping: loop.sleeping(),
    tour: tour.running(),
  });
  Object.defineProperty(canvas, 'sceneProbe', {
    value: Object.freeze({ pictures: probes.pictures, textures: probes.textures, textureStats: () => sharpener.stats(), stats, programs: probes.programs }),
  });

  return {
    canvas,
    showRoom,
    startTour: () => tour.start(),
    stopTour: () => tour.stop(),
    focusExhibit,
    hold: (code, down) => controls.hold(code, down),
    dispose,
    stats,
    placements: () => (room ? room.layout.placements.map((p) => ({
      id: p.exhibit.id, number: p.number, slot: p.slot, wall: p.wall, centre: p.centre, normal: p.normal,
      rect: p.rect, bounds: p.bounds,
    })) : []),
    camera: () => ({ ...motion.pose }),
    textureStats: () => sharpener.stats(),
    pictures: probes.pictures,
    textures: probes.textures,
  };
}
