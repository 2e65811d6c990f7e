// The price-offer form of an exhibit: checked in the browser before it is sent, then the
// route's own message is shown in place.
import * as api from '../../shared/api.js';
import { h } from '../../shared/dom.js';
import { t } from '../../shared/i18n.js';

let serial = 0;

const RULES = {
  username: (v) => (!v.trim() ? t('offer.nameMissing') : v.length > 255 ? t('offer.nameLong') : ''),
  phone: (v) => (!/^\+?[0-9][0-9 -]{5,19}$/.test(v.trim()) ? t('offer.phoneBad') : ''),
  bid: (v) => {
    if (!/^[0-9]+$/.test(v.trim())) return t('offer.bidBad');
    const n = Number(v.trim());
    return n < 1 ? t('offer.bidLow') : n > 1e12 ? t('offer.bidHigh') : '';
  },
};

export function offerForm(exhibit) {
  const id = `offer-${++serial}`;
  const field = (name, label, attrs) => {
    const input = h('input', { id: `${id}-${name}`, name, 'aria-describedby': `${id}-${name}-err`, ...attrs });
    const err = h('p', { id: `${id}-${name}-err`, class: 'field-error', 'aria-live': 'polite' });
    return { input, err, row: h('div', { class: 'field' }, h('label', { for: input.id, text: label }), input, err) };
  };
  const fields = {
    username: field('username', t('offer.name'), { type: 'text', autocomplete: 'name', maxlength: '255', required: true }),
    phone: field('phone', t('offer.phone'), { type: 'tel', autocomplete: 'tel', inputmode: 'tel', maxlength: '20', required: true }),
    bid: field('bid', t('offer.bid'), { type: 'text', inputmode: 'numeric', pattern: '[0-9]*', maxlength: '13', required: true }),
  };
  const status = h('p', { class: 'form-status', role: 'status' });
  const submit = h('button', { type: 'submit', class: 'btn primary', text: t('offer.submit') });
  const form = h('form', { class: 'offer-form', novalidate: true, 'aria-label': t('offer.formFor', { title: exhibit.title }) },
    h('h3', { text: t('offer.heading') }),
    h('p', { class: 'hint', text: t('offer.hint') }),
    h('div', { class: 'fields' }, Object.values(fields).map((f) => f.row)),
    submit, status);

  const check = (name) => {
    const msg = RULES[name](fields[name].input.value);
    fields[name].err.textContent = msg;
    fields[name].input.setAttribute('aria-invalid', msg ? 'true' : 'false');
    return !msg;
  };
  for (const name of Object.keys(fields)) fields[name].input.addEventListener('blur', () => fields[name].input.value && check(name));

  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    status.textContent = '';
    status.className = 'form-status';
    const bad = Object.keys(fields).filter((n) => !check(n));
    if (bad.length) {
      fields[bad[0]].input.focus();
      return;
    }
    submit.disabled = true;
    try {
      await api.offer({
        id: exhibit.id,
        username: fields.username.input.value.trim(),
        phone: fields.phone.input.value.trim(),
        bid: Number(fields.bid.input.value.trim()),
      });
      status.textContent = t('offer.done');
      status.className = 'form-status ok';
      fields.bid.input.value = '';
    } catch (err) {
      status.textContent = err.message;
      status.className = 'form-status error';
    } finally {
      submit.disabled = false;
    }
  });
  return form;
}
