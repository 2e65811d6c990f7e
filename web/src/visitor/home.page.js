// Home page: the three preview lists (all, fine works, masters) and, behind "more", one list a
// page at a time with its state and classification filters. The view lives in the address's
// fragment (#/more/fine?state=1&type=2&page=3), so Back, reload and shared links all work.
import * as api from '../shared/api.js';
import { h, replace } from '../shared/dom.js';
import { icon } from '../shared/icons.js';
import { CLASSIFICATIONS } from '../shared/classifications.js';
import { applyPage, languageSwitch, t } from '../shared/i18n.js';
import { exhibitionCard } from './cards.js';

const LISTS = [
  { key: 'all', filter: 0, title: t('home.all'), blurb: t('home.allBlurb') },
  { key: 'fine', answer: 'fine_works', filter: 1, title: t('home.fine'), blurb: t('home.fineBlurb') },
  { key: 'masters', answer: 'masters', filter: 2, title: t('home.masters'), blurb: t('home.mastersBlurb') },
];
LISTS[0].answer = 'all';

const STATES = [
  { value: 0, label: t('home.stateAny') },
  { value: 1, label: t('state.running') },
  { value: 2, label: t('state.past') },
  { value: 3, label: t('state.upcoming') },
];

const main = document.getElementById('main');
const nav = document.getElementById('nav');
applyPage();
document.querySelector('.site-header')?.append(languageSwitch());

function readRoute() {
  const raw = location.hash.replace(/^#/, '');
  const [path, q = ''] = raw.split('?');
  const params = new URLSearchParams(q);
  const int = (k, d = 0) => {
    const v = Number.parseInt(params.get(k) ?? '', 10);
    return Number.isFinite(v) ? v : d;
  };
  const m = /^\/more\/(all|fine|masters)$/.exec(path);
  return {
    view: m ? 'more' : 'home',
    list: LISTS.find((l) => l.key === (m ? m[1] : 'all')),
    type: Math.max(0, int('type')),
    state: Math.min(3, Math.max(0, int('state'))),
    page: Math.max(1, int('page', 1)),
  };
}

function routeHref({ view = 'home', list = 'all', type = 0, state = 0, page = 1 }) {
  const q = new URLSearchParams();
  if (type) q.set('type', type);
  if (view === 'more') {
    if (state) q.set('state', state);
    if (page > 1) q.set('page', page);
  }
  const s = q.toString();
  return view === 'more' ? `#/more/${list}${s ? `?${s}` : ''}` : s ? `#/?${s}` : '#/';
}

function renderNav(route) {
  replace(nav, h('ul', {},
    LISTS.map((l) => {
      const current = route.view === 'more' && route.list.key === l.key;
      return h('li', {}, h('a', { href: routeHref({ view: 'more', list: l.key, type: route.type }), 'aria-current': current ? 'page' : null, text: l.title }));
    })));
}

function classificationChips(route) {
  const chip = (value, label) => {
    const active = route.type === value;
    return h('li', {}, h('a', {
      class: `chip${active ? ' active' : ''}`,
      href: routeHref({ ...route, list: route.list.key, type: value, page: 1 }),
      'aria-current': active ? 'true' : null,
      text: label,
    }));
  };
  return h('nav', { class: 'chips', 'aria-label': t('home.byClass') },
    h('ul', {}, chip(0, t('home.allClasses')), CLASSIFICATIONS.map((c) => chip(c.value, c.label))));
}

// How many cards a list held when last shown (per list and filter), so that its
// skeleton takes the same room and nothing below moves when the cards come; one row before that.
const SKELETON_KEY = 'venue.cards';
function rememberedCount(key) {
  try {
    const n = JSON.parse(localStorage.getItem(SKELETON_KEY) || '{}')[key];
    return Number.isInteger(n) && n >= 0 ? n : null;
  } catch {
    return null;
  }
}
function rememberCount(key, n) {
  try {
    let all = JSON.parse(localStorage.getItem(SKELETON_KEY) || '{}');
    // A handful of lists and filters is all a visitor goes through; start over past that.
    if (Object.keys(all).length > 50) all = {};
    all[key] = n;
    localStorage.setItem(SKELETON_KEY, JSON.stringify(all));
  } catch { /* storage off: the skeleton stays one row */ }
}
// Cards across one row of the grid: columns of at least 250 px with 1.1rem gaps. Every list is
// as wide as the page's main column, so it is measured once per window width: each measure
// right after the page changed is a layout of the whole page.
let row = { innerWidth: 0, cards: 1 };
function cardsPerRow() {
  if (row.innerWidth !== window.innerWidth) {
    const cs = getComputedStyle(main);
    const width = main.clientWidth - parseFloat(cs.paddingLeft || 0) - parseFloat(cs.paddingRight || 0) || window.innerWidth;
    row = { innerWidth: window.innerWidth, cards: Math.max(1, Math.floor((width + 17.6) / (250 + 17.6))) };
  }
  return row.cards;
}

// A list area that shows loading, an empty note, a failure with a retry, or the cards.
// key names the list and its filter; eager: the list is the first on the page, whose first
// row of covers is asked for at once; headingLevel: the cards' title level under the list's heading.
function listArea(label, key, { eager = false, headingLevel = 3 } = {}) {
  const box = h('div', { class: 'list-area', 'aria-live': 'polite', 'aria-busy': 'true' });
  const skeleton = () => {
    const count = rememberedCount(key) ?? cardsPerRow();
    replace(box, count
      ? h('ul', { class: 'cards skeleton', 'aria-hidden': 'true' },
        Array.from({ length: count }, () => h('li', { class: 'card' }, h('div', { class: 'card-media' }), h('div', { class: 'card-body' }))))
      : h('p', { class: 'empty skeleton-empty', 'aria-hidden': 'true', text: '\u00a0' }),
    h('p', { class: 'visually-hidden', text: t('home.loading', { label }) }));
  };
  skeleton();
  return {
    box,
    loading() { box.setAttribute('aria-busy', 'true'); skeleton(); },
    show(items, emptyText) {
      box.setAttribute('aria-busy', 'false');
      rememberCount(key, items.length);
      const firstRow = eager ? cardsPerRow() : 0;
      if (!items.length) replace(box, h('p', { class: 'empty', text: emptyText }));
      else replace(box, h('ul', { class: 'cards' }, items.map((e, i) => exhibitionCard(e, { eager: i < firstRow, first: eager && i === 0, headingLevel }))));
    },
    fail(err, retry) {
      box.setAttribute('aria-busy', 'false');
      replace(box, h('div', { class: 'message error', role: 'alert' },
        h('span', { text: t('home.failed', { label, message: err.message }) }), ' ',
        h('button', { class: 'btn', type: 'button', onclick: retry, text: t('common.retry') })));
    },
  };
}

let generation = 0;

async function showHome(route) {
  const mine = ++generation;
  document.title = t('site.name');
  const areas = {};
  const sections = LISTS.map((l, i) => {
    areas[l.key] = listArea(l.title, `home/${l.key}/${route.type}`, { eager: i === 0 });
    return h('section', { class: 'list-section', 'aria-labelledby': `h-${l.key}` },
      h('div', { class: 'section-head' },
        h('div', {}, h('h2', { id: `h-${l.key}`, text: l.title }), h('p', { class: 'blurb', text: l.blurb })),
        h('a', { class: 'more-link', href: routeHref({ view: 'more', list: l.key, type: route.type }) },
          h('span', { text: t('home.more') }), h('span', { class: 'visually-hidden', text: l.title }), icon('arrow'))),
      areas[l.key].box);
  });
  replace(main,
    h('section', { class: 'hero' },
      h('h1', { text: t('home.heroTitle') }),
      h('p', { text: t('home.heroText') }),
      classificationChips(route)),
    sections);

  const load = async () => {
    for (const l of LISTS) areas[l.key].loading();
    try {
      const data = await api.exhibitions(route.type);
      for (const l of LISTS) {
        if (mine !== generation) return;
        areas[l.key].show(data[l.answer] || [], route.type ? t('home.emptyClass') : t('home.empty'));
        // One list a task, the first (the page's largest picture) at once: the browser paints
        // and answers input between them rather than after all of them.
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
    } catch (err) {
      if (mine !== generation) return;
      for (const l of LISTS) areas[l.key].fail(err, load);
    }
  };
  await load();
}

async function showMore(route) {
  const mine = ++generation;
  const { list } = route;
  document.title = `${list.title} · ${t('site.name')}`;
  // Cards sit right under the page's h1 here, so their titles are h2.
  const area = listArea(list.title, `more/${list.key}/${route.type}/${route.state}/${route.page}`, { eager: true, headingLevel: 2 });
  const pager = h('nav', { class: 'pager', 'aria-label': t('home.pages') });
  const stateTabs = h('ul', { class: 'segmented', role: 'list' },
    STATES.map((s) => h('li', {}, h('a', {
      class: route.state === s.value ? 'active' : '',
      'aria-current': route.state === s.value ? 'true' : null,
      href: routeHref({ view: 'more', list: list.key, type: route.type, state: s.value }),
      text: s.label,
    }))));
  const heading = h('h1', { id: 'more-heading', tabindex: '-1', text: list.title });
  replace(main,
    h('section', { class: 'more', 'aria-labelledby': 'more-heading' },
      h('a', { class: 'back-link', href: routeHref({ type: route.type }) }, icon('back'), h('span', { text: t('common.home') })),
      heading,
      h('div', { class: 'filters' }, h('nav', { 'aria-label': t('home.byState') }, stateTabs), classificationChips(route)),
      area.box,
      pager));

  const load = async () => {
    area.loading();
    replace(pager);
    try {
      const data = await api.moreExhibitions({ type: route.type, filter: list.filter, state: route.state, page: route.page });
      if (mine !== generation) return;
      const items = data.exhibitions || [];
      area.show(items, route.page > 1 ? t('home.pageEmpty') : t('home.noMatch'));
      const full = items.length > 0 && items.length >= (data.page_size || items.length + 1);
      const link = (page, text, enabled, rel) => enabled
        ? h('a', { class: 'btn', rel, href: routeHref({ view: 'more', list: list.key, type: route.type, state: route.state, page }), text })
        : h('span', { class: 'btn', 'aria-disabled': 'true', text });
      replace(pager,
        link(route.page - 1, t('home.prev'), route.page > 1, 'prev'),
        h('span', { class: 'page-no', 'aria-current': 'page', text: t('home.page', { page: route.page }) }),
        link(route.page + 1, t('home.next'), full, 'next'));
    } catch (err) {
      if (mine !== generation) return;
      area.fail(err, load);
    }
  };
  await load();
  return heading;
}

let firstRender = true;
async function render() {
  const route = readRoute();
  // Which address the shown view belongs to; tests and assistive tools can tell a stale view.
  main.dataset.route = location.hash;
  renderNav(route);
  if (route.view === 'more') {
    const heading = await showMore(route);
    if (!firstRender) heading.focus();
  } else {
    await showHome(route);
    if (!firstRender) main.focus();
  }
  firstRender = false;
}

window.addEventListener('hashchange', () => {
  window.scrollTo(0, 0);
  render();
});
render();
