// Whether this browser can draw the rooms, asked without loading the scene kit itself, so that
// a page learns it before the kit (and three.js) has arrived.
//
// The answer comes from making the WebGL context the first scene then draws with (the kit
// takes it with takeContext()): where WebGL runs in software, making a context costs a second
// or more, too much to pay twice, and a page can make it while its other requests are on the way.

// Multisampling costs four times the pixels; at two or more device pixels a CSS pixel the
// edges are fine enough without it.
export const antialiasWanted = () => (window.devicePixelRatio || 1) < 2;

// What three.js's renderer would ask for itself (without alpha: the rooms are opaque).
export const contextAttributes = () => ({
  alpha: false, depth: true, stencil: false, antialias: antialiasWanted(), premultipliedAlpha: true,
  preserveDrawingBuffer: false, powerPreference: 'high-performance', failIfMajorPerformanceCaveat: false,
});

let spare = null;

export function webglAvailable() {
  if (spare) return true;
  // A scene page's first script may have made it already (scene-early.page.js).
  const early = window.venueSceneGpu;
  if (early) {
    window.venueSceneGpu = undefined;
    spare = early();
    return !!spare;
  }
  try {
    if (!window.WebGL2RenderingContext) return false;
    const canvas = document.createElement('canvas');
    const context = canvas.getContext('webgl2', contextAttributes());
    // A first question readies the context now rather than at the first drawing.
    if (!context || !(context.getParameter(context.MAX_TEXTURE_SIZE) > 0)) return false;
    spare = { canvas, context };
    return true;
  } catch {
    return false;
  }
}

/** The canvas and context webglAvailable() made, once; null when there is none to take. */
export function takeContext() {
  const made = spare;
  spare = null;
  return made && !made.context.isContextLost() ? made : null;
}
