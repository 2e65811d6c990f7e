// Interface texts in English; every key of zh-CN.js has its counterpart here.
export default {
  // The zoom viewer and the buttons that open it.
  'zoom.open': 'Zoom in',
  'zoom.openWhat': ' on “{title}”',
  'zoom.untitled': 'Work',
  'zoom.name': 'Zoom view of “{title}”',
  'zoom.tools': 'Zoom tools',
  'zoom.in': 'Zoom in',
  'zoom.out': 'Zoom out',
  'zoom.fit': 'Fit to window',
  'zoom.close': 'Close zoom view',
  'zoom.loading': 'Loading the picture…',
  'zoom.failed': 'The picture could not be loaded',
  'zoom.canvas': 'Zoom view of “{title}”. Plus and minus keys zoom, arrows or W A S D pan, 0 resets.',
  'zoom.helpKeys': 'Wheel or + − to zoom · drag or arrows to pan · double-click to zoom in · Esc to close',
  'zoom.helpTouch': 'Pinch or double-tap to zoom · drag with one finger to pan',

  // Walking a scene by touch.
  'touch.help': 'Drag with one finger to look · tap the floor to walk there · tap a work to open it · hold the arrows at the bottom right to walk',
  'touch.helpOpening': 'Drag with one finger to look · tap the floor to walk there · tap a work to open it',
  'touch.pad': 'Walk',
  'touch.forward': 'Walk forward',
  'touch.back': 'Walk back',
  'touch.left': 'Turn left',
  'touch.right': 'Turn right',
};
