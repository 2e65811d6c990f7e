// The self-check page: says whether this device can draw the 3-D rooms (WebGL), with a few facts
// a visitor can pass on when asking for help, and walks a sample room of placeholder works in
// each of the four looks.
import { h, replace } from '../shared/dom.js';
import { applyPage, languageSwitch, t } from '../shared/i18n.js';
import { webglAvailable } from '../shared/scene/support.js';

const KINDS = [
  ['exhibition_hall', t('scene.room2')],
  ['studio_modern', t('check.studioModern')],
  ['studio_ancient', t('check.studioAncient')],
  ['opening_ceremony', t('scene.room1')],
];

// Placeholder works: varied sizes, one with a sideways offset and one without a given size, so
// the sample shows how real exhibits are hung.
function sampleExhibits(placeholderWork) {
  const sizes = [[1.2, 1.6], [2.0, 1.3], [1.0, 1.0], [0.8, 1.2], [1.6, 1.0], [0, 0], [1.1, 1.5], [1.4, 1.4], [0.9, 1.3], [2.2, 1.2]];
  return sizes.map(([w, hh], i) => ({
    id: i + 1,
    number: i + 1,
    width: w,
    height: hh,
    offset_x: 0,
    offset_y: i === 4 ? 0.3 : 0,
    url: '',
    title: t('check.work', { n: i + 1 }),
    stay_time: 2,
    source: placeholderWork(i + 1, w && hh ? w / hh : 0.8, String(i + 1)),
  }));
}

const sampleExhibition = (placeholderWork) => ({
  title: t('check.exhibition'),
  subtitle: t('check.subtitle'),
  cover: '',
  start_time: '2024-01-01 00:00:00',
  end_time: '2030-12-31 00:00:00',
  coverSource: placeholderWork(99, 1.6, t('check.exhibition')),
});

function facts(gl) {
  const list = h('dl', { class: 'check-facts' });
  const add = (k, v) => list.append(h('div', {}, h('dt', { text: k }), h('dd', { text: v })));
  if (gl) {
    add(t('check.version'), String(gl.getParameter(gl.VERSION)));
    // Browsers mask the renderer's name unless asked through this extension; it is the fact a
    // helper most often needs.
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    add(t('check.renderer'), String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER)));
    add(t('check.maxTexture'), t('check.pixels', { n: gl.getParameter(gl.MAX_TEXTURE_SIZE) }));
  }
  add(t('check.pixelRatio'), String(window.devicePixelRatio || 1));
  add(t('check.reducedMotion'), window.matchMedia('(prefers-reduced-motion: reduce)').matches ? t('check.yesCut') : t('check.no'));
  return list;
}

async function main() {
  applyPage();
  document.title = t('check.title');
  const app = document.getElementById('app');
  app.querySelector('.check-head')?.append(languageSwitch());
  const status = document.getElementById('webgl-status');
  if (!webglAvailable()) {
    app.dataset.webgl = 'no';
    status.className = 'message error';
    status.textContent = t('check.noWebgl');
    app.append(facts(null));
    return;
  }

  const stage = h('div', { class: 'check-stage' });
  const now = h('p', { class: 'check-now', 'aria-live': 'polite' });
  const tourButton = h('button', { type: 'button', class: 'btn', text: t('check.startTour') });
  const kindButtons = KINDS.map(([kind, name]) => h('button', { type: 'button', class: 'btn', 'aria-pressed': 'false', dataset: { kind }, text: name }));
  const tools = h('div', { class: 'check-tools', role: 'group', 'aria-label': t('check.sampleRooms') }, ...kindButtons, h('span', { class: 'spacer' }), tourButton);
  const keysHelp = h('p', { class: 'check-keys' },
    t('check.keys1'), h('kbd', { text: 'W' }), h('kbd', { text: 'A' }), h('kbd', { text: 'S' }), h('kbd', { text: 'D' }), t('check.keys2'),
    h('kbd', { text: '[' }), h('kbd', { text: ']' }), t('check.keys3'), h('kbd', { text: 'Enter' }), t('check.keys4'));

  let scene;
  let kit;
  try {
    // The scene kit is its own script, which the page's head already asked for.
    kit = await import('../shared/scene/scene-kit.js');
    scene = kit.createScene(stage, {
      onFocus: (e) => { now.textContent = e ? t('check.facing', { title: e.title }) : ''; },
      onSelect: (e) => { now.textContent = e.enter ? t('check.enter') : t('check.selected', { title: e.title }); },
      onTourChange: (running) => {
        tourButton.textContent = running ? t('scene.stopTour') : t('check.startTour');
        tourButton.setAttribute('aria-pressed', String(running));
      },
      onProgress: (loaded, total) => { stage.dataset.loaded = `${loaded}/${total}`; },
    });
  } catch {
    app.dataset.webgl = 'no';
    status.className = 'message error';
    status.textContent = t('check.failed');
    return;
  }

  const gl = scene.canvas.getContext('webgl2');
  app.dataset.webgl = 'yes';
  status.className = 'message ok';
  status.textContent = t('check.ok');
  app.append(facts(gl), tools, stage, now, keysHelp);

  let tourOn = false;
  const show = async (kind, exhibits = sampleExhibits(kit.placeholderWork), exhibition = sampleExhibition(kit.placeholderWork)) => {
    for (const b of kindButtons) b.setAttribute('aria-pressed', String(b.dataset.kind === kind));
    app.dataset.kind = kind;
    await scene.showRoom({ kind, exhibits, exhibition });
    app.dataset.drawn = kind;
  };
  for (const b of kindButtons) b.addEventListener('click', () => show(b.dataset.kind));
  tourButton.addEventListener('click', () => {
    tourOn = tourButton.getAttribute('aria-pressed') === 'true';
    if (tourOn) scene.stopTour();
    else {
      scene.startTour();
      scene.canvas.focus();
    }
  });

  // For the browser tests: lay out rooms of their own through the same kit. A page script can
  // do no more with this than the visitor's own console could.
  window.__sceneTest = { scene, show };

  const wanted = new URLSearchParams(window.location.search).get('kind');
  show(KINDS.some(([k]) => k === wanted) ? wanted : 'exhibition_hall');
  replace(now, '');
}

main();
