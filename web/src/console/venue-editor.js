// The venue editor: for each room the exhibition uses, its numbered positions as a plan; a
// position opens the exhibit form (image, texts, audio guide, media list, size and placement),
// and a live preview draws the room with the visitors' scene code.
import { consoleApi } from '../shared/api.js';
import { h, replace } from '../shared/dom.js';
import { safeMediaUrl } from '../shared/format.js';
import { renditionUrl } from '../shared/renditions.js';
import { attempt, confirmAction, field, icon, status } from './common.js';
import { uploadField } from './upload-field.js';
import { t } from '../shared/i18n.js';

const ROOMS = [
  { index: 1, flag: 'OpeningCeremonyUsed', name: t('scene.room1') },
  { index: 2, flag: 'ExhibitionHallUsed', name: t('scene.room2') },
  { index: 3, flag: 'StudioUsed', name: t('scene.room3') },
];

function sceneKind(roomIndex, style) {
  if (roomIndex === 1) return 'opening_ceremony';
  if (roomIndex === 2) return 'exhibition_hall';
  return Number(style) === 2 ? 'studio_ancient' : 'studio_modern';
}

/** An exhibit as the scene kit takes it (the visitor route's form). */
function sceneExhibit(x) {
  return {
    id: x.ID, number: x.Number, width: x.Width, height: x.Height, offset_x: x.OffsetX, offset_y: x.OffsetY,
    url: safeMediaUrl(x.Url), title: x.Title, stay_time: x.StayTime,
  };
}

export async function showVenueEditor(app, heading, exhibitionId) {
  heading.textContent = t('form.arrange');
  replace(app, h('p', { class: 'loading', text: t('console.loading') }));
  const e = await attempt(() => consoleApi.exhibition(exhibitionId));
  if (!e) return replace(app, h('p', { class: 'empty' }, t('form.cannotOpen'), h('a', { href: '#' }, t('console.backToList'))));
  heading.textContent = t('venue.heading', { title: e.Title });
  const used = ROOMS.filter((r) => e[r.flag]);
  if (!used.length) {
    return replace(app, h('section', { class: 'panel' },
      h('p', {}, t('venue.noRooms')),
      h('a', { class: 'button primary', href: `#edit/${e.ID}` }, icon('toggle-on'), ` ${t('venue.openRooms')}`)));
  }

  const tabs = h('div', { class: 'tabs', role: 'tablist', 'aria-label': t('venue.rooms') });
  const body = h('div', { class: 'room' });
  replace(app,
    h('div', { class: 'toolbar' }, h('a', { class: 'button secondary', href: `#edit/${e.ID}` }, icon('arrow-left'), ` ${t('venue.settings')}`), tabs),
    body);
  let current = null;
  const select = (room) => {
    for (const b of tabs.children) {
      const on = Number(b.dataset.room) === room.index;
      b.setAttribute('aria-selected', String(on));
      b.tabIndex = on ? 0 : -1;
    }
    current?.dispose();
    current = openRoom(body, e, room);
  };
  for (const room of used) {
    const b = h('button', { type: 'button', role: 'tab', dataset: { room: room.index } }, room.name);
    b.addEventListener('click', () => select(room));
    b.addEventListener('keydown', (ev) => {
      if (ev.key !== 'ArrowRight' && ev.key !== 'ArrowLeft') return;
      const list = [...tabs.children];
      const next = list[(list.indexOf(b) + (ev.key === 'ArrowRight' ? 1 : list.length - 1)) % list.length];
      next.focus();
      next.click();
    });
    tabs.appendChild(b);
  }
  select(used.find((r) => r.index === 2) || used[0]);
  window.addEventListener('hashchange', () => current?.dispose(), { once: true });
}

function openRoom(body, e, room) {
  const plan = h('ol', { class: 'plan', 'aria-label': t('venue.positionsOf', { room: room.name }) });
  const formSlot = h('div', { class: 'exhibit-slot' });
  const previewBox = h('div', { class: 'preview', role: 'img', 'aria-label': t('venue.previewOf', { room: room.name }) });
  const info = h('p', { class: 'muted' });
  replace(body,
    h('div', { class: 'room-layout' },
      h('section', { class: 'panel', 'aria-label': t('venue.positions') }, h('h2', {}, t('venue.positionsOf', { room: room.name })), info, plan),
      h('section', { class: 'panel preview-panel', 'aria-label': t('venue.preview') }, h('h2', {}, t('venue.preview')), previewBox)),
    formSlot);

  let exhibits = [];
  let scene = null;
  let disposed = false;
  const kind = sceneKind(room.index, e.Style);
  import('../shared/scene/scene-kit.js').then(({ createScene, webglAvailable }) => {
    if (disposed) return;
    if (!webglAvailable()) {
      previewBox.textContent = t('venue.noPreview');
      return;
    }
    scene = createScene(previewBox, { kind, reducedMotion: true });
    redraw();
  });
  const redraw = (edited) => {
    if (!scene) return;
    const list = exhibits.filter((x) => !edited || x.Number !== edited.Number).concat(edited ? [edited] : []);
    scene.showRoom({
      kind,
      exhibits: list.map(sceneExhibit),
      exhibition: { id: e.ID, title: e.Title, subtitle: e.Subtitle, style: e.Style, cover: safeMediaUrl(e.Cover) },
    }).catch(() => {});
  };

  const load = async (openNumber) => {
    const r = await attempt(() => consoleApi.room(e.ID, room.index));
    if (!r) return;
    exhibits = r.exhibits || [];
    const count = r.number_of_position;
    const numbers = [...new Set([...Array.from({ length: count }, (_, i) => i + 1), ...exhibits.map((x) => x.Number)])].sort((a, b) => a - b);
    info.textContent = count ? t('venue.count', { count, n: exhibits.length }) : t('venue.noPositions');
    replace(plan, numbers.map((n) => {
      const x = exhibits.find((v) => v.Number === n);
      const img = x && safeMediaUrl(x.Url);
      const b = h('button', { type: 'button', class: `slot${x ? ' filled' : ''}`, dataset: { number: n }, 'aria-pressed': 'false',
        'aria-label': x ? t('venue.slotFull', { n, title: x.Title || t('catalogue.untitled') }) : t('venue.slotEmpty', { n }) },
      h('span', { class: 'slot-number', text: String(n) }),
      img ? h('img', { src: renditionUrl(img, { width: 256 }), alt: '' }) : h('span', { class: 'slot-empty' }, icon('plus')),
      h('span', { class: 'slot-title', text: x ? x.Title || t('venue.untitled') : t('venue.empty') }));
      b.addEventListener('click', () => openSlot(n));
      return h('li', {}, b);
    }));
    redraw();
    if (openNumber) openSlot(openNumber);
  };

  const openSlot = (n) => {
    for (const b of plan.querySelectorAll('.slot')) b.setAttribute('aria-pressed', String(Number(b.dataset.number) === n));
    const x = exhibits.find((v) => v.Number === n);
    exhibitForm(formSlot, e, room, n, x, {
      saved: () => load(n),
      removed: () => { replace(formSlot); load(); },
      preview: redraw,
    });
  };

  load();
  return { dispose() { disposed = true; scene?.dispose(); } };
}

const round2 = (v) => Math.round(v * 100) / 100;

function numberInput(value, { step = '0.01', min } = {}) {
  return h('input', { type: 'number', step, min, value: String(value ?? ''), inputmode: 'decimal' });
}

function parseDetails(text) {
  if (!text) return [];
  try {
    const list = JSON.parse(text);
    return Array.isArray(list) ? list.map((d) => ({ media: String(d?.media ?? ''), detail: String(d?.detail ?? '') })) : [];
  } catch {
    return [];
  }
}

function exhibitForm(slot, e, room, number, x, { saved, removed, preview }) {
  const fresh = !x;
  const title = h('input', { maxlength: 256, value: x?.Title ?? '' });
  const intro = h('textarea', { rows: 4 });
  intro.value = x?.Introduction ?? '';
  const authorIntro = h('textarea', { rows: 3 });
  authorIntro.value = x?.AuthorIntroduction ?? '';
  const width = numberInput(x ? x.Width : 1, { min: '0' });
  const height = numberInput(x ? x.Height : 1, { min: '0' });
  const offsetX = numberInput(x ? x.OffsetX : 0);
  const offsetY = numberInput(x ? x.OffsetY : 0);
  const stay = numberInput(x ? x.StayTime : 3, { step: '1', min: '0' });
  let sizeTouched = !!x;
  for (const c of [width, height]) c.addEventListener('input', () => { sizeTouched = true; });

  const image = uploadField({ label: t('venue.picture'), kind: 'image', folder: 'exhibits', value: x?.Url ?? '',
    onUploaded: (url, file) => fitToImage(file),
    onChange: () => livePreview() });
  const audio = uploadField({ label: t('panel.audio'), kind: 'audio', folder: 'audio', value: x?.Audio ?? '' });

  // Width and height follow the picture's aspect ratio: the longer side keeps its length.
  function fitToImage(file) {
    const src = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => {
      URL.revokeObjectURL(src);
      if (!img.naturalWidth || !img.naturalHeight) return;
      const aspect = img.naturalWidth / img.naturalHeight;
      const side = Math.max(Number(width.value) || 0, Number(height.value) || 0) || 1;
      if (!sizeTouched || fresh) {
        width.value = String(round2(aspect >= 1 ? side : side * aspect));
        height.value = String(round2(aspect >= 1 ? side / aspect : side));
      }
      livePreview();
    };
    img.onerror = () => URL.revokeObjectURL(src);
    img.src = src;
  }

  // The media list: each entry an uploaded file and a caption, in the order visitors see them.
  const details = parseDetails(x?.Details).map((d) => ({ ...d }));
  const detailList = h('ol', { class: 'details' });
  const detailSummary = h('summary', {});
  const renderDetails = () => {
    detailSummary.textContent = details.length ? t('venue.detailsN', { n: details.length }) : t('venue.details');
    replace(detailList, details.map((d, i) => {
      const media = uploadField({ label: t('venue.mediaN', { n: i + 1 }), kind: 'media', folder: 'details', value: d.media, onChange: (url) => { d.media = url; } });
      const caption = h('textarea', { rows: 2 });
      caption.value = d.detail;
      caption.addEventListener('input', () => { d.detail = caption.value; });
      const move = (delta, label, iconName) => {
        const b = h('button', { type: 'button', class: 'secondary small', 'aria-label': t('venue.moveMedia', { label, n: i + 1 }), disabled: !details[i + delta] || undefined }, icon(iconName));
        b.addEventListener('click', () => {
          [details[i], details[i + delta]] = [details[i + delta], details[i]];
          renderDetails();
          detailList.children[i + delta]?.querySelector(`button[aria-label^="${label}"]`)?.focus();
        });
        return b;
      };
      const del = h('button', { type: 'button', class: 'danger small', 'aria-label': t('venue.removeMedia', { n: i + 1 }) }, icon('trash'));
      del.addEventListener('click', () => { details.splice(i, 1); renderDetails(); });
      return h('li', { class: 'detail' },
        media.el,
        field(t('venue.captionN', { n: i + 1 }), caption, { wide: true }),
        h('div', { class: 'detail-actions' }, move(-1, t('venue.up'), 'arrow-up'), move(1, t('venue.down'), 'arrow-down'), del));
    }));
  };
  renderDetails();
  const addDetail = h('button', { type: 'button', class: 'secondary' }, icon('plus'), ` ${t('venue.addMedia')}`);
  addDetail.addEventListener('click', () => {
    details.push({ media: '', detail: '' });
    renderDetails();
    detailList.lastElementChild?.querySelector('input[type=file]')?.focus();
  });

  const formMessage = h('p', { class: 'form-message', role: 'alert' });
  const save = h('button', { type: 'submit', class: 'primary' }, icon('floppy-disk'), ` ${fresh ? t('venue.place') : t('venue.save')}`);
  const remove = fresh ? null : h('button', { type: 'button', class: 'danger' }, icon('trash'), ` ${t('venue.remove')}`);

  const values = () => ({
    exhibition_id: e.ID, room_index: room.index, number,
    url: image.value, audio: audio.value, title: title.value.trim(),
    introduction: intro.value, author_introduction: authorIntro.value,
    details: details.some((d) => d.media || d.detail) ? JSON.stringify(details.filter((d) => d.media || d.detail)) : '',
    width: Number(width.value) || 0, height: Number(height.value) || 0,
    offset_x: Number(offsetX.value) || 0, offset_y: Number(offsetY.value) || 0,
    stay_time: Math.round(Number(stay.value) || 0),
  });
  const livePreview = () => {
    const v = values();
    preview({ ID: x?.ID ?? 0, Number: number, Width: v.width, Height: v.height, OffsetX: v.offset_x, OffsetY: v.offset_y, Url: v.url, Title: v.title, StayTime: v.stay_time });
  };
  for (const c of [width, height, offsetX, offsetY, title]) c.addEventListener('input', livePreview);

  const form = h('form', { class: 'panel exhibit-form', novalidate: true, 'aria-labelledby': 'exhibit-title' },
    h('h2', { id: 'exhibit-title' }, fresh ? t('venue.positionNew', { n: number }) : t('stats.position', { n: number })),
    h('div', { class: 'grid' },
      h('div', { class: 'field' }, image.el),
      h('div', { class: 'field' }, audio.el),
      field(t('exhibitions.colTitle'), title, { wide: true }),
      field(t('venue.intro'), intro, { wide: true }),
      field(t('venue.authorIntro'), authorIntro, { wide: true }),
      field(t('venue.width'), width, { hint: t('venue.widthHint') }),
      field(t('venue.height'), height),
      field(t('venue.offsetX'), offsetX),
      field(t('venue.offsetY'), offsetY),
      field(t('venue.stay'), stay)),
    // The media list makes a long form longer: an exhibit that has entries shows it folded,
    // its summary telling how many; a native disclosure, so Enter and Space open it.
    h('details', { class: 'media-list', open: !details.length || undefined },
      detailSummary,
      h('fieldset', {}, h('legend', { class: 'sr-only' }, t('venue.details')), detailList, addDetail)),
    formMessage,
    h('div', { class: 'actions' }, remove, save));

  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    formMessage.textContent = '';
    if ([image, audio].some((u) => u.busy) || detailList.querySelector('progress:not([hidden])')) {
      formMessage.textContent = t('venue.busy');
      return;
    }
    if (!image.value) {
      formMessage.textContent = t('venue.pictureFirst');
      image.input.focus();
      return;
    }
    save.disabled = true;
    const ok = await attempt(() => consoleApi.saveExhibit(values()), (m) => { formMessage.textContent = m; });
    save.disabled = false;
    if (ok === undefined) return;
    status(t('venue.saved', { n: number }), 'ok');
    saved();
  });
  remove?.addEventListener('click', async () => {
    const media = (x.Url ? 1 : 0) + (x.Audio ? 1 : 0) + parseDetails(x.Details).filter((d) => d.media).length;
    const ok = await confirmAction({
      title: t('venue.removeTitle', { n: number, title: x.Title || t('catalogue.untitled') }),
      lines: [t('venue.removeOffers'), t('venue.removeMediaFiles', { n: media })],
      confirm: t('venue.remove'),
    });
    if (!ok) return;
    if (await attempt(() => consoleApi.deleteExhibit(x.ID)) === undefined) return;
    status(t('venue.cleared', { n: number }), 'ok');
    removed();
  });

  replace(slot, form);
  form.scrollIntoView({ block: 'start', behavior: matchMedia('(prefers-reduced-motion: reduce)').matches ? 'auto' : 'smooth' });
  title.focus({ preventScroll: true });
}
