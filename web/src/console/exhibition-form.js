// The create / edit form of an exhibition, and for an existing one its venue switches.
import { consoleApi } from '../shared/api.js';
import { CLASSIFICATIONS } from '../shared/classifications.js';
import { h, replace } from '../shared/dom.js';
import { attempt, currentUser, field, fieldMessage, icon, localInputValue, serviceTime, status, toggle } from './common.js';
import { uploadField } from './upload-field.js';
import { t } from '../shared/i18n.js';

export const STYLES = [{ value: 1, label: t('form.modern') }, { value: 2, label: t('form.classical') }];

export async function exhibitionForm(app, id, { back, opened }) {
  replace(app, h('p', { class: 'loading', text: t('console.loading') }));
  const [me, record] = await Promise.all([
    attempt(() => currentUser()),
    id ? attempt(() => consoleApi.exhibition(id)) : Promise.resolve(null),
  ]);
  if (id && !record) return replace(app, h('p', { class: 'empty' }, t('form.cannotOpen'), h('a', { href: '#' }, t('console.backToList'))));
  const e = record || {};
  const isAdmin = me?.Role === 2;

  const title = h('input', { required: true, maxlength: 256, value: e.Title ?? '', autocomplete: 'off' });
  const subtitle = h('input', { maxlength: 256, value: e.Subtitle ?? '', autocomplete: 'off' });
  const start = h('input', { type: 'datetime-local', required: true, value: localInputValue(e.StartTime) });
  const end = h('input', { type: 'datetime-local', required: true, value: localInputValue(e.EndTime) });
  const classification = h('select', {}, CLASSIFICATIONS.map((c) =>
    h('option', { value: c.value, selected: Number(e.Classification ?? 1) === c.value }, c.label)));
  const fineWork = h('input', { type: 'checkbox', id: 'fine-work', disabled: !isAdmin });
  const master = h('input', { type: 'checkbox', id: 'master', disabled: !isAdmin });
  fineWork.checked = !!e.FineWork;
  master.checked = !!e.Master;
  const cover = uploadField({ label: t('exhibitions.colCover'), kind: 'image', folder: 'covers', value: e.Cover ?? '' });
  const save = h('button', { type: 'submit', class: 'primary' }, icon('floppy-disk'), ` ${id ? t('form.saveChanges') : t('exhibitions.create')}`);
  const formMessage = h('p', { class: 'form-message', role: 'alert' });

  const form = h('form', { class: 'panel exhibition-form', novalidate: true, 'aria-label': t('form.info') },
    h('div', { class: 'grid' },
      field(t('exhibitions.colTitle'), title, { wide: true }),
      field(t('form.subtitle'), subtitle, { wide: true }),
      field(t('form.start'), start),
      field(t('form.end'), end, { hint: t('form.endHint') }),
      field(t('form.classification'), classification),
      h('fieldset', { class: 'field flags' },
        h('legend', {}, t('form.recommend')),
        h('label', { class: 'check' }, fineWork, ` ${t('form.fine')}`),
        h('label', { class: 'check' }, master, ` ${t('form.master')}`),
        isAdmin ? null : h('p', { class: 'hint', text: t('form.byAdmin') })),
      h('div', { class: 'field wide' }, cover.el)),
    formMessage,
    h('div', { class: 'actions' },
      h('a', { href: '#', class: 'button secondary' }, t('console.backToList')),
      save));

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    formMessage.textContent = '';
    for (const c of [title, start, end]) fieldMessage(c, '');
    if (!title.value.trim()) return fieldMessage(title, t('form.titleMissing'));
    if (!start.value) return fieldMessage(start, t('form.startMissing'));
    if (!end.value) return fieldMessage(end, t('form.endMissing'));
    if (end.value <= start.value) return fieldMessage(end, t('form.endBefore'));
    if (cover.busy) return (formMessage.textContent = t('form.coverBusy'));
    const fields = {
      title: title.value.trim(), subtitle: subtitle.value.trim(),
      start_time: serviceTime(start.value), end_time: serviceTime(end.value),
      cover: cover.value, fine_work: fineWork.checked, master: master.checked,
      classification: Number(classification.value),
    };
    save.disabled = true;
    const ok = await attempt(() => (id ? consoleApi.updateExhibition(id, fields) : consoleApi.createExhibition(fields)),
      (m) => { formMessage.textContent = m; });
    save.disabled = false;
    if (ok === undefined) return;
    if (id) {
      status(t('settings.saved'), 'ok');
      return;
    }
    // Creation answers no id: the new exhibition heads the caller's own list.
    const mine = await attempt(() => consoleApi.myExhibitions());
    status(t('form.created'), 'ok');
    if (mine && mine[0]) opened(mine[0].ID);
    else back();
  });

  replace(app, form, id ? venueSwitches(e) : null);
  title.focus();
}

// The venue switches as the routes enforce them: the hall and the studio exclude each other,
// and switching either on sets the style.
function venueSwitches(e) {
  const state = { published: !!e.Published, opening: !!e.OpeningCeremonyUsed, hall: !!e.ExhibitionHallUsed, studio: !!e.StudioUsed, style: Number(e.Style) || 1 };
  const message = h('p', { class: 'form-message', role: 'alert' });
  const styleInputs = STYLES.map((s) => {
    const input = h('input', { type: 'radio', name: 'style', value: s.value });
    input.checked = state.style === s.value;
    return { s, input };
  });

  const run = async (flag, on, style, control, after) => {
    message.textContent = '';
    control.disabled = true;
    const ok = await attempt(() => consoleApi.setSwitch(flag, e.ID, on, style), (m) => { message.textContent = m; });
    control.disabled = false;
    if (ok === undefined) {
      control.checked = !on;
      return;
    }
    after();
    sync();
  };

  const publish = toggle(t('exhibitions.colPublish'), { checked: state.published, hint: t('form.publishHint'),
    onChange: (c) => run('publish', c.checked, undefined, c, () => { state.published = c.checked; }) });
  const opening = toggle(t('scene.room1'), { checked: state.opening, hint: t('form.openingHint'),
    onChange: (c) => run('opening_ceremony', c.checked, undefined, c, () => { state.opening = c.checked; }) });
  const hall = toggle(t('scene.room2'), { checked: state.hall, hint: t('form.hallHint'),
    onChange: (c) => run('exhibition_hall', c.checked, c.checked ? state.style : undefined, c, () => {
      state.hall = c.checked;
      if (c.checked) state.studio = false;
    }) });
  const studio = toggle(t('scene.room3'), { checked: state.studio, hint: t('form.studioHint'),
    onChange: (c) => run('studio', c.checked, c.checked ? state.style : undefined, c, () => {
      state.studio = c.checked;
      if (c.checked) state.hall = false;
    }) });
  for (const { s, input } of styleInputs) {
    input.addEventListener('change', async () => {
      const previous = state.style;
      state.style = s.value;
      // The style is stored by switching the used venue on again with it.
      const flag = state.hall ? 'exhibition_hall' : state.studio ? 'studio' : null;
      if (!flag) return status(t('form.styleLater'), 'info');
      const ok = await attempt(() => consoleApi.setSwitch(flag, e.ID, true, s.value), (m) => { message.textContent = m; });
      if (ok === undefined) {
        state.style = previous;
        sync();
      } else status(t('form.styleNow', { style: s.label }), 'ok');
    });
  }
  function sync() {
    publish.input.checked = state.published;
    opening.input.checked = state.opening;
    hall.input.checked = state.hall;
    studio.input.checked = state.studio;
    for (const { s, input } of styleInputs) input.checked = state.style === s.value;
  }

  return h('section', { class: 'panel switches', 'aria-labelledby': 'switches-title' },
    h('h2', { id: 'switches-title' }, t('form.switches')),
    h('div', { class: 'toggles' }, publish.el, opening.el, hall.el, studio.el),
    h('fieldset', { class: 'styles' }, h('legend', {}, t('form.style')),
      styleInputs.map(({ s, input }) => h('label', { class: 'check' }, input, ` ${s.label}`))),
    message,
    h('div', { class: 'actions' },
      h('a', { class: 'button secondary', href: `#stats/${e.ID}` }, icon('chart-line'), ` ${t('exhibitions.stats')}`),
      h('a', { class: 'button primary', href: `#venue/${e.ID}` }, icon('cubes'), ` ${t('form.arrange')}`)));
}
