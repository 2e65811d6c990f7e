// The room as an ordinary catalogue: every exhibit with its picture (alt text: its title),
// title and introduction, its reactions and a way to the full panel with the offer form.
// Fully usable by keyboard and screen reader; shown on request and whenever WebGL is missing.
import * as api from '../../shared/api.js';
import { h, replace } from '../../shared/dom.js';
import { safeMediaUrl } from '../../shared/format.js';
import { reactionButtons } from './reactions.js';
import { zoomButton } from './panel.js';

/**
 * exhibits: the room's entries in position order. onOpen(exhibit, button) opens the panel;
 * onReact(kind) is told after an exhibit's reaction was counted.
 */
export function renderCatalogue(container, exhibits, { roomName, onOpen, onReact }) {
  const items = exhibits.map((e, i) => {
    const intro = h('p', { class: 'intro prose', text: '' });
    const reactSlot = h('div', { class: 'react-slot' });
    const more = h('button', { type: 'button', class: 'btn', text: '详情与出价', 'aria-label': `《${e.title || '展品'}》详情与出价` });
    more.addEventListener('click', () => onOpen(e, more));
    const src = safeMediaUrl(e.url);
    const item = h('li', { class: 'catalogue-item', dataset: { exhibitId: String(e.id) } },
      h('article', { 'aria-labelledby': `cat-${e.id}` },
        h('div', { class: 'catalogue-media' }, src
          ? h('img', { src, alt: e.title || '展品', loading: 'lazy', decoding: 'async' })
          : h('div', { class: 'noimage', text: '暂无图片' })),
        h('div', { class: 'catalogue-text' },
          h('p', { class: 'position', text: `第 ${e.number} 号位` }),
          h('h3', { id: `cat-${e.id}`, text: e.title || '未命名作品' }),
          intro, reactSlot, h('div', { class: 'catalogue-actions' }, more, src ? zoomButton(src, e.title) : null))));
    return { e, intro, reactSlot, item };
  });
  replace(container,
    h('h2', { id: 'catalogue-heading', tabindex: '-1', text: `${roomName} · 展品目录` }),
    exhibits.length
      ? h('ol', { class: 'catalogue-list', 'aria-labelledby': 'catalogue-heading' }, items.map((x) => x.item))
      : h('p', { class: 'empty', text: '这个展厅还没有布置展品。' }));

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
              what: `《${d.title}》`, compact: true, onCounted: (kind) => onReact?.(kind),
              onError: (err) => { x.intro.textContent = err.message; },
            }).element);
          } catch (err) {
            x.intro.textContent = `作品信息加载失败：${err.message}`;
          }
        }
      };
      await Promise.all([worker(), worker(), worker(), worker()]);
    },
  };
}
