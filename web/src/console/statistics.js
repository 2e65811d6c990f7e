// Statistics of one exhibition: daily visits as a line chart with the total, the exhibits
// that received offers, and every offer by price.
import { consoleApi } from '../shared/api.js';
import { h, replace } from '../shared/dom.js';
import { formatDate, formatDateTime } from '../shared/format.js';
import { attempt, icon } from './common.js';
import { locale, t } from '../shared/i18n.js';
import { showWorks } from './works.js';

export async function showStatistics(app, heading, exhibitionId) {
  heading.textContent = t('exhibitions.stats');
  replace(app, h('p', { class: 'loading', text: t('console.loading') }));
  const loaded = await attempt(() => Promise.all([
    consoleApi.exhibition(exhibitionId), consoleApi.visits(exhibitionId), consoleApi.exhibitsWithOrders(exhibitionId),
  ]));
  if (!loaded) return replace(app, h('p', { class: 'empty' }, t('stats.failed'), h('a', { href: '#' }, t('console.backToList'))));
  const [e, visits, withOrders] = loaded;
  heading.textContent = t('stats.heading', { title: e.Title });
  const exhibits = withOrders.exhibits || [];
  const orderLists = await attempt(() => Promise.all(exhibits.map((x) => consoleApi.orders(x.ID)))) || [];
  const offers = orderLists.flatMap((r, i) => (r.orders || []).map((o) => ({ ...o, exhibit: exhibits[i] })))
    .sort((a, b) => b.Price - a.Price);

  const days = [...(visits.visit_statistics || [])].reverse();
  const canvas = h('canvas', { role: 'img', 'aria-label': t('stats.chart', { n: visits.count }) });
  const visitTable = h('table', { class: 'data compact' },
    h('caption', {}, t('stats.daily')),
    h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, t('stats.date')), h('th', { scope: 'col' }, t('stats.visits')))),
    h('tbody', {}, days.length ? [...days].reverse().map((d) => h('tr', {}, h('td', { text: formatDate(d.CreatedAt) }), h('td', { text: String(d.Count) })))
      : h('tr', {}, h('td', { colspan: 2, class: 'empty', text: t('stats.noVisits') }))));

  const works = h('section', { class: 'panel works-view', 'aria-labelledby': 'works-title' });
  replace(app,
    h('div', { class: 'toolbar' }, h('a', { class: 'button secondary', href: '#' }, icon('arrow-left'), ` ${t('console.backToList')}`)),
    h('div', { class: 'stats-cards' },
      h('div', { class: 'stat' }, h('span', { class: 'stat-value', id: 'visit-total', text: String(visits.count) }), h('span', { class: 'stat-label' }, t('stats.total'))),
      h('div', { class: 'stat' }, h('span', { class: 'stat-value', text: String(offers.length) }), h('span', { class: 'stat-label' }, t('stats.offers'))),
      h('div', { class: 'stat' }, h('span', { class: 'stat-value', text: offers.length ? `¥${offers[0].Price}` : '—' }), h('span', { class: 'stat-label' }, t('stats.top')))),
    h('section', { class: 'panel', 'aria-labelledby': 'visits-title' },
      h('h2', { id: 'visits-title' }, t('stats.daily')),
      h('div', { class: 'chart-box' }, canvas),
      h('details', {}, h('summary', {}, t('stats.asTable')), h('div', { class: 'table-wrap' }, visitTable))),
    works,
    h('section', { class: 'panel', 'aria-labelledby': 'exhibits-title' },
      h('h2', { id: 'exhibits-title' }, t('stats.withOffers')),
      exhibits.length ? h('ul', { class: 'offer-exhibits' }, exhibits.map((x, i) => {
        const list = orderLists[i]?.orders || [];
        return h('li', {},
          h('span', { class: 'strong', text: x.Title || t('stats.position', { n: x.Number }) }),
          h('span', { class: 'muted', text: t('stats.offerLine', { n: list.length, top: list[0]?.Price ?? 0 }) }));
      })) : h('p', { class: 'empty', text: t('stats.noWorkOffers') })),
    h('section', { class: 'panel', 'aria-labelledby': 'offers-title' },
      h('h2', { id: 'offers-title' }, t('stats.allOffers')),
      h('div', { class: 'table-wrap' }, h('table', { class: 'data offers' },
        h('thead', {}, h('tr', {}, [t('stats.offer'), t('common.work'), t('stats.name'), t('offer.phone'), t('stats.time')].map((label) => h('th', { scope: 'col', text: label })))),
        h('tbody', {}, offers.length ? offers.map((o) => h('tr', {},
          h('td', { class: 'strong', text: `¥${o.Price}` }),
          h('td', { text: o.exhibit.Title || t('stats.position', { n: o.exhibit.Number }) }),
          h('td', { text: o.UserName }),
          h('td', { text: o.Phone }),
          h('td', { text: formatDateTime(o.CreatedAt) })))
          : h('tr', {}, h('td', { colspan: 5, class: 'empty', text: t('stats.noOffers') })))))));

  const worksShown = showWorks(works, e);
  const { Chart, LineController, LineElement, PointElement, LinearScale, CategoryScale, Filler, Tooltip } = await import('chart.js');
  Chart.register(LineController, LineElement, PointElement, LinearScale, CategoryScale, Filler, Tooltip);
  const reduced = matchMedia('(prefers-reduced-motion: reduce)').matches;
  new Chart(canvas, {
    type: 'line',
    data: {
      labels: days.map((d) => formatDate(d.CreatedAt)),
      datasets: [{ label: t('stats.visits'), data: days.map((d) => d.Count), borderColor: '#2c6cf6', backgroundColor: 'rgba(44,108,246,.12)', fill: true, tension: 0.25, pointRadius: 3 }],
    },
    options: {
      locale: locale(), responsive: true, maintainAspectRatio: false, animation: reduced ? false : undefined,
      scales: { y: { beginAtZero: true, ticks: { precision: 0 } } },
      plugins: { tooltip: { intersect: false } },
    },
  });
  canvas.dataset.drawn = '1';
  await worksShown;
}
