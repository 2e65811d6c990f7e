// Sharing a link: the device's own share sheet where it has one, otherwise the link goes to
// the clipboard and a visible line says so. The link is built by the caller and names only the
// exhibition and the work.
import { h } from '../shared/dom.js';
import { icon } from '../shared/icons.js';
import { t } from '../shared/i18n.js';

/** Shares { url, title }; say(text) shows the outcome. */
export async function share({ url, title }, say) {
  if (navigator.share) {
    try {
      await navigator.share({ url, title });
      return;
    } catch (err) {
      if (err && err.name === 'AbortError') return;
      // A refused share sheet falls back to copying.
    }
  }
  try {
    await navigator.clipboard.writeText(url);
    say(t('share.copied'));
  } catch {
    say(t('share.copyThis', { url }));
  }
}

/** A share button; link() answers { url, title } at the moment of the click. */
export function shareButton(link, say, { label = t('share.label'), className = 'tool share' } = {}) {
  const btn = h('button', { type: 'button', class: className, 'aria-label': label, title: label },
    icon('share'), h('span', { class: 'share-text', text: t('share.short') }));
  btn.addEventListener('click', () => share(link(), say));
  return btn;
}
