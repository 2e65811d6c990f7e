// The works view of the statistics page: for a range of days, what visitors did with each work
// (seen, how long, opened, listened, offers), as a sortable table, a plan of each room coloured
// by attention, and a CSV download of the same rows.
import { consoleApi } from '../shared/api.js';
import { h, replace } from '../shared/dom.js';
import { safeMediaUrl } from '../shared/format.js';
import { language, t } from '../shared/i18n.js';
import { layoutRoom } from '../shared/scene/layout.js';
import { attempt } from './common.js';

const SVG = 'http://www.w3.org/2000/svg';
const ROOM_KEYS = { 1: 'works.room.opening', 2: 'works.room.hall', 3: 'works.room.studio' };

// The table's columns: key, heading, the value sorted by, how it is shown.
const COLUMNS = [
  { key: 'position', label: 'works.col.position', value: (w) => w.room_index * 10000 + w.number, show: (w) => `${t(ROOM_KEYS[w.room_index] || 'works.room.other')} · ${w.number}` },
  { key: 'title', label: 'works.col.title', value: (w) => w.title || '', text: true },
  { key: 'views', label: 'works.col.views', value: (w) => w.views },
  { key: 'average_dwell', label: 'works.col.averageDwell', value: (w) => w.average_dwell, show: (w) => seconds(w.average_dwell) },
  { key: 'dwell_seconds', label: 'works.col.dwell', value: (w) => w.dwell_seconds, show: (w) => seconds(w.dwell_seconds) },
  { key: 'panel_opens', label: 'works.col.opens', value: (w) => w.panel_opens },
  { key: 'audio_starts', label: 'works.col.audioStarts', value: (w) => w.audio_starts },
  { key: 'audio_completions', label: 'works.col.audioEnds', value: (w) => w.audio_completions },
  { key: 'media_opens', label: 'works.col.media', value: (w) => w.media_opens },
  { key: 'offers', label: 'works.col.offers', value: (w) => w.offers },
  { key: 'best_offer', label: 'works.col.bestOffer', value: (w) => w.best_offer, show: (w) => (w.offers ? money(w.best_offer) : '—') },
];

const number = (n, digits = 0) => new Intl.NumberFormat(language(), { maximumFractionDigits: digits }).format(n);
const seconds = (n) => t('works.seconds', { n: number(n, 1) });
const money = (n) => new Intl.NumberFormat(language(), { style: 'currency', currency: 'CNY', maximumFractionDigits: 0 }).format(n);

function svg(tag, attrs = {}, ...children) {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  for (const c of children) if (c) el.appendChild(c);
  return el;
}

// Attention of a work: the seconds visitors spent in front of it.
const attention = (w) => w.dwell_seconds;

// From pale to deep as attention grows (0..1).
function heat(level) {
  const l = Math.max(0, Math.min(1, level));
  return `hsl(${Math.round(45 - l * 40)} ${Math.round(70 + l * 20)}% ${Math.round(88 - l * 50)}%)`;
}

function roomKind(room, style) {
  if (room === 1) return 'opening_ceremony';
  if (room === 3) return style === 2 ? 'studio_ancient' : 'studio_modern';
  return 'exhibition_hall';
}

/** One room's plan: the walls from above, each position a disc coloured by attention. */
function roomPlan(room, works, style, most) {
  const layout = layoutRoom(roomKind(room, style), works.map((w) => ({ id: w.exhibit_id, number: w.number })));
  const byId = new Map(works.map((w) => [w.exhibit_id, w]));
  const pad = 1;
  const view = `${-layout.width / 2 - pad} ${-layout.depth / 2 - pad} ${layout.width + 2 * pad} ${layout.depth + 2 * pad}`;
  const name = t(ROOM_KEYS[room] || 'works.room.other');
  const ranked = [...works].sort((a, b) => attention(b) - attention(a));
  const summary = t('works.plan.summary', {
    room: name,
    count: works.length,
    top: ranked[0] && attention(ranked[0]) > 0 ? `${ranked[0].number} ${ranked[0].title || ''}`.trim() : t('works.plan.none'),
  });
  const plan = svg('svg', { viewBox: view, class: 'works-plan', role: 'img', 'aria-label': summary },
    svg('rect', { x: -layout.width / 2, y: -layout.depth / 2, width: layout.width, height: layout.depth, class: 'plan-room' }),
    ...layout.placements.map((p) => {
      const w = byId.get(p.exhibit.id);
      const level = most > 0 ? attention(w) / most : 0;
      const [x, , z] = p.centre;
      const label = t('works.plan.position', { number: w.number, title: w.title || '', seconds: number(w.dwell_seconds), views: number(w.views) });
      return svg('g', { class: 'plan-work' },
        svg('title', {}, document.createTextNode(label)),
        svg('circle', { cx: x + p.normal[0] * 0.7, cy: z + p.normal[1] * 0.7, r: 0.55, fill: heat(level), stroke: '#5b4a3a', 'stroke-width': 0.06 }),
        svg('text', { x: x + p.normal[0] * 0.7, y: z + p.normal[1] * 0.7 + 0.2, 'text-anchor': 'middle', 'font-size': 0.55 }, document.createTextNode(String(w.number))));
    }));
  return h('figure', { class: 'works-room' }, plan, h('figcaption', { text: name }));
}

function legend() {
  const steps = [0, 0.25, 0.5, 0.75, 1];
  return h('p', { class: 'works-legend' },
    h('span', { text: t('works.legend.low') }),
    steps.map((s) => h('span', { class: 'swatch', 'aria-hidden': 'true', dataset: { level: String(s) } })),
    h('span', { text: t('works.legend.high') }));
}

/** The works view inside `section`, for the exhibition `e` (its ID and Style). */
export function showWorks(section, e) {
  const state = { sort: 'dwell_seconds', descending: true, rows: [] };
  const from = h('input', { type: 'date', name: 'from' });
  const to = h('input', { type: 'date', name: 'to' });
  const csv = h('a', { class: 'button secondary', id: 'works-csv', download: '', text: t('works.csv') });
  const form = h('form', { class: 'works-range' },
    h('label', {}, h('span', { text: t('works.from') }), from),
    h('label', {}, h('span', { text: t('works.to') }), to),
    h('button', { type: 'submit', class: 'button', text: t('works.show') }), csv);
  const body = h('div', { class: 'works-body', 'aria-live': 'polite' });
  replace(section, h('h2', { id: 'works-title', text: t('works.title') }), h('p', { class: 'muted', text: t('works.intro') }), form, body);

  async function load() {
    replace(body, h('p', { class: 'loading', text: t('works.loading') }));
    const answer = await attempt(() => consoleApi.works(e.ID, from.value, to.value));
    if (!answer) return replace(body, h('p', { class: 'empty', text: t('works.failed') }));
    state.rows = answer.works || [];
    from.value = answer.from;
    to.value = answer.to;
    csv.href = consoleApi.worksCsvHref(e.ID, answer.from, answer.to);
    render();
  }

  function sortBy(key) {
    state.descending = state.sort === key ? !state.descending : key !== 'title' && key !== 'position';
    state.sort = key;
    render();
    section.querySelector(`th[data-key="${key}"] button`)?.focus();
  }

  function render() {
    if (!state.rows.length) return replace(body, h('p', { class: 'empty', text: t('works.empty') }));
    const col = COLUMNS.find((c) => c.key === state.sort);
    const dir = state.descending ? -1 : 1;
    const rows = [...state.rows].sort((a, b) => {
      const va = col.value(a);
      const vb = col.value(b);
      const c = col.text ? String(va).localeCompare(String(vb), language()) : va - vb;
      return c * dir || a.room_index - b.room_index || a.number - b.number;
    });
    const head = h('tr', {}, COLUMNS.map((c) => h('th', {
      scope: 'col', dataset: { key: c.key },
      'aria-sort': c.key === state.sort ? (state.descending ? 'descending' : 'ascending') : 'none',
    }, h('button', { type: 'button', class: 'sort', onclick: () => sortBy(c.key) },
      t(c.label), h('span', { 'aria-hidden': 'true', class: 'sort-mark', text: c.key === state.sort ? (state.descending ? ' ▼' : ' ▲') : '' })))));
    const table = h('table', { class: 'data works' },
      h('caption', { class: 'sr-only', text: t('works.caption', { from: from.value, to: to.value }) }),
      h('thead', {}, head),
      h('tbody', {}, rows.map((w) => h('tr', { dataset: { exhibitId: String(w.exhibit_id) } }, COLUMNS.map((c) => {
        if (c.key === 'title') {
          const src = safeMediaUrl(w.url);
          return h('td', { class: 'work-title' }, h('div', {},
            src ? h('img', { src, alt: '', loading: 'lazy', width: 48, height: 36 }) : h('span', { class: 'no-thumb', 'aria-hidden': 'true' }),
            h('span', { text: w.title || t('works.untitled') })));
        }
        return h('td', { class: c.key === 'position' ? 'position' : 'num', text: c.show ? c.show(w) : number(c.value(w)) });
      })))));
    const most = Math.max(0, ...state.rows.map(attention));
    const rooms = [...new Set(state.rows.map((w) => w.room_index))].sort((a, b) => a - b);
    replace(body,
      h('div', { class: 'table-wrap' }, table),
      h('h3', { text: t('works.plan.title') }),
      legend(),
      h('div', { class: 'works-rooms' }, rooms.map((r) => roomPlan(r, state.rows.filter((w) => w.room_index === r), e.Style, most))));
    for (const s of body.querySelectorAll('.works-legend .swatch')) s.style.background = heat(Number(s.dataset.level));
  }

  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    load();
  });
  return load();
}
