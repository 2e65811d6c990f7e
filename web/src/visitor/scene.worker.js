// The visitor's scene drawn in a dedicated module worker, on the OffscreenCanvas of the page's
// canvas (scene-host.js is the page's side). Every wait on the GPU process (making the context,
// linking programs, reading back) falls on this thread, and the page's thread stays free for
// its panels, buttons and scrolling.
//
// The scene kit runs here as it is. What it asks of a page is answered from what the page sends:
// `window` (its address, pixel ratio, media queries, screen), `document` (hidden, the focused
// element, canvases, the media origin's meta tag), the container's size (ResizeObserver), and the
// canvas's box, focus and input events, dispatched on the OffscreenCanvas the kit listens on.
//
// Messages from the page: gpu { canvas, attributes, env }  (first: the kit's import)
//   warm  (the page has painted: the context and a first program)
//   create { env, options }   showRoom { id, room }   call { name, args }   ask { id, name }
//   image { url, bitmap }   size { width, height, rect }   input { event, rect }   focus { on }   hidden { on }
// Messages to the page: context { ok }  ready { ok }  shown { id, kind }  done { id, value }  callback { name, args }
//   pose { camera }  placements { list }  focusDone { id }
let env = null; // what the page told of itself
let canvas = null; // the OffscreenCanvas
let made = null; // { canvas, context }
let scene = null;
let focused = false;
const resizers = new Set();
const documentEvents = new EventTarget();
const container = {
  clientWidth: 0,
  clientHeight: 0,
  appendChild: () => {},
};

// The page's answers, where the kit reads them.
const shim = {
  get location() { return env.location; },
  get devicePixelRatio() { return env.devicePixelRatio; },
  get screen() { return env.screen; },
  matchMedia: (query) => ({ matches: !!env.media[query], media: query }),
  get WebGL2RenderingContext() { return self.WebGL2RenderingContext; },
  venueSceneGpu: () => made,
};
globalThis.window = shim;
globalThis.document = {
  hidden: false,
  get activeElement() { return focused ? canvas : null; },
  createElement(tag) {
    if (tag !== 'canvas') throw new Error(`no <${tag}> in a worker`);
    const c = new OffscreenCanvas(1, 1);
    // renditions.js asks a canvas whether WebP is shown; the page's canvas answered.
    c.toDataURL = (type) => (type === 'image/webp' && env.webp ? 'data:image/webp;' : 'data:image/png;');
    return c;
  },
  querySelector(selector) {
    return selector === 'meta[name="venue-media-origin"]' ? { getAttribute: () => env.mediaOrigin } : null;
  },
  addEventListener: (...a) => documentEvents.addEventListener(...a),
  removeEventListener: (...a) => documentEvents.removeEventListener(...a),
};
// A picture the page itself shows (the opening ceremony's cover) comes from the page, decoded,
// as the page's own image cache would give it to a scene drawn there, rather than being asked
// for a second time; textures.js reads it as it would an answer's body.
const pageImages = new Map(); // address -> { bitmap: Promise<ImageBitmap | null>, given }
const fetchNetwork = globalThis.fetch.bind(globalThis);
globalThis.fetch = async (url, init) => {
  const shown = pageImages.get(String(url));
  const bitmap = shown && (await shown.bitmap);
  return bitmap ? { ok: true, blob: async () => bitmap } : fetchNetwork(url, init);
};
globalThis.ResizeObserver = class {
  constructor(callback) { this.callback = callback; }
  observe() { resizers.add(this); }
  disconnect() { resizers.delete(this); }
};

// What the kit does to its canvas as an element, on the OffscreenCanvas.
function asElement(c) {
  c.style = {};
  c.rect = { left: 0, top: 0, width: 1, height: 1, right: 1, bottom: 1, x: 0, y: 0 };
  c.setAttribute = () => {};
  c.remove = () => {};
  c.focus = () => {};
  c.getBoundingClientRect = () => c.rect;
  return c;
}

// The browser's first program, linked while the page's scripts and answers still arrive (as
// scene-early.page.js does for a scene drawn on the page's thread).
function warm(attributes) {
  const gl = canvas.getContext('webgl2', attributes);
  if (!gl) return null;
  const program = gl.createProgram();
  const shaders = [
    [gl.VERTEX_SHADER, 'void main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); gl_PointSize = 1.0; }'],
    [gl.FRAGMENT_SHADER, 'precision mediump float; void main() { gl_FragColor = vec4(0.0); }'],
  ].map(([type, source]) => {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    gl.attachShader(program, shader);
    return shader;
  });
  gl.linkProgram(program);
  gl.useProgram(program);
  gl.drawArrays(gl.POINTS, 0, 1);
  gl.useProgram(null);
  for (const shader of shaders) gl.deleteShader(shader);
  gl.deleteProgram(program);
  gl.flush();
  return gl;
}

function event(data) {
  const e = new Event(data.type, { cancelable: true });
  for (const [k, v] of Object.entries(data)) if (k !== 'type') Object.defineProperty(e, k, { value: v });
  return e;
}

let pose = '';
function tellPose() {
  if (!scene) return;
  const camera = scene.camera();
  const now = JSON.stringify(camera);
  if (now !== pose) {
    pose = now;
    postMessage({ type: 'pose', camera });
  }
}

function callbacks() {
  const tell = (name) => (...args) => postMessage({ type: 'callback', name, args: JSON.parse(JSON.stringify(args)) });
  return { onSelect: tell('onSelect'), onFocus: tell('onFocus'), onProgress: tell('onProgress'), onTourChange: tell('onTourChange') };
}

let kitLoading = null;
let contextAttributes = null;
let warmed = false;
// The context and its first program, once: when the page has painted, or when the scene is
// made, whichever comes first.
function makeContext() {
  if (warmed) return;
  warmed = true;
  try {
    const context = warm(contextAttributes);
    made = context ? { canvas, context } : null;
  } catch {
    made = null;
  }
  postMessage({ type: 'context', ok: !!made });
}
const handlers = {
  gpu({ canvas: given, attributes, env: known }) {
    env = known;
    // The kit (three.js) arrives and compiles while the page paints and the context is made.
    kitLoading = Promise.all([import('../shared/i18n.js'), import('../shared/scene/scene-kit.js')]);
    kitLoading.catch(() => {});
    canvas = asElement(given);
    contextAttributes = attributes;
  },
  warm: makeContext,
  async create({ env: given, options }) {
    makeContext();
    Object.assign(env, given);
    for (const url of env.pageImages || []) {
      let given;
      pageImages.set(url, { bitmap: new Promise((resolve) => { given = resolve; }), given });
    }
    container.clientWidth = env.size.width;
    container.clientHeight = env.size.height;
    canvas.rect = env.size.rect;
    document.hidden = env.hidden;
    try {
      const [i18n, kit] = await kitLoading;
      i18n.setLanguage(env.language);
      if (!made || !kit.webglAvailable()) throw new Error('WebGL 2 is not available in a worker');
      scene = kit.createScene(container, { ...options, ...callbacks() });
      setInterval(tellPose, 200);
      postMessage({ type: 'ready', ok: true });
    } catch (err) {
      postMessage({ type: 'ready', ok: false, message: String(err?.message || err) });
    }
  },
  async showRoom({ id, room }) {
    try {
      await scene.showRoom(room);
      postMessage({ type: 'placements', list: scene.placements() });
      tellPose();
      // When the frame was drawn, on the clock every thread shares.
      const mark = performance.getEntriesByName('scene:first-frame').at(-1);
      postMessage({ type: 'shown', id, kind: room.kind, at: mark ? performance.timeOrigin + mark.startTime : null });
    } catch (err) {
      postMessage({ type: 'shown', id, error: String(err?.message || err) });
    }
  },
  call({ name, args }) {
    if (name === 'focusExhibit') scene?.focusExhibit(args[0], () => postMessage({ type: 'focusDone', id: args[0] }));
    else scene?.[name]?.(...args);
    tellPose();
  },
  ask({ id, name, probe }) {
    let value = null;
    try {
      value = probe ? scene?.canvas.sceneProbe[name]() : scene?.[name]();
    } catch {
      value = null;
    }
    postMessage({ type: 'done', id, value });
  },
  image({ url, bitmap }) {
    pageImages.get(url)?.given(bitmap);
  },
  size({ width, height, rect }) {
    container.clientWidth = width;
    container.clientHeight = height;
    if (canvas) canvas.rect = rect;
    for (const r of resizers) r.callback([]);
  },
  input({ event: data, rect }) {
    if (!canvas) return;
    if (rect) canvas.rect = rect;
    canvas.dispatchEvent(event(data));
    // A cut (a key to the next work under reduced motion) is told with the focus it brought,
    // not up to a beat later: the page's view of what the visitor faces never lags the note.
    tellPose();
  },
  focus({ on }) {
    focused = on;
    canvas?.dispatchEvent(new Event(on ? 'focus' : 'blur'));
  },
  hidden({ on }) {
    document.hidden = on;
    documentEvents.dispatchEvent(new Event('visibilitychange'));
  },
};

self.onmessage = (e) => handlers[e.data.type]?.(e.data);
