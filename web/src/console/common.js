// What every console page shares: the signed-in account, the trip back to sign-in when the
// session has expired, status messages, confirmations and small form helpers.

import { consoleApi, SESSION_EXPIRED_MESSAGE } from '../shared/api.js';
import { h } from '../shared/dom.js';
import { applyPage, t } from '../shared/i18n.js';

// Every console page in the frame takes the chosen language's texts into its static body.
applyPage();
const PAGE_TITLES = { create_exhibition: 'exhibitions.create', manage_exhibitions: 'exhibitions.title', manage_users: 'users.title', settings: 'settings.title' };
if (PAGE_TITLES[document.body.dataset.page]) document.title = t(PAGE_TITLES[document.body.dataset.page]);

const EMAIL_KEY = 'venue.console.email';

export function rememberEmail(email) {
  try {
    localStorage.setItem(EMAIL_KEY, email);
  } catch {
    /* private mode: uploads will ask to sign in again */
  }
}

let me;
/** The signed-in user's record ({ ID, Email, Role, DisplayName }) or null, asked of the venue once per page. */
export function currentUser() {
  me ??= (async () => (await consoleApi.me()) ?? null)();
  return me;
}

/** Sends the whole window (not just the frame) to sign-in, saying why. */
export function toSignIn() {
  window.top.location.href = '/user/login?expired=1';
}

/**
 * Runs an action and reports its failure: an expired session goes to sign-in, anything else
 * is shown by `show(message)` (default: the page's status line). Answers the action's result
 * or undefined when it failed.
 */
export async function attempt(action, show = (m) => status(m, 'error')) {
  try {
    return await action();
  } catch (err) {
    if (err && err.expired) {
      status(SESSION_EXPIRED_MESSAGE, 'error');
      toSignIn();
      return undefined;
    }
    show(err?.message || String(err));
    return undefined;
  }
}

let statusEl;
/** One polite live region per page for what happened last. kind: info | ok | error. */
export function status(message, kind = 'info') {
  if (!statusEl) {
    statusEl = h('div', { class: 'toast', role: 'status', 'aria-live': 'polite' });
    document.body.appendChild(statusEl);
  }
  statusEl.textContent = message;
  statusEl.dataset.kind = kind;
  statusEl.hidden = !message;
  clearTimeout(statusEl.timer);
  if (message && kind !== 'error') statusEl.timer = setTimeout(() => { statusEl.hidden = true; }, 4000);
}

/**
 * A modal confirmation naming what will happen. lines: texts listed under the question.
 * Answers true when confirmed. The dialog traps focus and Escape cancels (native <dialog>).
 */
export function confirmAction({ title, lines = [], confirm = t('console.delete'), danger = true }) {
  return new Promise((resolve) => {
    const ok = h('button', { type: 'submit', class: danger ? 'danger' : 'primary', value: 'ok' }, confirm);
    const dialog = h('dialog', { class: 'confirm', 'aria-labelledby': 'confirm-title' },
      h('form', { method: 'dialog' },
        h('h2', { id: 'confirm-title', text: title }),
        lines.length ? h('ul', {}, lines.map((l) => h('li', { text: l }))) : null,
        h('div', { class: 'actions' },
          h('button', { type: 'submit', value: 'cancel', class: 'secondary' }, t('console.cancel')),
          ok)));
    dialog.addEventListener('close', () => {
      resolve(dialog.returnValue === 'ok');
      dialog.remove();
    });
    document.body.appendChild(dialog);
    dialog.showModal();
    dialog.querySelector('button.secondary').focus();
  });
}

/** A labelled field: label text, the control, an optional hint, and a slot for its message. */
export function field(labelText, control, { hint, wide = false } = {}) {
  const id = control.id || (control.id = `f-${Math.random().toString(36).slice(2, 9)}`);
  const message = h('p', { class: 'field-message', id: `${id}-msg`, 'aria-live': 'polite' });
  control.setAttribute('aria-describedby', `${id}-msg${hint ? ` ${id}-hint` : ''}`);
  return h('div', { class: `field${wide ? ' wide' : ''}` },
    h('label', { for: id, text: labelText }),
    control,
    hint ? h('p', { class: 'hint', id: `${id}-hint`, text: hint }) : null,
    message);
}

/** Shows (or clears) the message of the field that holds `control`. */
export function fieldMessage(control, message) {
  const el = document.getElementById(`${control.id}-msg`);
  if (el) el.textContent = message || '';
  control.toggleAttribute('aria-invalid', !!message);
  if (message) control.focus();
}

/** A switch: a checkbox with role=switch, labelled, with a hint line. */
export function toggle(labelText, { checked = false, hint, onChange } = {}) {
  const input = h('input', { type: 'checkbox', role: 'switch', class: 'switch' });
  input.checked = checked;
  if (onChange) input.addEventListener('change', () => onChange(input));
  const id = input.id = `t-${Math.random().toString(36).slice(2, 9)}`;
  return {
    input,
    el: h('div', { class: 'toggle' },
      input,
      h('label', { for: id }, h('span', { class: 'toggle-name', text: labelText }), hint ? h('span', { class: 'hint', text: hint }) : null)),
  };
}

export function icon(name) {
  return h('i', { class: `fas fa-${name}`, 'aria-hidden': 'true' });
}

/** 'YYYY-MM-DD hh:mm:ss' of a datetime-local value ('YYYY-MM-DDThh:mm[:ss]'). */
export function serviceTime(localValue) {
  if (!localValue) return '';
  const [date, time = '00:00'] = localValue.split('T');
  const t = time.length === 5 ? `${time}:00` : time.slice(0, 8);
  return `${date} ${t}`;
}

/** A datetime-local value for a stored time text, in this browser's local time. */
export function localInputValue(text) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime()) || d.getFullYear() < 1000) return '';
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}
