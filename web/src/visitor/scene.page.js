// A scene page: one room of an exhibition in 3-D, with the exhibition's header and reactions,
// a switcher among its rooms, the guided tour, the exhibit panel, and the same room as an
// accessible catalogue (shown on request, and always when WebGL is missing).
//
// &work=<exhibit id> in the address opens the scene at that work, with its panel open; Back
// closes the panel and stays in the room. ?embed=1 shows the scene with minimal chrome for
// another site's frame.
import * as api from '../shared/api.js';
import { coverUrl, corsMode } from '../shared/renditions.js';
import { h, replace } from '../shared/dom.js';
import { icon } from '../shared/icons.js';
import { formatRange, safeMediaUrl } from '../shared/format.js';
import { applyPage, language, languageSwitch, t } from '../shared/i18n.js';
import { webglAvailable } from '../shared/scene/support.js';
import { movePad } from '../shared/scene/touch.js';
import { reactionButtons } from './exhibit/reactions.js';
import { openPanel, closePanel } from './exhibit/panel.js';
import { renderCatalogue } from './exhibit/catalogue.js';
import { shareButton } from './share.js';
import { startEngagement } from './engagement.js';
import { createRemoteScene } from './scene-host.js';

const ROOM_OF_KIND = { opening_ceremony: 1, exhibition_hall: 2, studio_modern: 3, studio_ancient: 3 };
const ROOM_NAMES = { 1: t('scene.room1'), 2: t('scene.room2'), 3: t('scene.room3') };
const KIND_NAMES = { opening_ceremony: t('scene.room1'), exhibition_hall: t('scene.room2'), studio_modern: t('scene.studioModern'), studio_ancient: t('scene.studioAncient') };

const app = document.getElementById('app');
const pageKind = document.body.dataset.scene in ROOM_OF_KIND ? document.body.dataset.scene : 'exhibition_hall';
const params = new URLSearchParams(location.search);
const exhibitionId = Number.parseInt(params.get('id') ?? '', 10);
// The work the link names, if any; read once, since the address changes as panels open.
const linkedWork = Number.parseInt(params.get('work') ?? '', 10);
const embedded = params.get('embed') === '1';

// What the page shows now and what it has learnt, in one place.
const state = {
  canDraw: false, // the room can be drawn: known once start() has made the WebGL context
  asked: false, // start() has made (or failed to make) that context
  scene: null, // the scene kit's scene, once made
  catalogueMode: true, // the catalogue shows instead of the scene
  catalogue: null, // the catalogue of the room shown
  overview: null, // the exhibition's answer without a room's exhibits
  availableRooms: new Set(), // the rooms past the opening ceremony that the switcher offers
  currentRoom: 0,
  roomExhibits: [], // the exhibits of the room shown
  linkedOpened: false, // the work the link names has been opened
  contextPending: false, // the worker has not yet said whether it made its WebGL context
  contextKnown: null, // settles once it has (and the page has shown the stage or the catalogue)
  noticeTimer: 0,
};

// The exhibition's answers were asked for by the page's first script (scene-early.page.js) as
// soon as it arrived, so that they are on their way while this script's chunks arrive, the page
// makes its WebGL context and the scene kit compiles. Each is used once; without them (that
// script failed) the page asks itself.
const early = {};
const handed = window.venueSceneEarly?.id === exhibitionId ? window.venueSceneEarly : null;
if (handed) {
  early.overview = api.exhibitionDetail(exhibitionId, 0, { countVisit: false, sent: handed.overview });
  if (handed.detail) {
    early.room = handed.room;
    early.detail = api.exhibitionDetail(exhibitionId, handed.room, { sent: handed.detail });
  }
  for (const answer of [early.overview, early.detail]) answer?.catch(() => {});
}
function takeEarly(what, room) {
  const answer = what === 'detail' ? (early.room === room ? early.detail : null) : early.overview;
  delete early[what];
  return answer ?? null;
}

applyPage();
// The written help line is in the language the page handler chose; where the visitor chose
// another earlier (kept by the browser), applyPage has just put its words in that one.
const writtenHelp = document.getElementById('scene-help');
if (writtenHelp && writtenHelp.lang !== language()) writtenHelp.lang = language();
document.body.classList.toggle('embed', embedded);
const reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
const touch = window.matchMedia('(pointer: coarse)').matches;
// Until start() has learnt whether the room can be drawn, the scene kit is on its way
// regardless (a browser without WebGL fetches it for nothing): the page's first script asked
// for it, and this import joins that download.
// Where a worker draws (scene-host.js), the kit is the worker's alone.
const kitLoading = handed?.remote ? null : import('../shared/scene/scene-kit.js');
kitLoading?.catch(() => {});

// Entering keeps a frame's minimal chrome.
function enterHref() {
  const href = api.exhibitionHref(exhibitionId, { enter: true });
  return embedded ? `${href}&embed=1` : href;
}

const meter = startEngagement();

function kindOfRoom(room, style) {
  if (room === 1) return 'opening_ceremony';
  if (room === 3) return style === 2 ? 'studio_ancient' : style === 1 ? 'studio_modern' : pageKind.startsWith('studio') ? pageKind : 'studio_modern';
  return 'exhibition_hall';
}

function fatal(message, retry) {
  replace(app, h('main', { class: 'fatal' },
    h('h1', { text: t('scene.cannotEnter') }),
    h('p', { class: 'message error', role: 'alert', text: message }),
    h('p', {}, retry ? h('button', { type: 'button', class: 'btn primary', text: t('common.retry'), onclick: retry }) : null, ' ',
      h('a', { class: 'btn', href: '/', text: t('common.home') }))));
}

// ---------------------------------------------------------------- page frame

// The help line comes in the page's HTML, in every wording (keys, touch, touch in the opening
// ceremony on a narrow screen), and the style sheet shows the one for this device, so it paints
// with the page's first content. It stays in the page, out of the flow, and is hidden once the
// stage (with its own) or the catalogue shows: an element taken out of the page would no longer
// count as painted.
function hideWrittenHelp() {
  const written = document.getElementById('scene-help');
  if (!written) return;
  written.hidden = true;
  // One help line on the page from then on, the stage's.
  written.classList.remove('help-note');
}

const ui = {};

function buildFrame(exhibition) {
  const cover = safeMediaUrl(exhibition.cover);
  ui.exhibitionReactions = reactionButtons(exhibition, (kind) => api.reactToExhibition(exhibition.id, kind), {
    what: t('scene.thisExhibition'), compact: true, onError: (err) => say(err.message),
  });
  ui.rooms = h('div', { class: 'room-switch', role: 'group', 'aria-label': t('scene.roomSwitch') });
  ui.tour = h('button', { type: 'button', class: 'tool', 'aria-pressed': 'false' }, icon('tour'), h('span', { text: t('scene.tour') }));
  ui.view = h('button', { type: 'button', class: 'tool', 'aria-pressed': 'false' }, icon('list'), h('span', { text: t('scene.catalogueMode') }));
  ui.stage = h('div', { id: 'stage', class: 'stage' });
  ui.progress = h('div', { class: 'progress', role: 'progressbar', 'aria-label': t('scene.loadProgress'), 'aria-valuemin': '0', 'aria-valuemax': '100', hidden: true },
    h('div', { class: 'bar' }), h('span', { class: 'progress-text' }));
  ui.focusNote = h('p', { class: 'focus-note', 'aria-live': 'polite' });
  ui.help = h('p', { class: 'help-note' },
    h('span', { text: touch ? t('touch.help') : t('scene.help') }));
  document.body.classList.toggle('touch', touch);
  ui.overlay = h('div', { class: 'opening-card', hidden: true });
  ui.catalogue = h('section', { id: 'catalogue', class: 'catalogue', 'aria-label': t('scene.catalogue'), hidden: true });
  ui.notice = h('div', { class: 'notice', role: 'status', 'aria-live': 'polite' });
  meter?.watchCatalogue(ui.catalogue);

  ui.share = shareButton(() => ({ url: api.shareUrl(exhibitionId), title: exhibition.title || t('scene.exhibition') }), say,
    { label: t('share.exhibition') });
  // The way out of a frame opens the view as it is now (room, open work), without the frame's chrome.
  const fullHref = () => {
    const url = new URL(location.href);
    url.searchParams.delete('embed');
    return url.href;
  };
  const openFull = embedded
    ? h('a', { class: 'open-full', href: fullHref(), target: '_blank', rel: 'noopener' }, h('span', { text: t('scene.openFull') }), icon('external'))
    : null;
  openFull?.addEventListener('click', () => { openFull.href = fullHref(); });
  replace(app,
    h('header', { class: 'scene-header' },
      embedded ? null : h('a', { class: 'back', href: '/', 'aria-label': t('common.home') }, icon('back')),
      h('div', { class: 'title-block' },
        h('h1', { text: exhibition.title || t('scene.exhibition') }),
        h('p', { class: 'meta' },
          exhibition.subtitle ? h('span', { class: 'subtitle', text: exhibition.subtitle }) : null,
          h('span', { class: 'dates', text: formatRange(exhibition.start_time, exhibition.end_time) }))),
      ui.exhibitionReactions.element,
      h('div', { class: 'header-tools' }, ui.share, embedded
        ? openFull
        : languageSwitch())),
    h('nav', { class: 'toolbar', 'aria-label': t('scene.tools') }, ui.rooms, h('div', { class: 'tools' }, ui.tour, ui.view)),
    h('main', { class: 'scene-main' },
      h('div', { class: 'stage-wrap' }, ui.stage, ui.progress, ui.focusNote, ui.help, ui.overlay),
      ui.catalogue),
    ui.notice);
  ui.cover = cover;

  ui.view.addEventListener('click', () => setCatalogueMode(!state.catalogueMode, { focus: true }));
  ui.tour.addEventListener('click', () => {
    if (!state.scene) return;
    if (ui.tour.getAttribute('aria-pressed') === 'true') state.scene.stopTour();
    else state.scene.startTour();
  });
  document.querySelector('.skip-link')?.addEventListener('click', (ev) => {
    ev.preventDefault();
    setCatalogueMode(true, { focus: true });
  });
}

function say(text) {
  ui.notice.textContent = text;
  ui.notice.classList.toggle('show', !!text);
  clearTimeout(state.noticeTimer);
  state.noticeTimer = setTimeout(() => ui.notice.classList.remove('show'), 4000);
}

// ---------------------------------------------------------------- 3-D and catalogue

function setCatalogueMode(on, { focus = false } = {}) {
  state.catalogueMode = on || !state.canDraw;
  ui.catalogue.hidden = !state.catalogueMode;
  ui.stage.parentElement.hidden = state.catalogueMode || state.contextPending;
  // The written help line stays until the stage or the catalogue shows.
  if (!state.contextPending) hideWrittenHelp();
  ui.view.setAttribute('aria-pressed', String(state.catalogueMode));
  replace(ui.view, icon(state.catalogueMode ? 'cube' : 'list'), h('span', { text: state.catalogueMode ? t('scene.sceneMode') : t('scene.catalogueMode') }));
  ui.view.disabled = !state.canDraw;
  document.body.classList.toggle('catalogue-mode', state.catalogueMode);
  if (state.catalogueMode) {
    state.scene?.stopTour();
    state.catalogue?.loadDetails();
    if (focus) ui.catalogue.querySelector('#catalogue-heading')?.focus();
  } else if (focus) {
    state.scene?.canvas?.focus();
  }
}

// The scene is drawn in a worker where the page's first script could start one (scene-host.js),
// else on this page's thread; a worker that cannot draw leaves it to this thread.
async function makeScene(options) {
  const remote = handed?.remote;
  if (remote) {
    handed.remote = null;
    const scene = await createRemoteScene(remote, ui.stage, options);
    if (scene) return scene;
    state.canDraw = webglAvailable();
    if (!state.canDraw) {
      setCatalogueMode(true);
      say(t('scene.noWebgl'));
      return null;
    }
  }
  const kit = await (kitLoading ?? import('../shared/scene/scene-kit.js'));
  return kit.createScene(ui.stage, options);
}

let making = null;
async function ensureScene() {
  if (state.scene || !state.canDraw) return state.scene;
  making ??= makeScene(sceneOptions()).then((scene) => {
    if (scene) {
      ui.stage.parentElement.appendChild(movePad(scene, {
        pad: t('touch.pad'), forward: t('touch.forward'), back: t('touch.back'), left: t('touch.left'), right: t('touch.right'),
      }));
      meter?.watchScene(scene);
    }
    return scene;
  }, (err) => {
    console.warn('3-D view unavailable:', err);
    return null;
  });
  state.scene = await making;
  return state.scene;
}

function sceneOptions() {
  return {
      kind: pageKind,
      reducedMotion,
      onSelect: (exhibit) => {
        if (exhibit && exhibit.enter) location.href = enterHref();
        else if (exhibit) showPanel(exhibit);
      },
      onFocus: (exhibit) => {
        ui.focusNote.textContent = exhibit ? t(touch ? 'touch.focusNote' : 'scene.focusNote', { title: exhibit.title || t('common.work') }) : '';
      },
      onProgress: (loaded, total) => {
        const pct = total ? Math.round((loaded / total) * 100) : 100;
        ui.progress.hidden = loaded >= total;
        ui.progress.setAttribute('aria-valuenow', String(pct));
        ui.progress.querySelector('.bar').style.width = `${pct}%`;
        ui.progress.querySelector('.progress-text').textContent = t('scene.loading', { loaded, total });
      },
      onTourChange: (running) => {
        ui.tour.setAttribute('aria-pressed', String(running));
        ui.tour.querySelector('span').textContent = running ? t('scene.stopTour') : t('scene.tour');
      },
  };
}

// An open panel is a step in the history, its address the work's link: Back closes it and the
// visitor stays in the room.
function showPanel(exhibit, { push = true } = {}) {
  state.scene?.stopTour();
  if (push && history.state?.work !== exhibit.id) {
    const url = new URL(location.href);
    url.searchParams.set('work', String(exhibit.id));
    history.pushState({ work: exhibit.id, room: state.currentRoom }, '', url.href);
  }
  // The panel is modal, so what sharing did is said inside it.
  const note = h('span', { class: 'share-note', role: 'status' });
  const share = shareButton(() => ({ url: api.shareUrl(exhibitionId, exhibit.id), title: exhibit.title || t('common.work') }),
    (text) => { note.textContent = text; }, { label: t('share.work'), className: 'btn share' });
  openPanel(exhibit, {
    onReact: (kind) => ui.exhibitionReactions.bump(kind),
    onClose: () => { if (history.state?.work === exhibit.id) history.back(); },
    share: h('div', { class: 'share-row' }, share, note),
  });
}

window.addEventListener('popstate', (ev) => {
  const work = ev.state?.work;
  const entry = work && state.roomExhibits.find((e) => e.id === work);
  if (entry) showPanel(entry, { push: false });
  else closePanel();
});

// Opens the work a link names: its room (past the opening ceremony when it hangs elsewhere),
// then the walk (or, under reduced motion, the cut) to face it and its panel; in the
// catalogue it is scrolled to and focused. A work that is gone leaves the room open with a note.
function roomOfWork(id) {
  return (state.overview.rooms || []).find((r) => (r.exhibits || []).some((e) => e.id === id))?.number;
}

function openLinkedWork() {
  const entry = state.roomExhibits.find((e) => e.id === linkedWork);
  // The page's own entry loses the work, so Back from the panel lands in the room.
  const base = new URL(location.href);
  base.searchParams.delete('work');
  history.replaceState(null, '', base.href);
  if (!entry) {
    say(t('scene.workGone'));
    return;
  }
  const open = () => showPanel(entry);
  if (state.catalogueMode || !state.scene) {
    const item = ui.catalogue.querySelector(`[data-exhibit-id="${entry.id}"]`);
    item?.scrollIntoView({ block: 'center', behavior: reducedMotion ? 'auto' : 'smooth' });
    item?.querySelector('button.open')?.focus();
    open();
  } else if (!state.scene.focusExhibit(entry.id, open)) {
    open();
  }
}

// ---------------------------------------------------------------- rooms

function renderRoomSwitch(available) {
  const rooms = [2, 3].filter((r) => available.has(r));
  replace(ui.rooms, rooms.length > 1 || (rooms.length === 1 && state.currentRoom !== rooms[0])
    ? rooms.map((r) => {
      const btn = h('button', { type: 'button', class: 'room-tab', 'aria-pressed': String(r === state.currentRoom), text: ROOM_NAMES[r] });
      btn.addEventListener('click', () => { if (r !== state.currentRoom) loadRoom(r); });
      return btn;
    })
    : h('span', { class: 'room-name', text: KIND_NAMES[kindOfRoom(state.currentRoom, state.overview.style)] }));
}

function renderOpening(exhibition, hasExhibits) {
  const enter = h('a', { class: 'btn primary enter', href: enterHref() }, h('span', { text: t('scene.enter') }), icon('door'));
  replace(ui.overlay,
    // The very address and CORS mode the scene's cover texture is fetched with: one download.
    ui.cover ? h('img', { class: 'opening-cover', crossorigin: corsMode(ui.cover), src: coverUrl(ui.cover), alt: t('common.coverOf', { title: exhibition.title }) }) : null,
    h('div', { class: 'opening-text' },
      h('p', { class: 'eyebrow', text: t('scene.room1') }),
      h('h2', { text: exhibition.title || t('scene.exhibition') }),
      exhibition.subtitle ? h('p', { text: exhibition.subtitle }) : null,
      h('p', { class: 'dates', text: formatRange(exhibition.start_time, exhibition.end_time) }),
      hasExhibits ? h('p', { class: 'hint', text: t('scene.openingHint') }) : null,
      enter));
  ui.overlay.hidden = false;
}

async function loadRoom(room) {
  state.currentRoom = room;
  const kind = state.currentRoom === ROOM_OF_KIND[pageKind] && state.currentRoom !== 3 ? pageKind : kindOfRoom(room, state.overview.style);
  document.body.dataset.room = String(room);
  if (room !== ROOM_OF_KIND[pageKind]) history.replaceState(history.state, '', `${location.pathname}${location.search}#room=${room}`);
  renderRoomSwitch(state.availableRooms);
  state.scene?.stopTour();
  ui.overlay.hidden = true;
  app.setAttribute('aria-busy', 'true');

  let detail;
  try {
    detail = await (takeEarly('detail', room) ?? api.exhibitionDetail(exhibitionId, room));
  } catch (err) {
    say(t('scene.roomFailed', { room: ROOM_NAMES[room] || t('scene.room2'), message: err.message }));
    app.setAttribute('aria-busy', 'false');
    return;
  }
  if (room !== state.currentRoom) return;
  const exhibits = detail.rooms?.find((r) => r.number === room)?.exhibits ?? [];
  state.roomExhibits = exhibits;
  document.title = `${detail.title || t('scene.exhibition')} · ${KIND_NAMES[kind]}`;

  state.catalogue = renderCatalogue(ui.catalogue, exhibits, {
    roomName: KIND_NAMES[kind],
    onOpen: (e) => showPanel(e),
    onReact: (k) => ui.exhibitionReactions.bump(k),
  });
  if (room === 1) renderOpening(detail, exhibits.length > 0);
  ui.help.hidden = !exhibits.length && room !== 1;
  // Narrow screens give the opening ceremony's card the place of the move pad.
  if (touch) {
    const words = room === 1 && matchMedia('(max-width: 720px)').matches ? t('touch.helpOpening') : t('touch.help');
    if (ui.help.firstChild.textContent !== words) ui.help.firstChild.textContent = words;
  }

  await state.contextKnown;
  const drawable = await ensureScene();
  if (room !== state.currentRoom) return;
  if (drawable) {
    ui.progress.hidden = exhibits.length === 0;
    try {
      await state.scene.showRoom({ kind, exhibits, exhibition: detail });
    } catch (err) {
      console.warn('room could not be drawn:', err);
      say(t('scene.drawFailed'));
      setCatalogueMode(true);
    }
  }
  if (state.catalogueMode) state.catalogue.loadDetails();
  app.setAttribute('aria-busy', 'false');
  if (linkedWork > 0 && !state.linkedOpened) {
    state.linkedOpened = true;
    openLinkedWork();
  }
  document.body.dataset.ready = 'true';
}

async function start() {
  if (!Number.isSafeInteger(exhibitionId) || exhibitionId <= 0) {
    fatal(t('scene.noId'));
    return;
  }
  replace(app, h('p', { class: 'booting', role: 'status', text: t('scene.entering') }));
  if (!state.asked) {
    // The WebGL context is made once the exhibition's requests are out: where WebGL runs in
    // software, making it holds the page for a while, better spent waiting for the answers.
    // Usually the page's first script has made it already, and this takes it.
    state.asked = true;
    await new Promise((resolve) => setTimeout(resolve, 0));
    // A worker draws the room where the first script started one: this thread makes no context
    // (the worker tells later whether it can draw; if not, this thread tries).
    state.canDraw = handed?.remote ? true : webglAvailable();
    state.catalogueMode = !state.canDraw;
  }
  try {
    state.overview = await (takeEarly('overview') ?? api.exhibitionDetail(exhibitionId, 0, { countVisit: false }));
  } catch (err) {
    fatal(err.message, start);
    return;
  }
  const firstRoom = ROOM_OF_KIND[pageKind];
  const workRoom = linkedWork > 0 ? roomOfWork(linkedWork) : undefined;
  if (firstRoom === 1 && workRoom && workRoom !== 1) {
    // The linked work hangs past the opening ceremony: go straight in.
    const url = new URL(location.href);
    url.searchParams.set('enter', '1');
    url.hash = `room=${workRoom}`;
    location.replace(url.href);
    return;
  }
  const remote = handed?.remote;
  if (remote && state.canDraw) {
    // Neither the stage nor the catalogue shows until the worker has said whether it could make
    // its context, so that a browser whose worker cannot draw never shows the stage first; the
    // rest of the frame and the room's answer go on meanwhile. The worker makes its context
    // once the page has painted; a page that is not shown never paints.
    state.contextPending = true;
    if (document.hidden) remote.worker.postMessage({ type: 'warm' });
    state.contextKnown = remote.context.then((ok) => {
      state.contextPending = false;
      state.canDraw = ok || webglAvailable();
      setCatalogueMode(state.catalogueMode || !state.canDraw);
      if (!state.canDraw) say(t('scene.noWebgl'));
    });
  }
  buildFrame(state.overview);
  state.availableRooms = new Set((state.overview.rooms || []).map((r) => r.number).filter((n) => n === 2 || n === 3));
  if (firstRoom !== 1) state.availableRooms.add(firstRoom);
  const wanted = workRoom ?? Number.parseInt(/room=(\d+)/.exec(location.hash)?.[1] ?? '', 10);
  setCatalogueMode(state.catalogueMode);
  if (!state.canDraw) say(t('scene.noWebgl'));
  await loadRoom(firstRoom !== 1 && state.availableRooms.has(wanted) ? wanted : firstRoom);
}

start();
