// The create / edit form of an exhibition, and for an existing one its venue switches.
import { consoleApi } from '../shared/api.js';
import { CLASSIFICATIONS } from '../shared/classifications.js';
import { h, replace } from '../shared/dom.js';
import { attempt, currentUser, field, fieldMessage, icon, localInputValue, serviceTime, status, toggle } from './common.js';
import { uploadField } from './upload-field.js';

export const STYLES = [{ value: 1, label: '现代' }, { value: 2, label: '古典' }];

export async function exhibitionForm(app, id, { back, opened }) {
  replace(app, h('p', { class: 'loading', text: '加载中…' }));
  const [me, record] = await Promise.all([
    attempt(() => currentUser()),
    id ? attempt(() => consoleApi.exhibition(id)) : Promise.resolve(null),
  ]);
  if (id && !record) return replace(app, h('p', { class: 'empty' }, '这个展览无法打开。', h('a', { href: '#' }, '返回列表')));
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
  const cover = uploadField({ label: '封面', kind: 'image', folder: 'covers', value: e.Cover ?? '' });
  const save = h('button', { type: 'submit', class: 'primary' }, icon('floppy-disk'), id ? ' 保存修改' : ' 创建展览');
  const formMessage = h('p', { class: 'form-message', role: 'alert' });

  const form = h('form', { class: 'panel exhibition-form', novalidate: true, 'aria-label': '展览信息' },
    h('div', { class: 'grid' },
      field('标题', title, { wide: true }),
      field('副标题', subtitle, { wide: true }),
      field('开幕时间', start),
      field('闭幕时间', end, { hint: '须晚于开幕时间' }),
      field('分类', classification),
      h('fieldset', { class: 'field flags' },
        h('legend', {}, '推荐'),
        h('label', { class: 'check' }, fineWork, ' 精品'),
        h('label', { class: 'check' }, master, ' 大师'),
        isAdmin ? null : h('p', { class: 'hint', text: '由管理员设定' })),
      h('div', { class: 'field wide' }, cover.el)),
    formMessage,
    h('div', { class: 'actions' },
      h('a', { href: '#', class: 'button secondary' }, '返回列表'),
      save));

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    formMessage.textContent = '';
    for (const c of [title, start, end]) fieldMessage(c, '');
    if (!title.value.trim()) return fieldMessage(title, '请填写标题');
    if (!start.value) return fieldMessage(start, '请选择开幕时间');
    if (!end.value) return fieldMessage(end, '请选择闭幕时间');
    if (end.value <= start.value) return fieldMessage(end, '闭幕时间须晚于开幕时间');
    if (cover.busy) return (formMessage.textContent = '封面仍在上传，请等上传完成');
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
      status('已保存', 'ok');
      return;
    }
    // Creation answers no id: the new exhibition heads the caller's own list.
    const mine = await attempt(() => consoleApi.myExhibitions());
    status('展览已创建。接下来选择展厅并布置展品。', 'ok');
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

  const publish = toggle('发布', { checked: state.published, hint: '发布后访客可在首页看到这个展览',
    onChange: (c) => run('publish', c.checked, undefined, c, () => { state.published = c.checked; }) });
  const opening = toggle('开幕式', { checked: state.opening, hint: '访客进入展览时先看到开幕式',
    onChange: (c) => run('opening_ceremony', c.checked, undefined, c, () => { state.opening = c.checked; }) });
  const hall = toggle('展厅', { checked: state.hall, hint: '与演播厅二选一',
    onChange: (c) => run('exhibition_hall', c.checked, c.checked ? state.style : undefined, c, () => {
      state.hall = c.checked;
      if (c.checked) state.studio = false;
    }) });
  const studio = toggle('演播厅', { checked: state.studio, hint: '与展厅二选一；风格决定演播厅的样式',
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
      if (!flag) return status('风格会在打开展厅或演播厅时保存', 'info');
      const ok = await attempt(() => consoleApi.setSwitch(flag, e.ID, true, s.value), (m) => { message.textContent = m; });
      if (ok === undefined) {
        state.style = previous;
        sync();
      } else status(`风格已改为${s.label}`, 'ok');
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
    h('h2', { id: 'switches-title' }, '发布与展厅'),
    h('div', { class: 'toggles' }, publish.el, opening.el, hall.el, studio.el),
    h('fieldset', { class: 'styles' }, h('legend', {}, '风格'),
      styleInputs.map(({ s, input }) => h('label', { class: 'check' }, input, ` ${s.label}`))),
    message,
    h('div', { class: 'actions' },
      h('a', { class: 'button secondary', href: `#stats/${e.ID}` }, icon('chart-line'), ' 统计'),
      h('a', { class: 'button primary', href: `#venue/${e.ID}` }, icon('cubes'), ' 布置展品')));
}
