// The page's side of a scene drawn in a worker (scene.worker.js): the canvas on the page, its
// input, size, focus and visibility sent to the worker, and the scene kit's own API answered by
// messages. The worker and the canvas's OffscreenCanvas are made by the page's first script
// (scene-early.page.js), so that the worker starts its WebGL context while the page loads.
//
//   createRemoteScene(early, container, options) -> Promise<scene | null>
//     early: window.venueSceneEarly.remote ({ worker, canvas }); options as the kit's createScene
//     null when the worker cannot draw (no WebGL 2 on an OffscreenCanvas): the page then draws
//     in its own thread.
//   scene: as the kit's, except that stats(), textureStats(), pictures() and textures() answer
//   promises; camera() and placements() answer what the worker last told. canvas.sceneProbe
//   carries the same probes, each answering a promise. Each room's first frame sets the
//   performance mark 'scene:first-frame' on the page.
import { language } from '../shared/i18n.js';
import { keyTaken } from '../shared/scene/controls.js';
import { placeCanvas } from '../shared/scene/canvas.js';

export function createRemoteScene(early, container, options = {}) {
  const { worker, canvas } = early;
  if (early.failed) {
    worker.terminate();
    return Promise.resolve(null);
  }
  placeCanvas(canvas, container, options.label);

  const send = (message) => worker.postMessage(message);
  const rect = () => {
    const r = canvas.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, right: r.right, bottom: r.bottom, x: r.x, y: r.y };
  };
  const size = () => ({ width: Math.max(1, container.clientWidth), height: Math.max(1, container.clientHeight), rect: rect() });

  let next = 1;
  const waiting = new Map(); // id -> resolve
  const ask = (name, probe = false) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    send({ type: 'ask', id, name, probe });
  });
  let camera = { x: 0, z: 0, yaw: 0, pitch: 0 };
  let placements = [];
  let exhibits = [];
  const focusDone = new Map(); // exhibit id -> callback
  let disposed = false;

  // Input: forwarded with what the kit reads of it; the default actions the kit would prevent
  // are prevented here, where the event happens.
  const pointer = (e) => {
    if (e.type === 'pointerdown') canvas.setPointerCapture?.(e.pointerId);
    send({ type: 'input', rect: rect(), event: { type: e.type, pointerId: e.pointerId, pointerType: e.pointerType, clientX: e.clientX, clientY: e.clientY } });
  };
  const key = (e) => {
    if (e.type === 'keydown' && keyTaken(e)) e.preventDefault();
    send({ type: 'input', event: { type: e.type, key: e.key, code: e.code, altKey: e.altKey, ctrlKey: e.ctrlKey, metaKey: e.metaKey, shiftKey: e.shiftKey } });
  };
  const wheel = (e) => {
    if (document.activeElement !== canvas) return;
    e.preventDefault();
    send({ type: 'input', event: { type: 'wheel', deltaY: e.deltaY } });
  };
  const focus = () => send({ type: 'focus', on: true });
  const blur = () => send({ type: 'focus', on: false });
  const visibility = () => send({ type: 'hidden', on: document.hidden });
  const listeners = [
    ['pointerdown', pointer], ['pointermove', pointer], ['pointerup', pointer], ['pointercancel', pointer],
    ['keydown', key], ['keyup', key], ['wheel', wheel, { passive: false }], ['focus', focus], ['blur', blur],
  ];
  for (const [type, f, o] of listeners) canvas.addEventListener(type, f, o);
  document.addEventListener('visibilitychange', visibility);
  const resizer = new ResizeObserver(() => send({ type: 'size', ...size() }));
  resizer.observe(container);

  let ready;
  const isReady = new Promise((resolve) => { ready = resolve; });
  const shown = new Map(); // id -> { resolve, reject }
  worker.addEventListener('message', (e) => {
    const m = e.data;
    if (m.type === 'ready') ready(m.ok);
    else if (m.type === 'done') {
      waiting.get(m.id)?.(m.value);
      waiting.delete(m.id);
    } else if (m.type === 'shown') {
      const s = shown.get(m.id);
      shown.delete(m.id);
      if (m.error) s?.reject(new Error(m.error));
      else {
        const at = m.at === null ? performance.now() : m.at - performance.timeOrigin;
        performance.mark('scene:first-frame', { detail: m.kind, startTime: Math.max(0, at) });
        s?.resolve();
      }
    } else if (m.type === 'callback') {
      if (!disposed) options[m.name]?.(...m.args);
    } else if (m.type === 'pose') camera = m.camera;
    else if (m.type === 'placements') placements = m.list;
    else if (m.type === 'focusDone') {
      const done = focusDone.get(String(m.id));
      focusDone.delete(String(m.id));
      done?.();
    }
  });
  worker.addEventListener('error', () => ready(false));

  // The rest of what the kit reads of the page (scene-early.page.js sent the first part).
  // Pictures the page shows already (the opening's cover) go to the worker decoded, once loaded.
  // Only those loading now: a lazy one in a hidden catalogue may never load; and one that has
  // not arrived in a few seconds is left to the worker's own request.
  const shownImages = [...document.images].filter((img) => img.src && img.loading !== 'lazy' && !img.closest('[hidden]'));
  for (const img of shownImages) {
    const late = new Promise((resolve, reject) => setTimeout(() => reject(new Error('late')), 4000));
    Promise.race([img.decode(), late]).then(() => createImageBitmap(img)).then(
      (bitmap) => worker.postMessage({ type: 'image', url: img.src, bitmap }, [bitmap]),
      () => send({ type: 'image', url: img.src, bitmap: null }));
  }
  const env = { language: language(), hidden: document.hidden, size: size(), pageImages: shownImages.map((img) => img.src) };
  const plain = { kind: options.kind, reducedMotion: options.reducedMotion, label: options.label, showEmptySlots: options.showEmptySlots };
  send({ type: 'create', env, options: plain });

  function dispose() {
    if (disposed) return;
    disposed = true;
    for (const [type, f] of listeners) canvas.removeEventListener(type, f);
    document.removeEventListener('visibilitychange', visibility);
    resizer.disconnect();
    worker.terminate();
    canvas.remove();
    for (const s of shown.values()) s.resolve();
    for (const w of waiting.values()) w(null);
  }

  const scene = {
    canvas,
    showRoom(room = {}) {
      exhibits = room.exhibits || [];
      const id = next++;
      return new Promise((resolve, reject) => {
        shown.set(id, { resolve, reject });
        send({ type: 'showRoom', id, room: { kind: room.kind, exhibits: room.exhibits, exhibition: room.exhibition, slots: room.slots } });
      });
    },
    startTour: () => send({ type: 'call', name: 'startTour', args: [] }),
    stopTour: () => send({ type: 'call', name: 'stopTour', args: [] }),
    focusExhibit(id, done) {
      if (!exhibits.some((e) => String(e.id) === String(id))) return false;
      if (done) focusDone.set(String(id), done);
      send({ type: 'call', name: 'focusExhibit', args: [id] });
      return true;
    },
    hold: (code, down) => send({ type: 'call', name: 'hold', args: [code, down] }),
    dispose,
    stats: () => ask('stats'),
    placements: () => placements,
    camera: () => ({ ...camera }),
    textureStats: () => ask('textureStats'),
    pictures: () => ask('pictures'),
    textures: () => ask('textures'),
  };
  Object.defineProperty(canvas, 'sceneProbe', {
    value: Object.freeze({
      pictures: () => ask('pictures', true), textures: () => ask('textures', true), textureStats: () => ask('textureStats', true),
      stats: () => ask('stats', true), programs: () => ask('programs', true),
    }),
  });

  return isReady.then((ok) => {
    if (ok) return scene;
    dispose();
    return null;
  });
}
