// The zoom viewer: one work full screen, to look closer than the wall or the panel allows.
// Wheel, pinch, double-tap, drag, the +/- buttons and the keyboard zoom and pan. A picture on
// the venue's bucket is cut into tiles by the store (tiles.js); any other picture zooms on
// itself. OpenSeadragon is fetched only when a viewer first opens, so a scene's first frame
// does not wait for it.
//
// The viewer is a modal dialog named by the work's title: Escape or the close button ends it,
// and focus returns to the control that opened it.
import { h } from '../../shared/dom.js';
import { icon } from '../../shared/icons.js';
import { t } from '../../shared/i18n.js';
import { onBucket, imageSize, bucketTileSource } from './tiles.js';

let library = null;

// OpenSeadragon adds a <style> of its own unless one marked as its own is present; the pages'
// policy refuses inline styles, so a marker in a foreign namespace (never applied as a style
// sheet) stands in for it. The rule it would add only hides a focus ring, which we keep.
function loadLibrary() {
  if (!document.querySelector('style[data-openseadragon-mobile-css]')) {
    const marker = document.createElementNS('urn:x-venue:marker', 'style');
    marker.setAttribute('data-openseadragon-mobile-css', 'true');
    document.head.appendChild(marker);
  }
  library ??= import('openseadragon').then((m) => m.default || m);
  return library;
}

function button(name, label, onClick) {
  const b = h('button', { type: 'button', class: `zoom-btn zoom-${name}`, 'aria-label': label, title: label }, icon(name === 'in' ? 'plus' : name === 'out' ? 'minus' : name === 'home' ? 'fit' : 'close'));
  b.addEventListener('click', onClick);
  return b;
}

/**
 * Opens the viewer on one picture. work: { url, title }. Answers the dialog element, which
 * also carries `zoom` for tests and tools: { ready: Promise (the first tiles drawn),
 * viewer (OpenSeadragon's), showAt(x, y, scale) (image pixel x, y in the middle at scale
 * screen pixels per image pixel) }.
 */
export function openZoom(work) {
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const title = work.title || t('zoom.untitled');
  const stage = h('div', { class: 'zoom-stage' });
  const status = h('p', { class: 'zoom-status', role: 'status', text: t('zoom.loading') });
  let viewer = null;
  const act = (f) => () => { if (viewer) { f(viewer.viewport); viewer.viewport.applyConstraints(); } };
  const dialog = h('dialog', { class: 'zoom', 'aria-label': t('zoom.name', { title }) },
    h('div', { class: 'zoom-bar' },
      h('h2', { class: 'zoom-title', text: title }),
      h('div', { class: 'zoom-tools', role: 'group', 'aria-label': t('zoom.tools') },
        button('out', t('zoom.out'), act((v) => v.zoomBy(1 / 1.6))),
        button('in', t('zoom.in'), act((v) => v.zoomBy(1.6))),
        button('home', t('zoom.fit'), act((v) => v.goHome())),
        button('close', t('zoom.close'), () => dialog.close()))),
    stage, status,
    h('p', { class: 'zoom-help', text: matchMedia('(pointer: coarse)').matches ? t('zoom.helpTouch') : t('zoom.helpKeys') }));

  let readyDone;
  const ready = new Promise((resolve) => { readyDone = resolve; });
  const aborted = new AbortController();
  dialog.zoom = {
    ready,
    get viewer() { return viewer; },
    showAt(x, y, scale) {
      const vp = viewer.viewport;
      vp.zoomTo(vp.imageToViewportZoom(scale), null, true);
      vp.panTo(vp.imageToViewportCoordinates(x, y), true);
    },
  };
  dialog.addEventListener('close', () => {
    aborted.abort();
    viewer?.destroy();
    viewer = null;
    dialog.remove();
    if (opener?.isConnected) opener.focus();
  });
  document.body.appendChild(dialog);
  dialog.showModal();

  (async () => {
    try {
      const [OSD, source] = await Promise.all([
        loadLibrary(),
        onBucket(work.url)
          ? imageSize(work.url, aborted.signal).then((size) => bucketTileSource(work.url, size))
          : Promise.resolve({ type: 'image', url: work.url, buildPyramid: false }),
      ]);
      if (aborted.signal.aborted) return;
      viewer = OSD({
        element: stage,
        tileSources: source,
        drawer: 'canvas',
        showNavigationControl: false,
        // Up to two screen pixels per pixel of the original: the brushwork, not a blur of it.
        maxZoomPixelRatio: 2,
        visibilityRatio: 0.6,
        constrainDuringPan: true,
        immediateRender: false,
        gestureSettingsMouse: { clickToZoom: false, dblClickToZoom: true },
        gestureSettingsTouch: { dblClickToZoom: true, pinchToZoom: true, flickEnabled: true },
      });
      viewer.canvas?.setAttribute('aria-label', t('zoom.canvas', { title }));
      viewer.canvas?.setAttribute('role', 'img');
      viewer.addHandler('open-failed', () => { status.textContent = t('zoom.failed'); readyDone(false); });
      viewer.world.addHandler('add-item', ({ item }) => {
        item.addOnceHandler('fully-loaded-change', () => {
          status.textContent = '';
          readyDone(true);
        });
      });
      viewer.canvas?.focus();
    } catch (err) {
      if (aborted.signal.aborted) return;
      console.warn('zoom viewer:', err);
      status.textContent = t('zoom.failed');
      readyDone(false);
    }
  })();
  return dialog;
}
