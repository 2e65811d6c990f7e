// An exhibition as a card: cover, state, title, subtitle, dates and its three counters.
// The whole card is one link into the exhibition.
import { exhibitionHref } from '../shared/api.js';
import { h } from '../shared/dom.js';
import { icon } from '../shared/icons.js';
import { t } from '../shared/i18n.js';
import { exhibitionState, formatCount, formatRange, safeMediaUrl, STATE_LABELS } from '../shared/format.js';
import { renditionUrl, srcsetFor } from '../shared/renditions.js';

// How wide a card's cover is drawn: the whole column on a phone, about a half or a quarter of
// the page on wider screens (the grid's columns are at least 250 px).
const CARD_SIZES = '(max-width: 560px) calc(100vw - 2rem), (max-width: 1100px) 50vw, 360px';

export function counters(e, cls = 'counters') {
  const item = (name, label, value) =>
    h('li', { title: `${label} ${value}` }, icon(name), h('span', { class: 'visually-hidden', text: t('common.labelColon', { label }) }), h('span', { text: formatCount(value) }));
  return h('ul', { class: cls },
    item('like', t('reaction.like'), e.likes),
    item('flower', t('reaction.flower'), e.flowers),
    item('applause', t('reaction.applause'), e.applauses));
}

// Covers that fail to load, or exhibitions without one, get a painted placeholder in a hue
// of the exhibition's own, so a grid never shows broken images.
function placeholder(e) {
  const el = h('div', { class: 'cover placeholder', 'aria-hidden': 'true' }, h('span', { text: (e.title || t('card.initial')).slice(0, 1) }));
  el.style.setProperty('--hue', String((Number(e.id) * 47) % 360));
  return el;
}

/**
 * opts.eager: the card is in the first row on screen, so its cover is not left to load lazily;
 * opts.first: the first of them, the page's largest picture, asked for before the others;
 * opts.headingLevel: the card title's heading level under the list's own heading.
 * Covers on the venue's bucket come at the width they are drawn, never at full size.
 */
export function exhibitionCard(e, { eager = false, first = false, headingLevel = 3 } = {}) {
  const state = exhibitionState(e);
  const cover = safeMediaUrl(e.cover);
  let media;
  if (cover) {
    const srcset = srcsetFor(cover);
    media = h('img', {
      class: 'cover', alt: t('common.coverOf', { title: e.title }), loading: eager ? null : 'lazy', fetchpriority: first ? 'high' : null,
      decoding: 'async', srcset, sizes: srcset ? CARD_SIZES : null, src: srcset ? renditionUrl(cover, { width: 512 }) : cover,
    });
    media.addEventListener('error', () => media.replaceWith(placeholder(e)), { once: true });
  } else {
    media = placeholder(e);
  }
  const link = h('a', { class: 'card-link', href: exhibitionHref(e.id) },
    h('div', { class: 'card-media' }, media, h('span', { class: `state state-${state}`, text: STATE_LABELS[state] })),
    h('div', { class: 'card-body' },
      h(`h${headingLevel}`, { class: 'card-title', text: e.title || t('card.untitled') }),
      e.subtitle ? h('p', { class: 'card-subtitle', text: e.subtitle }) : null,
      h('p', { class: 'card-dates' }, icon('calendar'), h('span', { text: formatRange(e.start_time, e.end_time) })),
      counters(e)));
  return h('li', { class: 'card' }, link);
}
