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
import {
  WebGLRenderer, Scene, PerspectiveCamera, BoxGeometry, PlaneGeometry, CylinderGeometry, SphereGeometry,
  Raycaster, Vector2, Vector3, MeshBasicMaterial, Mesh,
} from 'three';
import { layoutRoom, viewpoint, EYE_HEIGHT, MOUNTS, fitPicture } from './layout.js';
import { buildRoom, exhibitView, sharedExhibitMaterials, lookOf } from './looks.js';
import { textCard, toTexture, loadImageTexture, pictureTexture, safeImageUrl, createSharpener } from './textures.js';
import { onBucket, renditionUrl, coverUrl, smallStep } from '../renditions.js';
import { t } from '../i18n.js';

export { placeholderWork } from './textures.js';

import { takeContext, antialiasWanted } from './support.js';
import { unlitFirst } from './warmup.js';

export { webglAvailable } from './support.js';

const RADIUS = 0.35; // the visitor, as a circle on the floor
const WALK = 2.6; // metres a second
const TURN = 1.9; // radians a second
const MAX_PITCH = 0.75;
const FOV = 58; // vertical, degrees
const LOADS_AT_ONCE = 6;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const ease = (t) => (t < 0.5 ? 4 * t * t * t : 1 - Math.pow(-2 * t + 2, 3) / 2);
const angleDiff = (a, b) => Math.atan2(Math.sin(b - a), Math.cos(b - a));

export function createScene(container, options = {}) {
  const reducedMotion = options.reducedMotion ?? !!window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
  // The context that the WebGL check made, when there is one: making another costs as much again.
  const made = takeContext();
  const canvas = made?.canvas ?? document.createElement('canvas');
  canvas.className = 'scene-canvas';
  canvas.tabIndex = 0;
  canvas.setAttribute('role', 'application');
  canvas.setAttribute('aria-roledescription', t('kit.role'));
  canvas.setAttribute('aria-label', options.label || t('kit.label'));
  canvas.style.display = 'block';
  canvas.style.width = '100%';
  canvas.style.height = '100%';
  canvas.style.touchAction = 'none';
  container.appendChild(canvas);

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
  // Pictures at the size they are drawn (textures.js).
  const sharpener = createSharpener({ renderer, camera, maxTexture, invalidate });
  const geo = {
    box: new BoxGeometry(1, 1, 1),
    plane: new PlaneGeometry(1, 1),
    cylinder: new CylinderGeometry(0.5, 0.5, 1, 20),
    sphere: new SphereGeometry(0.5, 24, 16),
  };

  // State of the visitor and of the loop.
  const cam = { x: 0, z: 0, yaw: 0, pitch: 0 };
  const keys = new Set();
  let room = null; // { layout, built, views, placements, pickables, bag, abort }
  let glide = null; // { from, to, duration, start, done }
  let tour = null; // { index, timer }
  let focused = null; // a view
  let raf = 0;
  let last = 0;
  let disposed = false;
  let moved = false; // the visitor moved by their own hand since the loop last slept
  let firstFrameWaiters = [];
  const counts = { frames: 0, texturesLoaded: 0, texturesFailed: 0, pending: 0 };

  // ------------------------------------------------------------------------------- the loop
  // One loop, awake only while something changes: held keys, a glide, a texture that arrived,
  // a resize. It sleeps otherwise, and while the page is hidden.
  function invalidate() {
    if (!raf && !disposed && !document.hidden) raf = requestAnimationFrame(frame);
  }

  function draw() {
    applyCamera();
    renderer.render(scene, camera);
    counts.frames++;
    if (firstFrameWaiters.length) {
      const w = firstFrameWaiters;
      firstFrameWaiters = [];
      w.forEach((f) => f());
    }
  }

  function frame(t) {
    raf = 0;
    const dt = last ? Math.min(0.1, (t - last) / 1000) : 1 / 60;
    let busy = false;
    if (keys.size) busy = walkByKeys(dt) || busy;
    if (glide) busy = stepGlide(t) || busy;
    draw();
    if (busy) {
      last = t;
      invalidate();
    } else {
      last = 0;
      if (moved) {
        moved = false;
        setFocus(facingView(), false);
      }
    }
  }

  function applyCamera() {
    camera.position.set(cam.x, EYE_HEIGHT, cam.z);
    camera.rotation.set(cam.pitch, cam.yaw, 0);
  }

  function onVisibility() {
    if (document.hidden) {
      if (raf) cancelAnimationFrame(raf);
      raf = 0;
      last = 0;
      keys.clear();
    } else invalidate();
  }
  document.addEventListener('visibilitychange', onVisibility);

  function fit() {
    const w = Math.max(1, container.clientWidth);
    const h = Math.max(1, container.clientHeight);
    renderer.setSize(w, h, false);
    camera.aspect = w / h;
    // A phone held upright would see a slit of the room: widen the view until it takes in
    // about 62 degrees across.
    const across = 2 * Math.atan(Math.tan((FOV * Math.PI) / 360) * camera.aspect);
    const wanted = (62 * Math.PI) / 180;
    camera.fov = across >= wanted ? FOV : Math.min(90, (360 / Math.PI) * Math.atan(Math.tan(wanted / 2) / camera.aspect));
    camera.updateProjectionMatrix();
    invalidate();
  }
  // Sized now, so a room shown straight away is drawn at the right size, and on every change.
  fit();
  const resizer = new ResizeObserver(fit);
  resizer.observe(container);

  canvas.addEventListener('webglcontextlost', (e) => e.preventDefault());
  canvas.addEventListener('webglcontextrestored', invalidate);

  // ------------------------------------------------------------------------------- walking
  // The room box less the visitor's radius, and out of every obstacle's rectangle.
  function collide(x, z) {
    if (!room) return { x, z };
    const { width, depth } = room.layout;
    x = clamp(x, -width / 2 + RADIUS, width / 2 - RADIUS);
    z = clamp(z, -depth / 2 + RADIUS, depth / 2 - RADIUS);
    for (const o of room.built.obstacles) {
      const minX = o.minX - RADIUS;
      const maxX = o.maxX + RADIUS;
      const minZ = o.minZ - RADIUS;
      const maxZ = o.maxZ + RADIUS;
      if (x > minX && x < maxX && z > minZ && z < maxZ) {
        const push = [[x - minX, minX, null], [maxX - x, maxX, null], [z - minZ, null, minZ], [maxZ - z, null, maxZ]];
        push.sort((a, b) => a[0] - b[0]);
        if (push[0][1] !== null) x = push[0][1];
        else z = push[0][2];
      }
    }
    return { x, z };
  }

  function walkByKeys(dt) {
    let fwd = 0;
    let side = 0;
    let turn = 0;
    if (keys.has('KeyW') || keys.has('ArrowUp')) fwd += 1;
    if (keys.has('KeyS') || keys.has('ArrowDown')) fwd -= 1;
    if (keys.has('KeyA')) side -= 1;
    if (keys.has('KeyD')) side += 1;
    if (keys.has('ArrowLeft') || keys.has('KeyQ')) turn += 1;
    if (keys.has('ArrowRight') || keys.has('KeyE')) turn -= 1;
    if (!fwd && !side && !turn) return false;
    const speed = WALK * (keys.has('ShiftLeft') || keys.has('ShiftRight') ? 2 : 1);
    cam.yaw += turn * TURN * dt;
    const sin = Math.sin(cam.yaw);
    const cos = Math.cos(cam.yaw);
    const p = collide(cam.x + (-sin * fwd + cos * side) * speed * dt, cam.z + (-cos * fwd - sin * side) * speed * dt);
    cam.x = p.x;
    cam.z = p.z;
    moved = true;
    return true;
  }

  // Moves the camera to a pose: glides, or cuts when motion is reduced.
  function moveTo(to, done, { glideAllowed = !reducedMotion } = {}) {
    glide = null;
    if (!glideAllowed) {
      Object.assign(cam, to);
      invalidate();
      done?.();
      return;
    }
    const from = { ...cam };
    const distance = Math.hypot(to.x - from.x, to.z - from.z);
    const turn = Math.abs(angleDiff(from.yaw, to.yaw));
    const duration = clamp(Math.max(distance / 2.2, turn / 1.4) * 1000, 300, 3500);
    glide = { from, to, duration, start: null, done };
    invalidate();
  }

  function stepGlide(t) {
    const g = glide;
    if (g.start === null) g.start = t;
    const k = clamp((t - g.start) / g.duration, 0, 1);
    const e = ease(k);
    // Gliding obeys the walls and furniture too: a walk across the room goes round a bench,
    // not through it.
    const p = collide(g.from.x + (g.to.x - g.from.x) * e, g.from.z + (g.to.z - g.from.z) * e);
    cam.x = p.x;
    cam.z = p.z;
    cam.yaw = g.from.yaw + angleDiff(g.from.yaw, g.to.yaw) * e;
    cam.pitch = g.from.pitch + (g.to.pitch - g.from.pitch) * e;
    if (k >= 1) {
      glide = null;
      g.done?.();
      return false;
    }
    return true;
  }

  // The pose in front of a placed exhibit, looking at it.
  function poseFor(view) {
    const p = view.placement;
    const spot = viewpoint(room.layout, p);
    const at = collide(spot.x, spot.z);
    const [cx, cy, cz] = p.centre;
    const yaw = Math.atan2(-(cx - at.x), -(cz - at.z));
    const pitch = clamp(Math.atan2(cy - EYE_HEIGHT, Math.hypot(cx - at.x, cz - at.z)), -MAX_PITCH, MAX_PITCH);
    return { x: at.x, z: at.z, yaw, pitch };
  }

  // ------------------------------------------------------------------------------- focus
  function setFocus(view, fromKeyboard) {
    if (view === focused) {
      updateHalo();
      return;
    }
    focused = view;
    updateHalo(fromKeyboard);
    options.onFocus?.(view ? view.placement.exhibit : null);
  }

  function updateHalo() {
    if (!room) return;
    const show = document.activeElement === canvas;
    for (const v of room.views) v.halo.visible = show && v === focused;
    invalidate();
  }

  // The exhibit nearest the middle of the view, near enough and facing the visitor.
  function facingView() {
    if (!room) return null;
    const fx = -Math.sin(cam.yaw);
    const fz = -Math.cos(cam.yaw);
    let best = null;
    let bestAngle = 0.45;
    for (const v of room.views) {
      const [cx, , cz] = v.placement.centre;
      const dx = cx - cam.x;
      const dz = cz - cam.z;
      const dist = Math.hypot(dx, dz);
      if (dist > 8 || dist < 0.3) continue;
      if ((-dx * v.placement.normal[0] - dz * v.placement.normal[1]) / dist < 0.25) continue;
      const angle = Math.acos(clamp((dx * fx + dz * fz) / dist, -1, 1));
      if (angle < bestAngle) {
        bestAngle = angle;
        best = v;
      }
    }
    return best;
  }

  function goToView(view, done) {
    setFocus(view, true);
    moveTo(poseFor(view), done);
  }

  function step(delta) {
    if (!room || !room.views.length) return;
    const i = focused ? room.views.indexOf(focused) : delta > 0 ? -1 : 0;
    const n = room.views.length;
    goToView(room.views[(((i + delta) % n) + n) % n]);
  }

  // ------------------------------------------------------------------------------- tour
  function startTour() {
    if (!room || !room.views.length) return;
    stopTour();
    tour = { index: 0, timer: 0 };
    options.onTourChange?.(true);
    tourStep();
  }

  function tourStep() {
    if (!tour) return;
    const view = room.views[tour.index];
    const current = tour;
    setFocus(view, true);
    moveTo(poseFor(view), () => {
      if (tour !== current) return;
      const stay = Math.max(1, Number(view.placement.exhibit.stay_time) || 0);
      // Waiting is a timer, not frames: the loop sleeps while the visitor looks.
      tour.timer = setTimeout(() => {
        if (tour !== current) return;
        tour.index++;
        if (tour.index >= room.views.length) stopTour();
        else tourStep();
      }, stay * 1000);
    });
  }

  function stopTour() {
    if (!tour) return;
    clearTimeout(tour.timer);
    tour = null;
    glide = null;
    options.onTourChange?.(false);
  }

  // ------------------------------------------------------------------------------- input
  function onKeyDown(e) {
    if (e.altKey || e.ctrlKey || e.metaKey || e.key === 'Tab') return;
    stopTour();
    const code = e.code;
    if (['KeyW', 'KeyA', 'KeyS', 'KeyD', 'KeyQ', 'KeyE', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'ShiftLeft', 'ShiftRight'].includes(code)) {
      keys.add(code);
      glide = null;
      e.preventDefault();
      invalidate();
    } else if (e.key === ']' || e.key === '.') {
      e.preventDefault();
      step(1);
    } else if (e.key === '[' || e.key === ',') {
      e.preventDefault();
      step(-1);
    } else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      const view = focused || facingView();
      if (view) {
        setFocus(view, true);
        options.onSelect?.(view.placement.exhibit);
      }
    }
  }
  const onKeyUp = (e) => keys.delete(e.code);
  const onBlur = () => {
    keys.clear();
    updateHalo();
  };

  const raycaster = new Raycaster();
  let pointer = null; // { id, x, y, dragged, type }
  function onPointerDown(e) {
    stopTour();
    if (pointer) return;
    pointer = { id: e.pointerId, x: e.clientX, y: e.clientY, sx: e.clientX, sy: e.clientY, dragged: false, type: e.pointerType };
    canvas.setPointerCapture?.(e.pointerId);
  }
  function onPointerMove(e) {
    if (!pointer || e.pointerId !== pointer.id) return;
    const dx = e.clientX - pointer.x;
    const dy = e.clientY - pointer.y;
    pointer.x = e.clientX;
    pointer.y = e.clientY;
    if (!pointer.dragged && Math.hypot(e.clientX - pointer.sx, e.clientY - pointer.sy) < 6) return;
    pointer.dragged = true;
    glide = null;
    // Dragging pulls the view along: the room follows the finger or the mouse.
    const k = pointer.type === 'touch' ? 0.006 : 0.004;
    cam.yaw += dx * k;
    cam.pitch = clamp(cam.pitch + dy * k, -MAX_PITCH, MAX_PITCH);
    moved = true;
    invalidate();
  }
  function onPointerUp(e) {
    if (!pointer || e.pointerId !== pointer.id) return;
    const p = pointer;
    pointer = null;
    if (!p.dragged && e.type === 'pointerup') pick(e.clientX, e.clientY);
  }

  function pick(clientX, clientY) {
    if (!room) return;
    const r = canvas.getBoundingClientRect();
    const ndc = new Vector2(((clientX - r.left) / r.width) * 2 - 1, -((clientY - r.top) / r.height) * 2 + 1);
    raycaster.setFromCamera(ndc, camera);
    const hit = raycaster.intersectObjects(room.pickables, false)[0];
    if (!hit) return;
    const o = hit.object;
    if (o.userData.exhibit) {
      const view = room.views.find((v) => v.placement.exhibit === o.userData.exhibit);
      setFocus(view, false);
      options.onSelect?.(o.userData.exhibit);
    } else if (o.userData.portal) {
      options.onSelect?.({ enter: true });
    } else if (o.userData.floor) {
      const to = collide(hit.point.x, hit.point.z);
      moved = true;
      moveTo({ x: to.x, z: to.z, yaw: cam.yaw, pitch: cam.pitch });
    }
  }

  function onWheel(e) {
    // Only a focused canvas takes the wheel, so a page that embeds a small preview still scrolls.
    if (document.activeElement !== canvas) return;
    e.preventDefault();
    stopTour();
    glide = null;
    const d = clamp(-e.deltaY * 0.004, -1, 1);
    const p = collide(cam.x - Math.sin(cam.yaw) * d, cam.z - Math.cos(cam.yaw) * d);
    cam.x = p.x;
    cam.z = p.z;
    moved = true;
    invalidate();
  }

  canvas.addEventListener('keydown', onKeyDown);
  canvas.addEventListener('keyup', onKeyUp);
  canvas.addEventListener('blur', onBlur);
  canvas.addEventListener('focus', () => updateHalo());
  canvas.addEventListener('pointerdown', onPointerDown);
  canvas.addEventListener('pointermove', onPointerMove);
  canvas.addEventListener('pointerup', onPointerUp);
  canvas.addEventListener('pointercancel', onPointerUp);
  canvas.addEventListener('wheel', onWheel, { passive: false });

  // ------------------------------------------------------------------------------- rooms
  function freeRoom() {
    if (!room) return;
    room.abort.abort();
    sharpener.clear();
    scene.remove(room.built.group);
    for (const v of room.views) scene.remove(v.group);
    for (const m of room.bag.materials) m.dispose();
    for (const t of room.bag.textures) t.dispose();
    room = null;
  }

  function labelFor(exhibit, kind) {
    const { background, color, serif } = lookOf(kind).label;
    return toTexture(textCard({
      width: 384, height: 130, background, color, padding: 16,
      lines: [
        { text: `${exhibit.number ?? ''}`, size: 30, bold: true, maxLines: 1 },
        { text: exhibit.title || '', size: 30, serif, maxLines: 2 },
      ],
    }));
  }

  function failedCard(exhibit) {
    return pictureTexture(textCard({
      width: 512, height: 512, background: '#ece8e1', color: '#4a4440', padding: 40,
      lines: [
        { text: exhibit.title || t('common.work'), size: 52, bold: true, maxLines: 4 },
        { text: t('kit.noPicture'), size: 32, color: '#8a827a' },
      ],
    }));
  }

  function showRoom({ kind, exhibits = [], exhibition = null, slots } = {}) {
    stopTour();
    freeRoom();
    counts.texturesLoaded = 0;
    counts.texturesFailed = 0;
    const k = kind || options.kind || 'exhibition_hall';
    const layout = layoutRoom(k, exhibits, { slots });
    const bag = { materials: [], textures: [] };
    const kit = { geo, bag, mount: MOUNTS[k] || MOUNTS.exhibition_hall };
    const built = buildRoom(layout, exhibition, kit);
    kit.shared = sharedExhibitMaterials(k, bag);
    scene.background = built.background;
    scene.add(built.group);
    const views = layout.placements.map((p) => {
      const label = labelFor(p.exhibit, k);
      bag.textures.push(label);
      const v = exhibitView(p, k, kit, label);
      const first = fitPicture(p.box, p.box.exact ? 1 : 0);
      v.resize(first.width, first.height);
      scene.add(v.group);
      return v;
    });
    if (options.showEmptySlots) markEmptySlots(layout, built.group, kit);
    const pickables = [built.floor, ...built.group.children.filter((o) => o.userData.floor && o !== built.floor)];
    if (built.portal) pickables.push(...built.group.children.filter((o) => o.userData.portal));
    for (const v of views) v.group.traverse((o) => { if (o.userData.exhibit) pickables.push(o); });
    room = { layout, built, views, pickables, bag, abort: new AbortController() };

    // The visitor starts at the entrance, facing the back wall.
    glide = null;
    focused = null;
    options.onFocus?.(null);
    Object.assign(cam, { x: 0, z: layout.depth / 2 - (k === 'opening_ceremony' ? 2.5 : 1.6), yaw: 0, pitch: k === 'opening_ceremony' ? 0.12 : 0 });

    // The room is drawn at once, with its pictures still blank, so it appears before any image
    // has arrived; pictures then come in one by one. A hidden page draws on its first frame.
    const current = room;
    const unlit = unlitFirst({ renderer, scene, camera, roots: [built.group, ...views.map((v) => v.group)], geometry: geo.plane, look: lookOf(k), bag });
    const shown = new Promise((resolve) => firstFrameWaiters.push(() => {
      performance.mark('scene:first-frame', { detail: k });
      if (!disposed) unlit.lightLater(() => room !== current, invalidate);
      resolve();
    }));
    if (document.hidden || !container.clientWidth) invalidate();
    else draw();
    loadPictures(room);
    if (built.cover) loadCover(room, built.cover);
    return shown;
  }

  function markEmptySlots(layout, group, kit) {
    const mat = new MeshBasicMaterial({ color: '#9a948c', transparent: true, opacity: 0.6 });
    kit.bag.materials.push(mat);
    for (const s of layout.slots) {
      if (s.filled) continue;
      const t = toTexture(textCard({ width: 128, height: 128, background: 'rgba(0,0,0,0)', color: '#ffffff', lines: [{ text: String(s.number), size: 64, bold: true }] }));
      kit.bag.textures.push(t);
      const m = new MeshBasicMaterial({ map: t, color: '#6d6760', transparent: true });
      kit.bag.materials.push(m);
      const o = new Mesh(kit.geo.plane, m);
      o.scale.set(0.4, 0.4, 1);
      o.position.set(s.position[0] + s.normal[0] * 0.01, EYE_HEIGHT, s.position[1] + s.normal[1] * 0.01);
      o.rotation.y = Math.atan2(s.normal[0], s.normal[1]);
      group.add(o);
    }
  }

  // Texels a picture deserves: about 900 per metre of its longer side (more than a screen shows
  // of it from a step away), never more than the cap. A wall of large photographs would
  // otherwise cost the GPU gigabytes for detail nobody sees.
  function textureSize(placement) {
    const longer = Math.max(placement.box.width, placement.box.height);
    return Math.min(maxTexture, Math.max(512, Math.ceil(longer * 900)));
  }

  function loadPictures(current) {
    // The works in view come first, the nearest first, so that what the visitor sees is
    // complete (and then sharp) before the works behind them are asked for.
    applyCamera();
    const views = sharpener.order(current.views.map((view) => ({
      view, centre: view.placement.centre, size: Math.max(view.placement.box.width, view.placement.box.height), mesh: view.picture,
    }))).map((x) => x.view);
    const total = views.length;
    let done = 0;
    let next = 0;
    counts.pending = total;
    options.onProgress?.(0, total);
    const finish = () => {
      done++;
      counts.pending = total - done;
      options.onProgress?.(done, total);
      launch();
    };
    const launch = () => {
      while (next < total && next - done < LOADS_AT_ONCE) {
        const view = views[next++];
        const exhibit = view.placement.exhibit;
        // Pictures on the bucket come small first, and larger as the visitor comes near.
        const bucket = !(exhibit.source instanceof HTMLCanvasElement) && onBucket(exhibit.url);
        const job = exhibit.source instanceof HTMLCanvasElement
          ? Promise.resolve({ texture: pictureTexture(exhibit.source), aspect: exhibit.source.width / exhibit.source.height })
          : bucket
            ? loadImageTexture(renditionUrl(exhibit.url, { long: smallStep }), { size: smallStep, cap: maxTexture }, current.abort.signal)
            : loadImageTexture(exhibit.url, { size: textureSize(view.placement), cap: maxTexture }, current.abort.signal);
        job.then(({ texture, aspect }) => {
          if (room !== current) return texture.dispose();
          current.bag.textures.push(texture);
          // Upload now, in this image's own task, rather than all arrivals in the next frame.
          renderer.initTexture(texture);
          view.picture.material.map = texture;
          view.picture.material.color.set('#ffffff');
          view.picture.material.needsUpdate = true;
          const size = fitPicture(view.placement.box, aspect);
          view.resize(size.width, size.height);
          sharpener.track(view, {
            id: exhibit.id, url: bucket ? exhibit.url : null, texture, centre: view.placement.centre, mesh: view.picture,
            size: Math.max(size.width, size.height), apply: (t) => { view.picture.material.map = t; },
          });
          counts.texturesLoaded++;
          invalidate();
          finish();
        }, () => {
          if (room !== current) return;
          const texture = failedCard(exhibit);
          current.bag.textures.push(texture);
          view.picture.material.map = texture;
          view.picture.material.color.set('#ffffff');
          view.picture.material.needsUpdate = true;
          const size = fitPicture(view.placement.box, 0);
          view.resize(size.width, size.height);
          counts.texturesFailed++;
          invalidate();
          finish();
        });
      }
    };
    launch();
  }

  // The opening ceremony's cover, in a gilt rim above the gate; nothing hangs there when the
  // exhibition has no cover or it cannot be loaded.
  function loadCover(current, cover) {
    let job;
    if (cover.source) job = Promise.resolve({ texture: pictureTexture(cover.source), aspect: cover.source.width / cover.source.height });
    // The page's own <img> of the cover asks for this same address in the same CORS mode.
    else if (safeImageUrl(cover.url)) job = loadImageTexture(coverUrl(cover.url), { size: maxTexture, cap: maxTexture }, current.abort.signal);
    else return;
    job.then(({ texture, aspect }) => {
      if (room !== current) return texture.dispose();
      current.bag.textures.push(texture);
      const mat = new MeshBasicMaterial({ map: texture });
      current.bag.materials.push(mat);
      const s = fitPicture(cover.box, aspect);
      sharpener.track(cover, { id: 'cover', url: null, texture, centre: cover.centre, size: Math.max(s.width, s.height) });
      const picture = new Mesh(geo.plane, mat);
      picture.scale.set(s.width, s.height, 1);
      picture.position.set(cover.centre[0], cover.centre[1], cover.centre[2] + 0.03);
      const rim = new Mesh(geo.box, cover.rim);
      rim.scale.set(s.width + 0.24, s.height + 0.24, 0.05);
      rim.position.set(cover.centre[0], cover.centre[1], cover.centre[2]);
      current.built.group.add(rim, picture);
      invalidate();
    }, () => {});
  }

  function focusExhibit(id, done) {
    stopTour();
    const view = room?.views.find((v) => String(v.placement.exhibit.id) === String(id));
    if (!view) return false;
    goToView(view, done);
    return true;
  }

  function hold(code, down) {
    if (down) {
      stopTour();
      glide = null;
      keys.add(code);
      invalidate();
    } else keys.delete(code);
  }

  function dispose() {
    if (disposed) return;
    stopTour();
    freeRoom();
    disposed = true;
    if (raf) cancelAnimationFrame(raf);
    raf = 0;
    document.removeEventListener('visibilitychange', onVisibility);
    resizer.disconnect();
    for (const g of Object.values(geo)) g.dispose();
    renderer.dispose();
    renderer.forceContextLoss();
    canvas.remove();
    firstFrameWaiters.forEach((f) => f());
    firstFrameWaiters = [];
  }

  // Read-only measures for benchmarks: what each picture's texture holds against what it is
  // drawn at, from the last frame's camera.
  const corner = new Vector3();
  function pictures() {
    if (!room) return [];
    const buffer = renderer.getDrawingBufferSize(new Vector2());
    return room.views.map((v) => {
      const image = v.picture.material.map?.image;
      let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity, behind = false;
      for (const [x, y] of [[-0.5, -0.5], [0.5, -0.5], [-0.5, 0.5], [0.5, 0.5]]) {
        corner.set(x, y, 0).applyMatrix4(v.picture.matrixWorld).applyMatrix4(camera.matrixWorldInverse);
        if (corner.z >= -camera.near) behind = true;
        corner.applyMatrix4(camera.projectionMatrix);
        minX = Math.min(minX, corner.x); maxX = Math.max(maxX, corner.x);
        minY = Math.min(minY, corner.y); maxY = Math.max(maxY, corner.y);
      }
      const inView = !behind && maxX > -1 && minX < 1 && maxY > -1 && minY < 1;
      return {
        id: v.placement.exhibit.id,
        texture: image && image.width ? [image.width, image.height] : null,
        drawn: behind ? [0, 0] : [Math.round((maxX - minX) / 2 * buffer.x), Math.round((maxY - minY) / 2 * buffer.y)],
        inView,
      };
    });
  }
  function textures() {
    const seen = new Set();
    scene.traverse((o) => { if (o.visible && o.material?.map?.image?.width) seen.add(o.material.map); });
    return [...seen].map((t) => [t.image.width, t.image.height]);
  }
  Object.defineProperty(canvas, 'sceneProbe', {
    value: Object.freeze({
      pictures, textures, textureStats: () => sharpener.stats(), stats: () => api.stats(),
      programs: () => renderer.info.programs?.map((p) => p.cacheKey.split(',').slice(0, 2).join(' ')) ?? [],
    }),
  });

  const api = {
    canvas,
    showRoom,
    startTour,
    stopTour,
    focusExhibit,
    hold,
    dispose,
    stats: () => ({
      frames: counts.frames,
      exhibitsPlaced: room ? room.views.length : 0,
      texturesLoaded: counts.texturesLoaded,
      texturesFailed: counts.texturesFailed,
      pending: counts.pending,
      sleeping: !raf,
      tour: !!tour,
    }),
    placements: () => (room ? room.layout.placements.map((p) => ({
      id: p.exhibit.id, number: p.number, slot: p.slot, wall: p.wall, centre: p.centre, normal: p.normal,
      rect: p.rect, bounds: p.bounds,
    })) : []),
    camera: () => ({ ...cam }),
    textureStats: () => sharpener.stats(),
    pictures,
    textures,
  };
  return api;
}
