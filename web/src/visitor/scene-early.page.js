// The first script of a scene page. It imports nothing, so it runs as soon as it has arrived,
// while the page's own script still waits for its shared chunks: it sends the exhibition's
// requests and asks for the scene kit (three.js, most of the page's script) then, so that both
// travel during that wait. scene.page.js takes the requests from window.venueSceneEarly (each
// once) and imports the kit again, which joins the download already under way.
const ROOM_OF_KIND = { opening_ceremony: 1, exhibition_hall: 2, studio_modern: 3, studio_ancient: 3 };

const params = new URLSearchParams(location.search);
const id = Number.parseInt(params.get('id') ?? '', 10);
if (Number.isSafeInteger(id) && id > 0) {
  // The same requests, headers and credentials as shared/api.js sends.
  const ask = (query) => {
    const sent = fetch(`/exhibition/detail?${query}`, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    sent.catch(() => {}); // a failure is the page's to report, when it takes the answer
    return sent;
  };
  const kind = document.body.dataset.scene;
  const room = ROOM_OF_KIND[kind] ?? 2;
  const linkedWork = Number.parseInt(params.get('work') ?? '', 10);
  // The overview always; the room this page opens too when the address names neither a work
  // nor another room (so it is known before the overview comes).
  const opens = !(linkedWork > 0) && (room === 1 || !/room=\d/.test(location.hash));
  window.venueSceneEarly = {
    id,
    overview: ask(`id=${id}&number=0&ignore_visit=1`),
    room: opens ? room : null,
    detail: opens ? ask(`id=${id}&number=${room}`) : null,
  };
  // Where the browser draws on an OffscreenCanvas in a module worker, the room is drawn there
  // (scene.worker.js, scene-host.js): its WebGL context and first program are made on the
  // worker's thread, while this page goes on. Otherwise the WebGL context, with the GPU's first
  // shader program under way, once the requests above are out (shared/scene/support.js takes
  // it; whichever asks first makes it).
  window.venueSceneEarly.remote = drawElsewhere();
  if (!window.venueSceneEarly.remote) {
    import('../shared/scene/scene-kit.js').catch(() => {});
    import('../shared/scene/layout.js').catch(() => {});
    setTimeout(() => window.venueSceneGpu?.(), 0);
  }
}

// The worker and the canvas it draws on, or null. A browser that does not read the worker's
// `type` option would run it as a classic script, which cannot import: none then.
function drawElsewhere() {
  if (typeof Worker !== 'function' || typeof HTMLCanvasElement.prototype.transferControlToOffscreen !== 'function') return null;
  let module = false;
  let worker;
  try {
    worker = new Worker('/view/js/dist/scene-worker.js', { get type() { module = true; return 'module'; } });
  } catch {
    return null;
  }
  if (!module) {
    worker.terminate();
    return null;
  }
  const canvas = document.createElement('canvas');
  const offscreen = canvas.transferControlToOffscreen();
  // context: whether the worker made its WebGL context (scene.page.js waits for it before it
  // shows the stage or the catalogue); failed: scene-host.js reads it when it starts.
  let told;
  const remote = { worker, canvas, failed: false, context: new Promise((resolve) => { told = resolve; }) };
  const fail = () => {
    remote.failed = true;
    told(false);
  };
  worker.addEventListener('message', (e) => {
    if (e.data.type === 'context') {
      if (e.data.ok) told(true);
      else fail();
    } else if (e.data.type === 'ready' && !e.data.ok) fail();
  });
  worker.addEventListener('error', fail);
  const dpr = window.devicePixelRatio || 1;
  let webp = false;
  try {
    const c = document.createElement('canvas');
    c.width = c.height = 1;
    webp = c.toDataURL('image/webp').startsWith('data:image/webp');
  } catch { /* none */ }
  // What the scene kit reads of the page, for the worker (scene-host.js sends the rest).
  const env = {
    location: { href: location.href, origin: location.origin, search: location.search },
    devicePixelRatio: dpr,
    screen: { width: screen.width, height: screen.height },
    media: Object.fromEntries(['(prefers-reduced-motion: reduce)', '(pointer: coarse)'].map((q) => [q, matchMedia(q).matches])),
    mediaOrigin: document.querySelector('meta[name="venue-media-origin"]')?.getAttribute('content') || '',
    webp,
    hidden: document.hidden,
  };
  worker.postMessage({
    type: 'gpu', canvas: offscreen, env,
    attributes: {
      alpha: false, depth: true, stencil: false, antialias: dpr < 2, premultipliedAlpha: true,
      preserveDrawingBuffer: false, powerPreference: 'high-performance', failIfMajorPerformanceCaveat: false,
    },
  }, [offscreen]);
  afterFirstPaint(() => worker.postMessage({ type: 'warm' }));
  return remote;
}

// The page's first paint makes its compositor's own context in the GPU process, and the page's
// thread waits for that inside the frame. Where the GPU process runs one thing at a time (WebGL
// in software), a context and a first program made by the worker before it hold that first paint
// back by their whole length (0.4 s unthrottled, the one long task of a phone's page load), so the
// worker makes them once the page has painted. A page that is not shown paints nothing: the scene
// itself then starts them (the worker's `create`).
function afterFirstPaint(then) {
  if (typeof PerformanceObserver !== 'function' || !PerformanceObserver.supportedEntryTypes?.includes('paint')) {
    then();
    return;
  }
  const observer = new PerformanceObserver((list) => {
    if (!list.getEntries().length) return;
    observer.disconnect();
    then();
  });
  observer.observe({ type: 'paint', buffered: true });
}

// Where WebGL runs in software, a browser's first shader program costs seconds in the GPU
// process (its shader compiler starts once), and the room's first frame waits for it. Linking a
// trivial program and drawing one point with it, without asking for the result, has the GPU
// process pay that while the page's scripts and the exhibition's answers are still arriving;
// the page's thread goes on at once. The context is the one the room draws with, made with the
// same attributes as support.js's contextAttributes().
let gpu;
window.venueSceneGpu = () => {
  if (gpu !== undefined) return gpu;
  gpu = null;
  try {
    if (!window.WebGL2RenderingContext) return gpu;
    const canvas = document.createElement('canvas');
    const gl = canvas.getContext('webgl2', {
      alpha: false, depth: true, stencil: false, antialias: (window.devicePixelRatio || 1) < 2, premultipliedAlpha: true,
      preserveDrawingBuffer: false, powerPreference: 'high-performance', failIfMajorPerformanceCaveat: false,
    });
    if (!gl) return gpu;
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
    // The renderer starts from WebGL's own state: no program in use.
    gl.useProgram(null);
    for (const shader of shaders) gl.deleteShader(shader);
    gl.deleteProgram(program);
    gl.flush();
    gpu = { canvas, context: gl };
  } catch {
    gpu = null;
  }
  return gpu;
};

