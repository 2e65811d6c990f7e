// The self-check page: says whether this device can draw the 3-D rooms (WebGL), with a few facts
// a visitor can pass on when asking for help, and walks a sample room of placeholder works in
// each of the four looks.
import { h, replace } from '../shared/dom.js';
import { createScene, webglAvailable, placeholderWork } from '../shared/scene/index.js';

const KINDS = [
  ['exhibition_hall', '展厅'],
  ['studio_modern', '现代演播厅'],
  ['studio_ancient', '古典演播厅'],
  ['opening_ceremony', '开幕式'],
];

// Placeholder works: varied sizes, one with a sideways offset and one without a given size, so
// the sample shows how real exhibits are hung.
function sampleExhibits() {
  const sizes = [[1.2, 1.6], [2.0, 1.3], [1.0, 1.0], [0.8, 1.2], [1.6, 1.0], [0, 0], [1.1, 1.5], [1.4, 1.4], [0.9, 1.3], [2.2, 1.2]];
  return sizes.map(([w, hh], i) => ({
    id: i + 1,
    number: i + 1,
    width: w,
    height: hh,
    offset_x: 0,
    offset_y: i === 4 ? 0.3 : 0,
    url: '',
    title: `占位作品 ${i + 1}`,
    stay_time: 2,
    source: placeholderWork(i + 1, w && hh ? w / hh : 0.8, String(i + 1)),
  }));
}

const SAMPLE_EXHIBITION = {
  title: '三维测试展',
  subtitle: '占位作品 · 设备自检',
  cover: '',
  start_time: '2024-01-01 00:00:00',
  end_time: '2030-12-31 00:00:00',
  coverSource: placeholderWork(99, 1.6, '三维测试展'),
};

function facts(gl) {
  const list = h('dl', { class: 'check-facts' });
  const add = (k, v) => list.append(h('div', {}, h('dt', { text: k }), h('dd', { text: v })));
  if (gl) {
    add('WebGL 版本', String(gl.getParameter(gl.VERSION)));
    // Browsers mask the renderer's name unless asked through this extension; it is the fact a
    // helper most often needs.
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    add('图形渲染器', String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER)));
    add('最大纹理', `${gl.getParameter(gl.MAX_TEXTURE_SIZE)} 像素`);
  }
  add('屏幕像素比', String(window.devicePixelRatio || 1));
  add('减少动态效果', window.matchMedia('(prefers-reduced-motion: reduce)').matches ? '是（导览直接切换）' : '否');
  return list;
}

function main() {
  const app = document.getElementById('app');
  const status = document.getElementById('webgl-status');
  if (!webglAvailable()) {
    app.dataset.webgl = 'no';
    status.className = 'message error';
    status.textContent = '此设备或浏览器无法使用 WebGL，三维展厅无法显示；展览页面会改为图文目录。可以尝试更新浏览器，或在浏览器设置中开启硬件加速。';
    app.append(facts(null));
    return;
  }

  const stage = h('div', { class: 'check-stage' });
  const now = h('p', { class: 'check-now', 'aria-live': 'polite' });
  const tourButton = h('button', { type: 'button', class: 'btn', text: '开始导览' });
  const kindButtons = KINDS.map(([kind, name]) => h('button', { type: 'button', class: 'btn', 'aria-pressed': 'false', dataset: { kind }, text: name }));
  const tools = h('div', { class: 'check-tools', role: 'group', 'aria-label': '示例展厅' }, ...kindButtons, h('span', { class: 'spacer' }), tourButton);
  const keysHelp = h('p', { class: 'check-keys' },
    '在画面上：', h('kbd', { text: 'W' }), h('kbd', { text: 'A' }), h('kbd', { text: 'S' }), h('kbd', { text: 'D' }), ' 或方向键行走，拖动环视，点地面走过去；',
    h('kbd', { text: '[' }), h('kbd', { text: ']' }), ' 切换展品，', h('kbd', { text: 'Enter' }), ' 查看。');

  let scene;
  try {
    scene = createScene(stage, {
      onFocus: (e) => { now.textContent = e ? `面前：${e.title}` : ''; },
      onSelect: (e) => { now.textContent = e.enter ? '进入展厅（示例中不跳转）' : `已选择：${e.title}`; },
      onTourChange: (running) => {
        tourButton.textContent = running ? '停止导览' : '开始导览';
        tourButton.setAttribute('aria-pressed', String(running));
      },
      onProgress: (loaded, total) => { stage.dataset.loaded = `${loaded}/${total}`; },
    });
  } catch {
    app.dataset.webgl = 'no';
    status.className = 'message error';
    status.textContent = '此设备报告支持 WebGL，但三维画面无法启动；展览页面会改为图文目录。';
    return;
  }

  const gl = scene.canvas.getContext('webgl2');
  app.dataset.webgl = 'yes';
  status.className = 'message ok';
  status.textContent = 'WebGL 可用：这台设备可以显示三维展厅。';
  app.append(facts(gl), tools, stage, now, keysHelp);

  let tourOn = false;
  const show = async (kind, exhibits = sampleExhibits(), exhibition = SAMPLE_EXHIBITION) => {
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
