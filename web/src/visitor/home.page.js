// Home page: the three preview lists (all, fine works, masters) and, behind "more", one list a
// page at a time with its state and classification filters. The view lives in the address's
// fragment (#/more/fine?state=1&type=2&page=3), so Back, reload and shared links all work.
import * as api from '../shared/api.js';
import { h, replace } from '../shared/dom.js';
import { icon } from '../shared/icons.js';
import { CLASSIFICATIONS } from '../shared/classifications.js';
import { exhibitionCard } from './cards.js';

const LISTS = [
  { key: 'all', filter: 0, title: '全部展览', blurb: '正在展出、已经落幕与即将开幕的全部展览' },
  { key: 'fine', answer: 'fine_works', filter: 1, title: '精品展览', blurb: '策展人精选的精品' },
  { key: 'masters', answer: 'masters', filter: 2, title: '名家展览', blurb: '名家大师的个展与联展' },
];
LISTS[0].answer = 'all';

const STATES = [
  { value: 0, label: '全部' },
  { value: 1, label: '展出中' },
  { value: 2, label: '已结束' },
  { value: 3, label: '即将开幕' },
];

const main = document.getElementById('main');
const nav = document.getElementById('nav');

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
  return h('nav', { class: 'chips', 'aria-label': '按分类筛选' },
    h('ul', {}, chip(0, '全部分类'), CLASSIFICATIONS.map((c) => chip(c.value, c.label))));
}

// A list area that shows loading, an empty note, a failure with a retry, or the cards.
function listArea(label, headingLevel = 3) {
  const box = h('div', { class: 'list-area', 'aria-live': 'polite', 'aria-busy': 'true' });
  const skeleton = () => replace(box, h('ul', { class: 'cards skeleton', 'aria-hidden': 'true' },
    Array.from({ length: 4 }, () => h('li', { class: 'card' }, h('div', { class: 'card-media' }), h('div', { class: 'card-body' })))),
  h('p', { class: 'visually-hidden', text: `正在加载${label}…` }));
  skeleton();
  return {
    box,
    loading() { box.setAttribute('aria-busy', 'true'); skeleton(); },
    show(items, emptyText) {
      box.setAttribute('aria-busy', 'false');
      if (!items.length) replace(box, h('p', { class: 'empty', text: emptyText }));
      else replace(box, h('ul', { class: 'cards' }, items.map((e) => exhibitionCard(e, headingLevel))));
    },
    fail(err, retry) {
      box.setAttribute('aria-busy', 'false');
      replace(box, h('div', { class: 'message error', role: 'alert' },
        h('span', { text: `${label}加载失败：${err.message}` }), ' ',
        h('button', { class: 'btn', type: 'button', onclick: retry, text: '重试' })));
    },
  };
}

let generation = 0;

async function showHome(route) {
  const mine = ++generation;
  document.title = '线上展厅';
  const areas = {};
  const sections = LISTS.map((l) => {
    areas[l.key] = listArea(l.title);
    return h('section', { class: 'list-section', 'aria-labelledby': `h-${l.key}` },
      h('div', { class: 'section-head' },
        h('div', {}, h('h2', { id: `h-${l.key}`, text: l.title }), h('p', { class: 'blurb', text: l.blurb })),
        h('a', { class: 'more-link', href: routeHref({ view: 'more', list: l.key, type: route.type }) },
          h('span', { text: '查看更多' }), h('span', { class: 'visually-hidden', text: l.title }), icon('arrow'))),
      areas[l.key].box);
  });
  replace(main,
    h('section', { class: 'hero' },
      h('h1', { text: '走进展览，如临其境' }),
      h('p', { text: '无需注册，在浏览器里漫步开幕式、展厅与演播厅，细看每一件作品。' }),
      classificationChips(route)),
    sections);

  const load = async () => {
    for (const l of LISTS) areas[l.key].loading();
    try {
      const data = await api.exhibitions(route.type);
      if (mine !== generation) return;
      for (const l of LISTS) areas[l.key].show(data[l.answer] || [], route.type ? '这个分类下还没有展览' : '暂时还没有展览，敬请期待');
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
  document.title = `${list.title} · 线上展厅`;
  // Cards sit right under the page's h1 here, so their titles are h2.
  const area = listArea(list.title, 2);
  const pager = h('nav', { class: 'pager', 'aria-label': '分页' });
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
      h('a', { class: 'back-link', href: routeHref({ type: route.type }) }, icon('back'), h('span', { text: '返回首页' })),
      heading,
      h('div', { class: 'filters' }, h('nav', { 'aria-label': '按展期筛选' }, stateTabs), classificationChips(route)),
      area.box,
      pager));

  const load = async () => {
    area.loading();
    replace(pager);
    try {
      const data = await api.moreExhibitions({ type: route.type, filter: list.filter, state: route.state, page: route.page });
      if (mine !== generation) return;
      const items = data.exhibitions || [];
      area.show(items, route.page > 1 ? '这一页没有更多展览了' : '没有符合条件的展览');
      const full = items.length > 0 && items.length >= (data.page_size || items.length + 1);
      const link = (page, text, enabled, rel) => enabled
        ? h('a', { class: 'btn', rel, href: routeHref({ view: 'more', list: list.key, type: route.type, state: route.state, page }), text })
        : h('span', { class: 'btn', 'aria-disabled': 'true', text });
      replace(pager,
        link(route.page - 1, '上一页', route.page > 1, 'prev'),
        h('span', { class: 'page-no', 'aria-current': 'page', text: `第 ${route.page} 页` }),
        link(route.page + 1, '下一页', full, 'next'));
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
