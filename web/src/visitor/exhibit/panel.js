// The exhibit panel: a modal dialog with the work's picture, texts, media list, audio guide,
// reactions and the offer form. Opened from the 3-D room or from the catalogue; focus returns
// to where it came from when it closes.
import * as api from '../../shared/api.js';
import { h, replace } from '../../shared/dom.js';
import { icon } from '../../shared/icons.js';
import { safeMediaUrl } from '../../shared/format.js';
import { t } from '../../shared/i18n.js';
import { mediaElement } from './media.js';
import { reactionButtons } from './reactions.js';
import { offerForm } from './offer.js';
import { openZoom } from '../zoom/viewer.js';
import { noteEngagement } from '../engagement.js';
import { renditionUrl, srcsetFor } from '../../shared/renditions.js';

// The picture is shown at most about 520 CSS pixels wide beside the texts, the screen's width on
// a phone: a rendition of that size is asked for, not the original.
const PICTURE_WIDTHS = [512, 1024, 2048];
const PICTURE_SIZES = '(max-width: 720px) 100vw, 520px';

let dialog;
let body;
let opener = null;
let current = 0;

function ensureDialog() {
  if (dialog) return;
  body = h('div', { class: 'panel-body' });
  const close = h('button', { type: 'button', class: 'panel-close', 'aria-label': t('common.close') }, icon('close'));
  dialog = h('dialog', { class: 'panel', 'aria-labelledby': 'panel-title' }, close, body);
  close.addEventListener('click', () => dialog.close());
  // A click on the backdrop (outside the box) closes too.
  dialog.addEventListener('click', (ev) => { if (ev.target === dialog) dialog.close(); });
  dialog.addEventListener('close', () => {
    for (const m of dialog.querySelectorAll('audio, video')) m.pause();
    current = 0;
    if (opener && opener.isConnected) opener.focus();
    opener = null;
    dialog.dispatchEvent(new CustomEvent('panelclose'));
  });
  document.body.appendChild(dialog);
}

/** The button that opens the work full screen in the zoom viewer. */
export function zoomButton(url, title) {
  const b = h('button', { type: 'button', class: 'btn zoom-open' },
    icon('zoom'), h('span', { text: t('zoom.open') }), title ? h('span', { class: 'visually-hidden', text: t('zoom.openWhat', { title }) }) : null);
  b.addEventListener('click', () => openZoom({ url, title }));
  return b;
}

function textSection(title, text) {
  if (!text) return null;
  return h('section', { class: 'panel-section' }, h('h3', { text: title }), h('p', { class: 'prose', text }));
}

/**
 * exhibit: the room's entry ({ id, title, url }); options.onReact(kind) is told after each
 * counted reaction, options.onClose when the panel closes; options.share is the work's share
 * control, shown under its title.
 */
export async function openPanel(exhibit, { onReact, onClose, share } = {}) {
  ensureDialog();
  opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  if (current !== exhibit.id) noteEngagement(exhibit.id, 'open');
  current = exhibit.id;
  const picture = safeMediaUrl(exhibit.url);
  const srcset = picture ? srcsetFor(picture, PICTURE_WIDTHS) : null;
  replace(body,
    h('div', { class: 'panel-media' }, h('div', { class: 'panel-figure' },
      picture
        ? h('img', { src: renditionUrl(picture, { width: 1024 }), srcset, sizes: srcset ? PICTURE_SIZES : null, alt: exhibit.title || t('common.work') })
        : h('div', { class: 'panel-noimage', text: exhibit.title }),
      picture ? zoomButton(picture, exhibit.title) : null)),
    h('div', { class: 'panel-text' },
      h('h2', { id: 'panel-title', text: exhibit.title || t('common.work') }), share,
      h('p', { class: 'panel-loading', role: 'status', text: t('panel.loading') })));
  if (!dialog.open) dialog.showModal();
  if (onClose) dialog.addEventListener('panelclose', onClose, { once: true });

  const text = body.querySelector('.panel-text');
  let detail;
  try {
    detail = await api.exhibitDetail(exhibit.id);
  } catch (err) {
    if (current !== exhibit.id) return;
    replace(text, h('h2', { id: 'panel-title', text: exhibit.title || t('common.work') }), share,
      h('div', { class: 'message error', role: 'alert' }, h('span', { text: err.message }), ' ',
        h('button', { type: 'button', class: 'btn', text: t('common.retry'), onclick: () => openPanel(exhibit, { onReact, share }) })));
    return;
  }
  if (current !== exhibit.id) return;

  const reactions = reactionButtons(detail, (kind) => api.reactToExhibit(detail.id, kind), {
    what: t('common.quoted', { title: detail.title }),
    onCounted: (kind) => onReact?.(kind),
    onError: (err) => { status.textContent = err.message; },
  });
  const status = h('p', { class: 'form-status error', role: 'status' });
  const audio = safeMediaUrl(detail.audio);
  const media = (detail.details || []).map((d) => {
    const el = mediaElement(d.media, d.detail);
    if (!el && !d.detail) return null;
    return h('figure', { class: 'media-item' }, el, d.detail ? h('figcaption', { text: d.detail }) : null);
  }).filter(Boolean);

  replace(text,
    h('h2', { id: 'panel-title', text: detail.title || exhibit.title || t('common.work') }), share,
    reactions.element, status,
    audio ? h('section', { class: 'panel-section audio-guide' }, h('h3', {}, icon('audio'), ` ${t('panel.audio')}`),
      h('audio', { src: audio, controls: true, preload: 'none', 'aria-label': t('panel.audioOf', { title: detail.title }) })) : null,
    textSection(t('panel.introduction'), detail.introduction),
    textSection(t('panel.author'), detail.author_introduction),
    media.length ? h('section', { class: 'panel-section' }, h('h3', { text: t('panel.more') }), h('div', { class: 'media-list' }, media)) : null,
    !detail.introduction && !detail.author_introduction && !media.length ? h('p', { class: 'hint', text: t('panel.noText') }) : null,
    offerForm(detail));
  watchEngagement(exhibit.id, text);
}

// The guide's first start and its end, and the first use of each media item, count once per opening.
function watchEngagement(id, text) {
  const once = (el, type, kind) => el.addEventListener(type, () => noteEngagement(id, kind), { once: true });
  const guide = text.querySelector('.audio-guide audio');
  if (guide) {
    once(guide, 'play', 'audio_start');
    once(guide, 'ended', 'audio_end');
  }
  for (const item of text.querySelectorAll('.media-item')) {
    const el = item.firstElementChild;
    if (el?.matches('audio, video')) once(el, 'play', 'media');
    else if (el) once(el, 'click', 'media');
  }
}

export function closePanel() {
  if (dialog?.open) dialog.close();
}
