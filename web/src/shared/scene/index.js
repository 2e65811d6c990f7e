// The scene kit: draws one room of an exhibition with three.js, from code alone.
// Used by the visitor scene pages, the WebGL self-check page and the console's live preview.
//
//   webglAvailable() -> boolean
//   createScene(container, options) -> Scene
//     options.kind          'opening_ceremony' | 'exhibition_hall' | 'studio_modern' | 'studio_ancient'
//     options.reducedMotion no automatic camera motion (guided tour steps without gliding)
//     options.onSelect(exhibit)          an exhibit was clicked, or Enter was pressed on the focused one
//     options.onFocus(exhibit | null)    the exhibit the visitor faces changed
//     options.onProgress(loaded, total)  exhibit images loaded so far
//     options.onTourChange(running)      the guided tour started or stopped
//   scene.showRoom({ kind, exhibits, exhibition }) -> Promise   exhibits as /exhibition/detail lists them;
//                                                    resolves when the first frame is drawn
//   scene.startTour() / scene.stopTour()
//   scene.focusExhibit(id)   turn to one exhibit
//   scene.dispose()
//
// This first version is a placeholder that draws nothing; the room builder replaces it.

export function webglAvailable() {
  try {
    const c = document.createElement('canvas');
    return !!(window.WebGLRenderingContext && (c.getContext('webgl2') || c.getContext('webgl')));
  } catch {
    return false;
  }
}

export function createScene(container, options = {}) {
  const canvas = document.createElement('canvas');
  canvas.className = 'scene-canvas';
  container.appendChild(canvas);
  return {
    canvas,
    async showRoom({ exhibits }) {
      options.onProgress?.(exhibits.length, exhibits.length);
    },
    startTour() {},
    stopTour() {},
    focusExhibit() {},
    dispose() {
      canvas.remove();
    },
  };
}
