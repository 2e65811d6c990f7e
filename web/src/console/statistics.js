// Statistics of one exhibition: daily visits as a line chart with the total, the exhibits
// that received offers, and every offer by price.
import { consoleApi } from '../shared/api.js';
import { h, replace } from '../shared/dom.js';
import { formatDate, formatDateTime } from '../shared/format.js';
import { attempt, icon } from './common.js';
import { showWorks } from './works.js';

export async function showStatistics(app, heading, exhibitionId) {
  heading.textContent = '统计';
  replace(app, h('p', { class: 'loading', text: '加载中…' }));
  const loaded = await attempt(() => Promise.all([
    consoleApi.exhibition(exhibitionId), consoleApi.visits(exhibitionId), consoleApi.exhibitsWithOrders(exhibitionId),
  ]));
  if (!loaded) return replace(app, h('p', { class: 'empty' }, '统计无法加载。', h('a', { href: '#' }, '返回列表')));
  const [e, visits, withOrders] = loaded;
  heading.textContent = `统计 ·《${e.Title}》`;
  const exhibits = withOrders.exhibits || [];
  const orderLists = await attempt(() => Promise.all(exhibits.map((x) => consoleApi.orders(x.ID)))) || [];
  const offers = orderLists.flatMap((r, i) => (r.orders || []).map((o) => ({ ...o, exhibit: exhibits[i] })))
    .sort((a, b) => b.Price - a.Price);

  const days = [...(visits.visit_statistics || [])].reverse();
  const canvas = h('canvas', { role: 'img', 'aria-label': `每日访问量折线图，共 ${visits.count} 次访问` });
  const visitTable = h('table', { class: 'data compact' },
    h('caption', {}, '每日访问'),
    h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, '日期'), h('th', { scope: 'col' }, '访问'))),
    h('tbody', {}, days.length ? [...days].reverse().map((d) => h('tr', {}, h('td', { text: formatDate(d.CreatedAt) }), h('td', { text: String(d.Count) })))
      : h('tr', {}, h('td', { colspan: 2, class: 'empty', text: '还没有访问' }))));

  const works = h('section', { class: 'panel works-view', 'aria-labelledby': 'works-title' });
  replace(app,
    h('div', { class: 'toolbar' }, h('a', { class: 'button secondary', href: '#' }, icon('arrow-left'), ' 返回列表')),
    h('div', { class: 'stats-cards' },
      h('div', { class: 'stat' }, h('span', { class: 'stat-value', id: 'visit-total', text: String(visits.count) }), h('span', { class: 'stat-label' }, '总访问')),
      h('div', { class: 'stat' }, h('span', { class: 'stat-value', text: String(offers.length) }), h('span', { class: 'stat-label' }, '出价')),
      h('div', { class: 'stat' }, h('span', { class: 'stat-value', text: offers.length ? `¥${offers[0].Price}` : '—' }), h('span', { class: 'stat-label' }, '最高出价'))),
    h('section', { class: 'panel', 'aria-labelledby': 'visits-title' },
      h('h2', { id: 'visits-title' }, '每日访问'),
      h('div', { class: 'chart-box' }, canvas),
      h('details', {}, h('summary', {}, '以表格查看'), h('div', { class: 'table-wrap' }, visitTable))),
    works,
    h('section', { class: 'panel', 'aria-labelledby': 'exhibits-title' },
      h('h2', { id: 'exhibits-title' }, '收到出价的展品'),
      exhibits.length ? h('ul', { class: 'offer-exhibits' }, exhibits.map((x, i) => {
        const list = orderLists[i]?.orders || [];
        return h('li', {},
          h('span', { class: 'strong', text: x.Title || `展位 ${x.Number}` }),
          h('span', { class: 'muted', text: ` · ${list.length} 次出价，最高 ¥${list[0]?.Price ?? 0}` }));
      })) : h('p', { class: 'empty', text: '还没有展品收到出价' })),
    h('section', { class: 'panel', 'aria-labelledby': 'offers-title' },
      h('h2', { id: 'offers-title' }, '全部出价（按价格）'),
      h('div', { class: 'table-wrap' }, h('table', { class: 'data offers' },
        h('thead', {}, h('tr', {}, ['出价', '展品', '姓名', '电话', '时间'].map((t) => h('th', { scope: 'col', text: t })))),
        h('tbody', {}, offers.length ? offers.map((o) => h('tr', {},
          h('td', { class: 'strong', text: `¥${o.Price}` }),
          h('td', { text: o.exhibit.Title || `展位 ${o.exhibit.Number}` }),
          h('td', { text: o.UserName }),
          h('td', { text: o.Phone }),
          h('td', { text: formatDateTime(o.CreatedAt) })))
          : h('tr', {}, h('td', { colspan: 5, class: 'empty', text: '还没有出价' })))))));

  const worksShown = showWorks(works, e);
  const { Chart, LineController, LineElement, PointElement, LinearScale, CategoryScale, Filler, Tooltip } = await import('chart.js');
  Chart.register(LineController, LineElement, PointElement, LinearScale, CategoryScale, Filler, Tooltip);
  const reduced = matchMedia('(prefers-reduced-motion: reduce)').matches;
  new Chart(canvas, {
    type: 'line',
    data: {
      labels: days.map((d) => formatDate(d.CreatedAt)),
      datasets: [{ label: '访问', data: days.map((d) => d.Count), borderColor: '#2c6cf6', backgroundColor: 'rgba(44,108,246,.12)', fill: true, tension: 0.25, pointRadius: 3 }],
    },
    options: {
      responsive: true, maintainAspectRatio: false, animation: reduced ? false : undefined,
      scales: { y: { beginAtZero: true, ticks: { precision: 0 } } },
      plugins: { tooltip: { intersect: false } },
    },
  });
  canvas.dataset.drawn = '1';
  await worksShown;
}
