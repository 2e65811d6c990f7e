// The exhibit panel: a modal dialog with the work's picture, texts, media list, audio guide,
// reactions and the offer form. Opened from the 3-D room or from the catalogue; focus returns
// to where it came from when it closes.
import * as api from '../../shared/api.js';
import { h, replace } from '../../shared/dom.js';
import { icon } from '../../shared/icons.js';
import { safeMediaUrl } from '../../shared/format.js';
import { mediaElement } from './media.js';
import { reactionButtons } from './reactions.js';
import { offerForm } from './offer.js';
import { noteEngagement } from '../engagement.js';

let dialog;
let body;
let opener = null;
let current = 0;

function ensureDialog() {
  if (dialog) return;
  body = h('div', { class: 'panel-body' });
  const close = h('button', { type: 'button', class: 'panel-close', 'aria-label': '关闭' }, icon('close'));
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

function textSection(title, text) {
  if (!text) return null;
  return h('section', { class: 'panel-section' }, h('h3', { text: title }), h('p', { class: 'prose', text }));
}

/**
 * exhibit: the room's entry ({ id, title, url }); options.onReact(kind) is told after each
 * counted reaction, options.onClose when the panel closes.
 */
export async function openPanel(exhibit, { onReact, onClose } = {}) {
  ensureDialog();
  opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  if (current !== exhibit.id) noteEngagement(exhibit.id, 'open');
  current = exhibit.id;
  const picture = safeMediaUrl(exhibit.url);
  replace(body,
    h('div', { class: 'panel-media' }, picture ? h('img', { src: picture, alt: exhibit.title || '展品' }) : h('div', { class: 'panel-noimage', text: exhibit.title })),
    h('div', { class: 'panel-text' },
      h('h2', { id: 'panel-title', text: exhibit.title || '展品' }),
      h('p', { class: 'panel-loading', role: 'status', text: '正在加载作品信息…' })));
  if (!dialog.open) dialog.showModal();
  if (onClose) dialog.addEventListener('panelclose', onClose, { once: true });

  const text = body.querySelector('.panel-text');
  let detail;
  try {
    detail = await api.exhibitDetail(exhibit.id);
  } catch (err) {
    if (current !== exhibit.id) return;
    replace(text, h('h2', { id: 'panel-title', text: exhibit.title || '展品' }),
      h('div', { class: 'message error', role: 'alert' }, h('span', { text: err.message }), ' ',
        h('button', { type: 'button', class: 'btn', text: '重试', onclick: () => openPanel(exhibit, { onReact }) })));
    return;
  }
  if (current !== exhibit.id) return;

  const reactions = reactionButtons(detail, (kind) => api.reactToExhibit(detail.id, kind), {
    what: `《${detail.title}》`,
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
    h('h2', { id: 'panel-title', text: detail.title || exhibit.title || '展品' }),
    reactions.element, status,
    audio ? h('section', { class: 'panel-section audio-guide' }, h('h3', {}, icon('audio'), ' 语音导览'),
      h('audio', { src: audio, controls: true, preload: 'none', 'aria-label': `《${detail.title}》语音导览` })) : null,
    textSection('作品介绍', detail.introduction),
    textSection('关于作者', detail.author_introduction),
    media.length ? h('section', { class: 'panel-section' }, h('h3', { text: '更多资料' }), h('div', { class: 'media-list' }, media)) : null,
    !detail.introduction && !detail.author_introduction && !media.length ? h('p', { class: 'hint', text: '这件作品暂无文字介绍。' }) : null,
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
