// Exhibitions: the list (own exhibitions; an administrator's list holds everyone's), the
// create / edit form with the venue switches, the venue editor and the statistics. One page,
// one view per address fragment (#new, #edit/7, #venue/7, #stats/7, #user=3), so the browser's
// back button and reloads keep the place.
import { consoleApi } from '../shared/api.js';
import { h, replace } from '../shared/dom.js';
import { exhibitionState, formatCount, formatDateTime, safeMediaUrl, STATE_LABELS } from '../shared/format.js';
import { renditionUrl } from '../shared/renditions.js';
import { attempt, confirmAction, currentUser, icon, status } from './common.js';
import { exhibitionForm } from './exhibition-form.js';
import { t } from '../shared/i18n.js';

const app = document.getElementById('app');
const heading = document.querySelector('h1');
const PAGE_SIZE = 10;
const listState = { query: '', state: 'all', page: 1 };

export function go(hash) {
  if (location.hash === hash) route();
  else location.hash = hash;
}

async function route() {
  const hash = location.hash.slice(1);
  const [view, arg] = hash.split('/');
  window.scrollTo(0, 0);
  if (document.body.dataset.page === 'create_exhibition' && !hash) return showForm(null);
  if (view === 'new') return showForm(null);
  if (view === 'edit' && arg) return showForm(Number(arg));
  if (view === 'venue' && arg) return (await import('./venue-editor.js')).showVenueEditor(app, heading, Number(arg));
  if (view === 'stats' && arg) return (await import('./statistics.js')).showStatistics(app, heading, Number(arg));
  const user = /^user=(\d+)$/.exec(hash)?.[1];
  return showList(user ? Number(user) : null);
}

async function showForm(id) {
  heading.textContent = id ? t('exhibitions.edit') : t('exhibitions.create');
  await exhibitionForm(app, id, { back: () => go('') , opened: (newId) => go(`#edit/${newId}`) });
}

// ---------------------------------------------------------------- the list

async function loadExhibitions(onlyUser) {
  const me = await currentUser();
  if (onlyUser) return consoleApi.userExhibitions(onlyUser);
  if (me && me.Role === 2) {
    // Administrators see everyone's: one list per user, merged newest first.
    const users = await consoleApi.users();
    const lists = await Promise.all(users.map((u) => consoleApi.userExhibitions(u.ID).then((l) => l.map((e) => ({ ...e, owner: u })))));
    return lists.flat().sort((a, b) => b.ID - a.ID);
  }
  return consoleApi.myExhibitions();
}

async function showList(onlyUser) {
  heading.textContent = onlyUser ? t('exhibitions.ofUser') : t('exhibitions.title');
  replace(app, h('p', { class: 'loading', text: t('console.loading') }));
  const all = await attempt(() => loadExhibitions(onlyUser));
  if (!all) return replace(app, h('p', { class: 'empty', text: t('exhibitions.listFailed') }));
  const showOwner = all.some((e) => e.owner);

  const search = h('input', { type: 'search', id: 'search', placeholder: t('exhibitions.searchHint'), value: listState.query });
  const stateSelect = h('select', { id: 'state-filter' },
    [['all', t('exhibitions.anyState')], ['running', STATE_LABELS.running], ['upcoming', STATE_LABELS.upcoming], ['past', STATE_LABELS.past],
      ['published', t('exhibitions.published')], ['draft', t('exhibitions.draft')]].map(([v, label]) => h('option', { value: v, selected: listState.state === v }, label)));
  const create = h('a', { class: 'button primary', href: '#new' }, icon('plus'), ` ${t('exhibitions.create')}`);
  const tbody = h('tbody');
  const pager = h('nav', { class: 'pager', 'aria-label': t('home.pages') });
  const summary = h('p', { class: 'summary', 'aria-live': 'polite' });
  const headers = [t('exhibitions.colCover'), t('exhibitions.colTitle'), t('exhibitions.colDates'), t('exhibitions.colState'), t('exhibitions.colPublish'), t('exhibitions.colReactions'), ...(showOwner ? [t('exhibitions.colOwner')] : []), t('console.actions')];
  replace(app,
    h('div', { class: 'toolbar' },
      h('div', { class: 'filters' },
        h('label', { for: 'search', class: 'sr-only' }, t('exhibitions.search')), search,
        h('label', { for: 'state-filter', class: 'sr-only' }, t('exhibitions.colState')), stateSelect),
      create),
    h('section', { class: 'panel', 'aria-label': t('exhibitions.list') },
      h('div', { class: 'table-wrap' },
        h('table', { class: 'data exhibitions' },
          h('thead', {}, h('tr', {}, headers.map((t) => h('th', { scope: 'col', text: t })))),
          tbody)),
      summary, pager));

  const render = () => {
    const q = listState.query.trim().toLowerCase();
    const rows = all.filter((e) => {
      if (q && !`${e.Title} ${e.Subtitle}`.toLowerCase().includes(q)) return false;
      const s = listState.state;
      if (s === 'published') return !!e.Published;
      if (s === 'draft') return !e.Published;
      return s === 'all' || exhibitionState({ start_time: e.StartTime, end_time: e.EndTime }) === s;
    });
    const pages = Math.max(1, Math.ceil(rows.length / PAGE_SIZE));
    listState.page = Math.min(listState.page, pages);
    const shown = rows.slice((listState.page - 1) * PAGE_SIZE, listState.page * PAGE_SIZE);
    replace(tbody, shown.length ? shown.map((e) => row(e, showOwner, render))
      : h('tr', {}, h('td', { colspan: headers.length, class: 'empty' },
        all.length ? t('home.noMatch') : t('exhibitions.none'))));
    summary.textContent = rows.length !== all.length ? t('exhibitions.countOf', { n: rows.length, all: all.length }) : t('exhibitions.count', { n: rows.length });
    const pageButton = (n, text, label) => {
      const b = h('button', { type: 'button', class: 'secondary small', 'aria-label': label, disabled: n < 1 || n > pages || undefined }, text);
      if (n === listState.page && text === String(n)) b.setAttribute('aria-current', 'page');
      b.addEventListener('click', () => { listState.page = n; render(); });
      return b;
    };
    replace(pager, pages > 1 ? [
      pageButton(listState.page - 1, '‹', t('home.prev')),
      Array.from({ length: pages }, (_, i) => pageButton(i + 1, String(i + 1), t('home.page', { page: i + 1 }))),
      pageButton(listState.page + 1, '›', t('home.next')),
    ] : []);
  };
  search.addEventListener('input', () => { listState.query = search.value; listState.page = 1; render(); });
  stateSelect.addEventListener('change', () => { listState.state = stateSelect.value; listState.page = 1; render(); });
  render();
}

function row(e, showOwner, rerender) {
  const state = exhibitionState({ start_time: e.StartTime, end_time: e.EndTime });
  const cover = safeMediaUrl(e.Cover);
  const publish = h('button', { type: 'button', class: `small ${e.Published ? 'secondary' : 'primary'}` },
    icon(e.Published ? 'eye-slash' : 'upload'), ` ${e.Published ? t('exhibitions.unpublish') : t('exhibitions.publish')}`);
  publish.setAttribute('aria-label', t(e.Published ? 'exhibitions.unpublishOf' : 'exhibitions.publishOf', { title: e.Title }));
  publish.addEventListener('click', async () => {
    publish.disabled = true;
    const ok = await attempt(() => consoleApi.setSwitch('publish', e.ID, !e.Published));
    publish.disabled = false;
    if (ok === undefined) return;
    e.Published = !e.Published;
    status(t(e.Published ? 'exhibitions.publishedNow' : 'exhibitions.unpublishedNow', { title: e.Title }), 'ok');
    rerender();
  });
  const del = h('button', { type: 'button', class: 'danger small', 'aria-label': t('exhibitions.deleteOf', { title: e.Title }) }, icon('trash'), ` ${t('console.delete')}`);
  del.addEventListener('click', () => deleteExhibition(e));
  const link = (hash, iconName, text) => h('a', { class: 'button secondary small', href: hash, 'aria-label': `${text}《${e.Title}》` }, icon(iconName), ` ${text}`);
  return h('tr', {},
    h('td', { class: 'cover' }, cover ? h('img', { src: renditionUrl(cover, { width: 256 }), alt: '', loading: 'lazy' }) : h('span', { class: 'no-cover' }, icon('image'))),
    h('td', { class: 'title' }, h('a', { href: `#edit/${e.ID}`, class: 'strong', text: e.Title || t('exhibitions.untitled') }),
      e.Subtitle ? h('div', { class: 'muted', text: e.Subtitle }) : null),
    h('td', { class: 'dates' }, h('div', { text: formatDateTime(e.StartTime) }), h('div', { class: 'muted', text: t('exhibitions.until', { time: formatDateTime(e.EndTime) }) })),
    h('td', {}, h('span', { class: `badge state-${state}`, text: STATE_LABELS[state] })),
    h('td', {}, h('span', { class: `badge ${e.Published ? 'published' : 'draft'}`, text: e.Published ? t('exhibitions.published') : t('exhibitions.draft') })),
    h('td', { class: 'counters' },
      // The meaning is in the text, hidden from sight but read aloud; the icon is decoration.
      h('span', { title: t('reaction.like') }, icon('thumbs-up'), h('span', { class: 'visually-hidden', text: t('reaction.like') }), ` ${formatCount(e.Likes)}`),
      h('span', { title: t('reaction.flower') }, icon('seedling'), h('span', { class: 'visually-hidden', text: t('reaction.flower') }), ` ${formatCount(e.Flowers)}`),
      h('span', { title: t('reaction.applause') }, icon('hands-clapping'), h('span', { class: 'visually-hidden', text: t('reaction.applause') }), ` ${formatCount(e.Applauses)}`)),
    showOwner ? h('td', { class: 'muted', text: e.owner?.Email ?? '' }) : null,
    h('td', {}, h('div', { class: 'row-actions' },
      link(`#edit/${e.ID}`, 'pen', t('exhibitions.editShort')), link(`#venue/${e.ID}`, 'cubes', t('exhibitions.venue')), link(`#stats/${e.ID}`, 'chart-line', t('exhibitions.stats')),
      publish, del)));
}

async function deleteExhibition(e) {
  // Count what goes, so the confirmation can name it.
  const rooms = await attempt(() => Promise.all([1, 2, 3].map((r) => consoleApi.room(e.ID, r))));
  if (!rooms) return;
  const exhibits = rooms.flatMap((r) => r.exhibits || []);
  const media = exhibits.reduce((n, x) => n + (x.Url ? 1 : 0) + (x.Audio ? 1 : 0) + (String(x.Details || '').match(/https?:\/\//g) || []).length, 0);
  const ok = await confirmAction({
    title: t('exhibitions.deleteTitle', { title: e.Title }),
    lines: [
      t('exhibitions.deleteWorks', { n: exhibits.length }),
      t('exhibitions.deleteMedia', { n: media }),
      t('exhibitions.deleteVisits'),
      t('exhibitions.deleteFinal'),
    ],
    confirm: t('exhibitions.deleteConfirm'),
  });
  if (!ok) return;
  if (await attempt(() => consoleApi.deleteExhibition(e.ID)) === undefined) return;
  status(t('exhibitions.deleted', { title: e.Title }), 'ok');
  route();
}

window.addEventListener('hashchange', route);
route();
