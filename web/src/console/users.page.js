// Users (administrators): the list, adding a publisher or an administrator (the route mails
// the invitation), and deleting with a confirmation.
import { consoleApi } from '../shared/api.js';
import { h, replace } from '../shared/dom.js';
import { formatDateTime } from '../shared/format.js';
import { attempt, confirmAction, currentUser, field, fieldMessage, icon, status } from './common.js';
import { t, translateAnswer } from '../shared/i18n.js';

const app = document.getElementById('app');
const ROLES = { 1: t('users.publisher'), 2: t('users.admin') };

const email = h('input', { type: 'email', required: true, autocomplete: 'off', maxlength: 255, placeholder: 'name@example.com' });
const displayName = h('input', { maxlength: 128, placeholder: t('users.nameHint') });
const role = h('select', {}, h('option', { value: '1' }, ROLES[1]), h('option', { value: '2' }, ROLES[2]));
const addButton = h('button', { type: 'submit', class: 'primary' }, icon('user-plus'), ` ${t('users.addInvite')}`);
const addForm = h('form', { class: 'panel add-user', 'aria-labelledby': 'add-title' },
  h('h2', { id: 'add-title' }, t('users.add')),
  h('div', { class: 'grid' }, field(t('login.email'), email), field(t('settings.name'), displayName), field(t('users.role'), role)),
  h('div', { class: 'actions' }, addButton));
const tbody = h('tbody');
const table = h('table', { class: 'data' },
  h('caption', { class: 'sr-only' }, t('users.list')),
  h('thead', {}, h('tr', {}, [t('users.id'), t('login.email'), t('settings.name'), t('users.role'), t('users.joined'), t('console.actions')].map((label) => h('th', { scope: 'col', text: label })))),
  tbody);
replace(app, addForm, h('section', { class: 'panel', 'aria-label': t('users.list') }, h('div', { class: 'table-wrap' }, table)));

async function load() {
  const [users, me] = await Promise.all([attempt(() => consoleApi.users()), attempt(() => currentUser())]);
  if (!users) return;
  replace(tbody, users.length ? users.map((u) => row(u, me)) : h('tr', {}, h('td', { colspan: 6, class: 'empty', text: t('users.none') })));
}

function row(u, me) {
  const del = h('button', { type: 'button', class: 'danger small', 'aria-label': t('users.deleteOf', { email: u.Email }) }, icon('trash'), ` ${t('console.delete')}`);
  del.addEventListener('click', async () => {
    const self = me && me.ID === u.ID;
    const ok = await confirmAction({
      title: t('users.deleteTitle', { email: u.Email }),
      lines: [
        t('users.deleteNoLogin'),
        t('users.deleteKeeps'),
        ...(self ? [t('users.deleteSelf')] : []),
      ],
    });
    if (!ok) return;
    if (await attempt(() => consoleApi.deleteUser(u.Email)) !== undefined) {
      status(t('users.deleted', { email: u.Email }), 'ok');
      load();
    }
  });
  const exhibitions = h('a', { class: 'button secondary small', href: `/manage/manage_exhibitions?valid=1&index=1#user=${u.ID}` }, icon('photo-film'), ` ${t('answer.menuExhibitions')}`);
  return h('tr', {},
    h('td', { text: String(u.ID) }),
    h('td', { class: 'strong', text: u.Email }),
    h('td', { text: u.DisplayName }),
    h('td', {}, h('span', { class: `badge role-${u.Role}`, text: ROLES[u.Role] ?? t('users.roleN', { n: u.Role }) })),
    h('td', { text: formatDateTime(u.CreatedAt) }),
    h('td', {}, h('div', { class: 'row-actions' }, exhibitions, del)));
}

addForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  fieldMessage(email, '');
  if (!email.reportValidity()) return;
  addButton.disabled = true;
  const answer = await attempt(
    () => consoleApi.addUser({ email: email.value.trim(), role: role.value, displayName: displayName.value.trim() }),
    (m) => fieldMessage(email, m));
  addButton.disabled = false;
  if (answer === undefined) return;
  if (answer && answer.error) {
    status(t('users.already', { email: email.value.trim(), message: translateAnswer(answer.error) }), 'ok');
  } else {
    status(t('users.added', { email: email.value.trim() }), 'ok');
  }
  email.value = '';
  displayName.value = '';
  load();
});

load();
