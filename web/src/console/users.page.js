// Users (administrators): the list, adding a publisher or an administrator (the route mails
// the invitation), and deleting with a confirmation.
import { consoleApi } from '../shared/api.js';
import { h, replace } from '../shared/dom.js';
import { formatDateTime } from '../shared/format.js';
import { attempt, confirmAction, currentUser, field, fieldMessage, icon, status } from './common.js';

const app = document.getElementById('app');
const ROLES = { 1: '发布者', 2: '管理员' };

const email = h('input', { type: 'email', required: true, autocomplete: 'off', maxlength: 255, placeholder: 'name@example.com' });
const displayName = h('input', { maxlength: 128, placeholder: '留空则自动生成' });
const role = h('select', {}, h('option', { value: '1' }, '发布者'), h('option', { value: '2' }, '管理员'));
const addButton = h('button', { type: 'submit', class: 'primary' }, icon('user-plus'), ' 添加并发送邀请');
const addForm = h('form', { class: 'panel add-user', 'aria-labelledby': 'add-title' },
  h('h2', { id: 'add-title' }, '添加用户'),
  h('div', { class: 'grid' }, field('邮箱', email), field('显示名称', displayName), field('角色', role)),
  h('div', { class: 'actions' }, addButton));
const tbody = h('tbody');
const table = h('table', { class: 'data' },
  h('caption', { class: 'sr-only' }, '用户列表'),
  h('thead', {}, h('tr', {}, ['编号', '邮箱', '显示名称', '角色', '加入时间', '操作'].map((t) => h('th', { scope: 'col', text: t })))),
  tbody);
replace(app, addForm, h('section', { class: 'panel', 'aria-label': '用户列表' }, h('div', { class: 'table-wrap' }, table)));

async function load() {
  const [users, me] = await Promise.all([attempt(() => consoleApi.users()), attempt(() => currentUser())]);
  if (!users) return;
  replace(tbody, users.length ? users.map((u) => row(u, me)) : h('tr', {}, h('td', { colspan: 6, class: 'empty', text: '还没有用户' })));
}

function row(u, me) {
  const del = h('button', { type: 'button', class: 'danger small', 'aria-label': `删除用户 ${u.Email}` }, icon('trash'), ' 删除');
  del.addEventListener('click', async () => {
    const self = me && me.ID === u.ID;
    const ok = await confirmAction({
      title: `删除用户 ${u.Email}？`,
      lines: [
        '此账号将不能再登录管理后台；同一邮箱以后也不能再被添加。',
        '他发布的展览不会被删除。',
        ...(self ? ['这是您自己的账号：当前登录到期后您将无法再登录。'] : []),
      ],
    });
    if (!ok) return;
    if (await attempt(() => consoleApi.deleteUser(u.Email)) !== undefined) {
      status(`已删除 ${u.Email}`, 'ok');
      load();
    }
  });
  const exhibitions = h('a', { class: 'button secondary small', href: `/manage/manage_exhibitions?valid=1&index=1#user=${u.ID}` }, icon('photo-film'), ' 展览');
  return h('tr', {},
    h('td', { text: String(u.ID) }),
    h('td', { class: 'strong', text: u.Email }),
    h('td', { text: u.DisplayName }),
    h('td', {}, h('span', { class: `badge role-${u.Role}`, text: ROLES[u.Role] ?? `角色 ${u.Role}` })),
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
    status(`${email.value.trim()} 已是用户：${answer.error}`, 'ok');
  } else {
    status(`已添加 ${email.value.trim()}，邀请邮件已发送`, 'ok');
  }
  email.value = '';
  displayName.value = '';
  load();
});

load();
