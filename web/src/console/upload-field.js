// A form control for one uploaded file: choose → upload with progress (cancellable) → preview.
// Until an upload has finished the field keeps its previous value, so a failed or cancelled
// upload changes nothing, and the message line says why.
import { h, replace } from '../shared/dom.js';
import { safeMediaUrl } from '../shared/format.js';
import { uploadFile } from '../shared/upload.js';
import { currentUser, icon, toSignIn } from './common.js';
import { t } from '../shared/i18n.js';

let fieldCount = 0;

/**
 * kind: 'image' | 'audio' | 'media' (image, audio or video). onUploaded(url, file) after a
 * successful upload. Answers { el, value, busy, setValue(url) }.
 */
export function uploadField({ label, kind = 'image', folder, value = '', onUploaded, onChange } = {}) {
  const id = `upload-${++fieldCount}`;
  const accept = { image: 'image/*', audio: 'audio/*', media: 'image/*,audio/*,video/*' }[kind];
  const input = h('input', { type: 'file', id, accept, class: 'file-input' });
  const preview = h('div', { class: `upload-preview ${kind}` });
  const progress = h('progress', { max: 1, value: 0, hidden: true, 'aria-label': t('upload.progress', { label }) });
  const cancel = h('button', { type: 'button', class: 'secondary small', hidden: true }, t('upload.cancel'));
  const remove = h('button', { type: 'button', class: 'secondary small' }, icon('xmark'), ` ${t('upload.remove')}`);
  const message = h('p', { class: 'field-message', id: `${id}-msg`, 'aria-live': 'polite' });
  input.setAttribute('aria-describedby', `${id}-msg`);
  const state = { value: '', busy: false };
  let controller = null;

  function show(url) {
    state.value = url || '';
    const safe = safeMediaUrl(state.value);
    remove.hidden = !safe;
    if (!safe) return replace(preview, h('span', { class: 'placeholder' }, icon(kind === 'audio' ? 'music' : 'image'), ` ${t('upload.none')}`));
    const isAudio = kind === 'audio' || /\.(mp3|m4a|aac|ogg|oga|wav|flac)(\?|$)/i.test(safe);
    const isVideo = /\.(mp4|webm|mov|m4v)(\?|$)/i.test(safe);
    if (isAudio) return replace(preview, h('audio', { controls: true, preload: 'none', src: safe }));
    if (isVideo) return replace(preview, h('video', { controls: true, preload: 'metadata', src: safe }));
    replace(preview, h('img', { src: safe, alt: t('upload.preview', { label }), loading: 'lazy' }));
  }
  show(value);

  input.addEventListener('change', async () => {
    const file = input.files && input.files[0];
    if (!file) return;
    message.textContent = '';
    message.dataset.kind = '';
    const user = await currentUser().catch((err) => (err.expired ? toSignIn() : null));
    controller = new AbortController();
    state.busy = true;
    progress.hidden = false;
    progress.value = 0;
    cancel.hidden = false;
    input.disabled = true;
    try {
      const url = await uploadFile(file, {
        userId: user?.ID, folder, signal: controller.signal,
        onProgress: (f) => { progress.value = f; },
      });
      show(url);
      message.textContent = t('upload.done', { name: file.name });
      message.dataset.kind = 'ok';
      onUploaded?.(url, file);
      onChange?.(url);
    } catch (err) {
      if (err.expired) return toSignIn();
      message.textContent = err.cancelled ? err.message : t('upload.failedKept', { message: err.message });
      message.dataset.kind = 'error';
    } finally {
      state.busy = false;
      progress.hidden = true;
      cancel.hidden = true;
      input.disabled = false;
      input.value = '';
      controller = null;
    }
  });
  cancel.addEventListener('click', () => controller?.abort());
  remove.addEventListener('click', () => {
    show('');
    message.textContent = '';
    onChange?.('');
    input.focus();
  });

  const el = h('div', { class: 'field upload' },
    h('label', { for: id, text: label }),
    preview,
    h('div', { class: 'upload-controls' }, input, progress, cancel, remove),
    message);
  return {
    el,
    input,
    get value() { return state.value; },
    get busy() { return state.busy; },
    setValue: show,
  };
}
