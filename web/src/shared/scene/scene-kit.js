// The scene kit as pages load it: imported on demand, so the bundler makes it one chunk of its
// own (three.js with it), named by its content and cached for good, under this file's name.
export * from './index.js';
