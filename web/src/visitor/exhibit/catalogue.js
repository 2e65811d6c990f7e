// The room as an ordinary catalogue: every exhibit with its picture (alt text: its title),
// title and introduction, its reactions and a way to the full panel with the offer form.
// Fully usable by keyboard and screen reader; shown on request and whenever WebGL is missing.
import * as api from '../../shared/api.js';
import { h, replace } from '../../shared/dom.js';
import { safeMediaUrl } from '../../shared/format.js';
import { t } from '../../shared/i18n.js';
import { reactionButtons } from './reactions.js';
import { renditionUrl, srcsetFor } from '../../shared/renditions.js';

// A catalogue entry's picture fills its column: the page's width on a phone, about 320-460 px
// on wider screens.
const CATALOGUE_SIZES = '(max-width: 700px) calc(100vw - 2rem), 460px';

function picture(src, alt) {
  const srcset = srcsetFor(src);
  return h('img', {
    alt, loading: 'lazy', decoding: 'async', srcset, sizes: srcset ? CATALOGUE_SIZES : null,
    src: srcset ? renditionUrl(src, { width: 512 }) : src,
  });
}
import { zoomButton } from './panel.js';

/**
 * exhibits: the room's entries in position order. onOpen(exhibit, button) opens the panel;
 * onReact(kind) is told after an exhibit's reaction was counted.
 */
export function renderCatalogue(container, exhibits, { roomName, onOpen, onReact }) {
  const items = exhibits.map((e) => {
    const intro = h('p', { class: 'intro prose', text: '' });
    const reactSlot = h('div', { class: 'react-slot' });
    const more = h('button', { type: 'button', class: 'btn open', text: t('catalogue.open'), 'aria-label': t('catalogue.openOf', { title: e.title || t('common.work') }) });
    more.addEventListener('click', () => onOpen(e, more));
    const src = safeMediaUrl(e.url);
    const item = h('li', { class: 'catalogue-item', dataset: { exhibitId: String(e.id) } },
      h('article', { 'aria-labelledby': `cat-${e.id}` },
        h('div', { class: 'catalogue-media' }, src
          ? picture(src, e.title || t('common.work'))
          : h('div', { class: 'noimage', text: t('catalogue.noImage') })),
        h('div', { class: 'catalogue-text' },
          h('p', { class: 'position', text: t('catalogue.position', { number: e.number }) }),
          h('h3', { id: `cat-${e.id}`, text: e.title || t('catalogue.untitled') }),
          intro, reactSlot, h('div', { class: 'catalogue-actions' }, more, src ? zoomButton(src, e.title) : null))));
    return { e, intro, reactSlot, item };
  });
  replace(container,
    h('h2', { id: 'catalogue-heading', tabindex: '-1', text: t('catalogue.heading', { room: roomName }) }),
    exhibits.length
      ? h('ol', { class: 'catalogue-list', 'aria-labelledby': 'catalogue-heading' }, items.map((x) => x.item))
      : h('p', { class: 'empty', text: t('catalogue.empty') }));

  let loaded = false;
  return {
    /** Fetches texts and counters, a few at a time, the first time the catalogue is shown. */
    async loadDetails() {
      if (loaded) return;
      loaded = true;
      const queue = [...items];
      const worker = async () => {
        for (let x = queue.shift(); x; x = queue.shift()) {
          try {
            const d = await api.exhibitDetail(x.e.id);
            x.intro.textContent = d.introduction || '';
            replace(x.reactSlot, reactionButtons(d, (kind) => api.reactToExhibit(d.id, kind), {
              what: t('common.quoted', { title: d.title }), compact: true, onCounted: (kind) => onReact?.(kind),
              onError: (err) => { x.intro.textContent = err.message; },
            }).element);
          } catch (err) {
            x.intro.textContent = t('catalogue.failed', { message: err.message });
          }
        }
      };
      await Promise.all([worker(), worker(), worker(), worker()]);
    },
  };
}
