// A scene page: one room of an exhibition in 3-D, with the exhibition's header and reactions,
// a switcher among its rooms, the guided tour, the exhibit panel, and the same room as an
// accessible catalogue (shown on request, and always when WebGL is missing).
import * as api from '../shared/api.js';
import { h, replace } from '../shared/dom.js';
import { icon } from '../shared/icons.js';
import { formatRange, safeMediaUrl } from '../shared/format.js';
import { createScene, webglAvailable } from '../shared/scene/index.js';
import { movePad } from '../shared/scene/touch.js';
import { t } from '../shared/i18n.js';
import { reactionButtons } from './exhibit/reactions.js';
import { openPanel } from './exhibit/panel.js';
import { renderCatalogue } from './exhibit/catalogue.js';

const ROOM_OF_KIND = { opening_ceremony: 1, exhibition_hall: 2, studio_modern: 3, studio_ancient: 3 };
const ROOM_NAMES = { 1: '开幕式', 2: '展厅', 3: '演播厅' };
const KIND_NAMES = { opening_ceremony: '开幕式', exhibition_hall: '展厅', studio_modern: '现代演播厅', studio_ancient: '古典演播厅' };

const app = document.getElementById('app');
const pageKind = document.body.dataset.scene in ROOM_OF_KIND ? document.body.dataset.scene : 'exhibition_hall';
const exhibitionId = Number.parseInt(new URLSearchParams(location.search).get('id') ?? '', 10);
const reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
const canDraw = webglAvailable();
const touch = window.matchMedia('(pointer: coarse)').matches;

function kindOfRoom(room, style) {
  if (room === 1) return 'opening_ceremony';
  if (room === 3) return style === 2 ? 'studio_ancient' : style === 1 ? 'studio_modern' : pageKind.startsWith('studio') ? pageKind : 'studio_modern';
  return 'exhibition_hall';
}

function fatal(message, retry) {
  replace(app, h('main', { class: 'fatal' },
    h('h1', { text: '无法进入展览' }),
    h('p', { class: 'message error', role: 'alert', text: message }),
    h('p', {}, retry ? h('button', { type: 'button', class: 'btn primary', text: '重试', onclick: retry }) : null, ' ',
      h('a', { class: 'btn', href: '/', text: '返回首页' }))));
}

// ---------------------------------------------------------------- page frame

const ui = {};

function buildFrame(exhibition) {
  const cover = safeMediaUrl(exhibition.cover);
  ui.exhibitionReactions = reactionButtons(exhibition, (kind) => api.reactToExhibition(exhibition.id, kind), {
    what: '本次展览', compact: true, onError: (err) => say(err.message),
  });
  ui.rooms = h('div', { class: 'room-switch', role: 'group', 'aria-label': '展厅切换' });
  ui.tour = h('button', { type: 'button', class: 'tool', 'aria-pressed': 'false' }, icon('tour'), h('span', { text: '自动导览' }));
  ui.view = h('button', { type: 'button', class: 'tool', 'aria-pressed': 'false' }, icon('list'), h('span', { text: '目录模式' }));
  ui.stage = h('div', { id: 'stage', class: 'stage' });
  ui.progress = h('div', { class: 'progress', role: 'progressbar', 'aria-label': '作品加载进度', 'aria-valuemin': '0', 'aria-valuemax': '100', hidden: true },
    h('div', { class: 'bar' }), h('span', { class: 'progress-text' }));
  ui.focusNote = h('p', { class: 'focus-note', 'aria-live': 'polite' });
  ui.help = h('p', { class: 'help-note' },
    h('span', { text: touch ? t('touch.help') : 'WASD / 方向键 移动 · 拖动 环顾 · 点击地面 前往 · 点击作品 查看详情 · [ ] 切换作品，回车打开' }));
  document.body.classList.toggle('touch', touch);
  ui.overlay = h('div', { class: 'opening-card', hidden: true });
  ui.catalogue = h('section', { id: 'catalogue', class: 'catalogue', 'aria-label': '展品目录', hidden: true });
  ui.notice = h('div', { class: 'notice', role: 'status', 'aria-live': 'polite' });

  replace(app,
    h('header', { class: 'scene-header' },
      h('a', { class: 'back', href: '/', 'aria-label': '返回首页' }, icon('back')),
      h('div', { class: 'title-block' },
        h('h1', { text: exhibition.title || '展览' }),
        h('p', { class: 'meta' },
          exhibition.subtitle ? h('span', { class: 'subtitle', text: exhibition.subtitle }) : null,
          h('span', { class: 'dates', text: formatRange(exhibition.start_time, exhibition.end_time) }))),
      ui.exhibitionReactions.element),
    h('nav', { class: 'toolbar', 'aria-label': '展厅工具' }, ui.rooms, h('div', { class: 'tools' }, ui.tour, ui.view)),
    h('main', { class: 'scene-main' },
      h('div', { class: 'stage-wrap' }, ui.stage, ui.progress, ui.focusNote, ui.help, ui.overlay),
      ui.catalogue),
    ui.notice);
  ui.cover = cover;

  ui.view.addEventListener('click', () => setCatalogueMode(!catalogueMode, { focus: true }));
  ui.tour.addEventListener('click', () => {
    if (!scene) return;
    if (ui.tour.getAttribute('aria-pressed') === 'true') scene.stopTour();
    else scene.startTour();
  });
  document.querySelector('.skip-link')?.addEventListener('click', (ev) => {
    ev.preventDefault();
    setCatalogueMode(true, { focus: true });
  });
}

let noticeTimer;
function say(text) {
  ui.notice.textContent = text;
  ui.notice.classList.toggle('show', !!text);
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => ui.notice.classList.remove('show'), 4000);
}

// ---------------------------------------------------------------- 3-D and catalogue

let scene = null;
let catalogueMode = !canDraw;
let catalogue = null;

function setCatalogueMode(on, { focus = false } = {}) {
  catalogueMode = on || !canDraw;
  ui.catalogue.hidden = !catalogueMode;
  ui.stage.parentElement.hidden = catalogueMode;
  ui.view.setAttribute('aria-pressed', String(catalogueMode));
  replace(ui.view, icon(catalogueMode ? 'cube' : 'list'), h('span', { text: catalogueMode ? '三维模式' : '目录模式' }));
  ui.view.disabled = !canDraw;
  document.body.classList.toggle('catalogue-mode', catalogueMode);
  if (catalogueMode) {
    scene?.stopTour();
    catalogue?.loadDetails();
    if (focus) ui.catalogue.querySelector('#catalogue-heading')?.focus();
  } else if (focus) {
    scene?.canvas?.focus();
  }
}

function ensureScene() {
  if (scene || !canDraw) return scene;
  try {
    scene = createScene(ui.stage, {
      kind: pageKind,
      reducedMotion,
      onSelect: (exhibit) => {
        if (exhibit && exhibit.enter) location.href = api.exhibitionHref(exhibitionId, { enter: true });
        else if (exhibit) showPanel(exhibit);
      },
      onFocus: (exhibit) => {
        ui.focusNote.textContent = exhibit ? `《${exhibit.title || '展品'}》 · 按回车查看` : '';
      },
      onProgress: (loaded, total) => {
        const pct = total ? Math.round((loaded / total) * 100) : 100;
        ui.progress.hidden = loaded >= total;
        ui.progress.setAttribute('aria-valuenow', String(pct));
        ui.progress.querySelector('.bar').style.width = `${pct}%`;
        ui.progress.querySelector('.progress-text').textContent = `正在加载作品 ${loaded} / ${total}`;
      },
      onTourChange: (running) => {
        ui.tour.setAttribute('aria-pressed', String(running));
        ui.tour.querySelector('span').textContent = running ? '停止导览' : '自动导览';
      },
    });
    ui.stage.parentElement.appendChild(movePad(scene, {
      pad: t('touch.pad'), forward: t('touch.forward'), back: t('touch.back'), left: t('touch.left'), right: t('touch.right'),
    }));
  } catch (err) {
    console.warn('3-D view unavailable:', err);
    scene = null;
  }
  return scene;
}

function showPanel(exhibit) {
  scene?.stopTour();
  openPanel(exhibit, { onReact: (kind) => ui.exhibitionReactions.bump(kind) });
}

// ---------------------------------------------------------------- rooms

let overview;
let currentRoom = 0;

function renderRoomSwitch(available) {
  const rooms = [2, 3].filter((r) => available.has(r));
  replace(ui.rooms, rooms.length > 1 || (rooms.length === 1 && currentRoom !== rooms[0])
    ? rooms.map((r) => {
      const btn = h('button', { type: 'button', class: 'room-tab', 'aria-pressed': String(r === currentRoom), text: ROOM_NAMES[r] });
      btn.addEventListener('click', () => { if (r !== currentRoom) loadRoom(r); });
      return btn;
    })
    : h('span', { class: 'room-name', text: KIND_NAMES[kindOfRoom(currentRoom, overview.style)] }));
}

function renderOpening(exhibition, hasExhibits) {
  const enter = h('a', { class: 'btn primary enter', href: api.exhibitionHref(exhibition.id, { enter: true }) }, h('span', { text: '进入展览' }), icon('door'));
  replace(ui.overlay,
    ui.cover ? h('img', { class: 'opening-cover', src: ui.cover, alt: `${exhibition.title}的封面` }) : null,
    h('div', { class: 'opening-text' },
      h('p', { class: 'eyebrow', text: '开幕式' }),
      h('h2', { text: exhibition.title || '展览' }),
      exhibition.subtitle ? h('p', { text: exhibition.subtitle }) : null,
      h('p', { class: 'dates', text: formatRange(exhibition.start_time, exhibition.end_time) }),
      hasExhibits ? h('p', { class: 'hint', text: '开幕式上陈列着本次展览的特别作品。' }) : null,
      enter));
  ui.overlay.hidden = false;
}

async function loadRoom(room) {
  currentRoom = room;
  const kind = currentRoom === ROOM_OF_KIND[pageKind] && currentRoom !== 3 ? pageKind : kindOfRoom(room, overview.style);
  document.body.dataset.room = String(room);
  if (room !== ROOM_OF_KIND[pageKind]) history.replaceState(null, '', `${location.pathname}${location.search}#room=${room}`);
  renderRoomSwitch(availableRooms);
  scene?.stopTour();
  ui.overlay.hidden = true;
  app.setAttribute('aria-busy', 'true');

  let detail;
  try {
    detail = await api.exhibitionDetail(exhibitionId, room);
  } catch (err) {
    say(`${ROOM_NAMES[room] || '展厅'}加载失败：${err.message}`);
    app.setAttribute('aria-busy', 'false');
    return;
  }
  if (room !== currentRoom) return;
  const exhibits = detail.rooms?.find((r) => r.number === room)?.exhibits ?? [];
  document.title = `${detail.title || '展览'} · ${KIND_NAMES[kind]}`;

  catalogue = renderCatalogue(ui.catalogue, exhibits, {
    roomName: KIND_NAMES[kind],
    onOpen: (e) => showPanel(e),
    onReact: (k) => ui.exhibitionReactions.bump(k),
  });
  if (room === 1) renderOpening(detail, exhibits.length > 0);
  ui.help.hidden = !exhibits.length && room !== 1;
  // Narrow screens give the opening ceremony's card the place of the move pad.
  if (touch) ui.help.firstChild.textContent = room === 1 && matchMedia('(max-width: 720px)').matches ? t('touch.helpOpening') : t('touch.help');

  if (ensureScene()) {
    ui.progress.hidden = exhibits.length === 0;
    try {
      await scene.showRoom({ kind, exhibits, exhibition: detail });
    } catch (err) {
      console.warn('room could not be drawn:', err);
      say('三维展厅加载失败，已切换为目录模式');
      setCatalogueMode(true);
    }
  }
  if (catalogueMode) catalogue.loadDetails();
  app.setAttribute('aria-busy', 'false');
  document.body.dataset.ready = 'true';
}

let availableRooms = new Set();

async function start() {
  if (!Number.isSafeInteger(exhibitionId) || exhibitionId <= 0) {
    fatal('链接中缺少展览编号。');
    return;
  }
  replace(app, h('p', { class: 'booting', role: 'status', text: '正在进入展览…' }));
  try {
    overview = await api.exhibitionDetail(exhibitionId, 0, { countVisit: false });
  } catch (err) {
    fatal(err.message, start);
    return;
  }
  buildFrame(overview);
  const firstRoom = ROOM_OF_KIND[pageKind];
  availableRooms = new Set((overview.rooms || []).map((r) => r.number).filter((n) => n === 2 || n === 3));
  if (firstRoom !== 1) availableRooms.add(firstRoom);
  const wanted = Number.parseInt(/room=(\d+)/.exec(location.hash)?.[1] ?? '', 10);
  setCatalogueMode(catalogueMode);
  if (!canDraw) say('此设备无法显示三维展厅，已为您切换到目录模式');
  await loadRoom(firstRoom !== 1 && availableRooms.has(wanted) ? wanted : firstRoom);
}

start();
