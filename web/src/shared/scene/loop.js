// The loop: draws only when something changed (held keys, a glide, a picture that arrived, a
// resize) and sleeps otherwise and while the page is hidden; keeps the drawing buffer and the
// camera's view fitted to the container.
//
//   const loop = createLoop({ renderer, scene, camera, container })
//   loop.drive({ advance, settle, prepare, hidden })   what the loop runs (each may be left out):
//     advance(t, dt) -> boolean   moves what moves this frame (dt in seconds); true to keep going
//     settle()                    the loop falls asleep: nothing moves any more
//     prepare()                   before every drawing (the camera takes the visitor's pose)
//     hidden()                    the page was hidden
//   loop.invalidate()   draw again soon      loop.draw()   draw now
//   loop.afterDraw(f)   f once the next drawing is done (or the loop is disposed)
//   loop.frames, loop.sleeping()
export const FOV = 58; // vertical field of view, degrees
const ACROSS = 62; // degrees across that even a phone held upright takes in
const MAX_FOV = 90; // degrees, vertical

export function createLoop({ renderer, scene, camera, container }) {
  const canvas = renderer.domElement;
  const still = () => false;
  const nothing = () => {};
  let hooks = { advance: still, settle: nothing, prepare: nothing, hidden: nothing };
  let raf = 0;
  let last = 0;
  let disposed = false;
  let waiters = [];

  function invalidate() {
    if (!raf && !disposed && !document.hidden) raf = requestAnimationFrame(frame);
  }

  function draw() {
    hooks.prepare();
    renderer.render(scene, camera);
    loop.frames++;
    if (waiters.length) release();
  }

  function release() {
    const w = waiters;
    waiters = [];
    w.forEach((f) => f());
  }

  function frame(t) {
    raf = 0;
    const dt = last ? Math.min(0.1, (t - last) / 1000) : 1 / 60;
    const busy = hooks.advance(t, dt);
    draw();
    if (busy) {
      last = t;
      invalidate();
    } else {
      last = 0;
      hooks.settle();
    }
  }

  function onVisibility() {
    if (document.hidden) {
      if (raf) cancelAnimationFrame(raf);
      raf = 0;
      last = 0;
      hooks.hidden();
    } else invalidate();
  }

  function fit() {
    const w = Math.max(1, container.clientWidth);
    const h = Math.max(1, container.clientHeight);
    renderer.setSize(w, h, false);
    camera.aspect = w / h;
    // A phone held upright would see a slit of the room: widen the view until it takes in
    // enough across.
    const across = 2 * Math.atan(Math.tan((FOV * Math.PI) / 360) * camera.aspect);
    const wanted = (ACROSS * Math.PI) / 180;
    camera.fov = across >= wanted ? FOV : Math.min(MAX_FOV, (360 / Math.PI) * Math.atan(Math.tan(wanted / 2) / camera.aspect));
    camera.updateProjectionMatrix();
    invalidate();
  }

  document.addEventListener('visibilitychange', onVisibility);
  // Sized now, so a room shown straight away is drawn at the right size, and on every change.
  fit();
  const resizer = new ResizeObserver(fit);
  resizer.observe(container);
  canvas.addEventListener('webglcontextlost', (e) => e.preventDefault());
  canvas.addEventListener('webglcontextrestored', invalidate);

  const loop = {
    frames: 0,
    invalidate,
    draw,
    drive(given) {
      hooks = { ...hooks, ...given };
    },
    afterDraw: (f) => waiters.push(f),
    sleeping: () => !raf,
    dispose() {
      disposed = true;
      if (raf) cancelAnimationFrame(raf);
      raf = 0;
      document.removeEventListener('visibilitychange', onVisibility);
      resizer.disconnect();
      release();
    },
  };
  return loop;
}
