// An exhibition as a card: cover, state, title, subtitle, dates and its three counters.
// The whole card is one link into the exhibition.
import { exhibitionHref } from '../shared/api.js';
import { h } from '../shared/dom.js';
import { icon } from '../shared/icons.js';
import { exhibitionState, formatCount, formatRange, safeMediaUrl, STATE_LABELS } from '../shared/format.js';

export function counters(e, cls = 'counters') {
  const item = (name, label, value) =>
    h('li', { title: `${label} ${value}` }, icon(name), h('span', { class: 'visually-hidden', text: `${label}：` }), h('span', { text: formatCount(value) }));
  return h('ul', { class: cls },
    item('like', '点赞', e.likes),
    item('flower', '送花', e.flowers),
    item('applause', '鼓掌', e.applauses));
}

// Covers that fail to load, or exhibitions without one, get a painted placeholder in a hue
// of the exhibition's own, so a grid never shows broken images.
function placeholder(e) {
  const el = h('div', { class: 'cover placeholder', 'aria-hidden': 'true' }, h('span', { text: (e.title || '展').slice(0, 1) }));
  el.style.setProperty('--hue', String((Number(e.id) * 47) % 360));
  return el;
}

export function exhibitionCard(e, headingLevel = 3) {
  const state = exhibitionState(e);
  const cover = safeMediaUrl(e.cover);
  let media;
  if (cover) {
    media = h('img', { class: 'cover', src: cover, alt: `${e.title}的封面`, loading: 'lazy', decoding: 'async' });
    media.addEventListener('error', () => media.replaceWith(placeholder(e)), { once: true });
  } else {
    media = placeholder(e);
  }
  const link = h('a', { class: 'card-link', href: exhibitionHref(e.id) },
    h('div', { class: 'card-media' }, media, h('span', { class: `state state-${state}`, text: STATE_LABELS[state] })),
    h('div', { class: 'card-body' },
      h(`h${headingLevel}`, { class: 'card-title', text: e.title || '未命名展览' }),
      e.subtitle ? h('p', { class: 'card-subtitle', text: e.subtitle }) : null,
      h('p', { class: 'card-dates' }, icon('calendar'), h('span', { text: formatRange(e.start_time, e.end_time) })),
      counters(e)));
  return h('li', { class: 'card' }, link);
}
