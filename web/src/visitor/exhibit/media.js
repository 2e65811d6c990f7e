// What an address points at, judged by its file extension, and the element that shows it.
import { h } from '../../shared/dom.js';
import { safeMediaUrl } from '../../shared/format.js';
import { t } from '../../shared/i18n.js';

const KINDS = [
  ['image', /\.(jpe?g|png|gif|webp|avif|bmp|svg)$/i],
  ['audio', /\.(mp3|wav|ogg|oga|m4a|aac|flac|opus)$/i],
  ['video', /\.(mp4|webm|mov|m4v|ogv)$/i],
];

export function mediaKind(url) {
  let path = url;
  try {
    path = new URL(url, location.href).pathname;
  } catch { /* keep the text as it is */ }
  return KINDS.find(([, re]) => re.test(path))?.[0] ?? 'link';
}

/** An element for one media address with its caption as the accessible name; null for unsafe addresses. */
export function mediaElement(url, caption) {
  const src = safeMediaUrl(url);
  if (!src) return null;
  switch (mediaKind(src)) {
    case 'image':
      return h('img', { src, alt: caption || t('media.image'), loading: 'lazy', decoding: 'async' });
    case 'audio':
      return h('audio', { src, controls: true, preload: 'none', 'aria-label': caption || t('media.audio') });
    case 'video':
      return h('video', { src, controls: true, preload: 'metadata', playsinline: true, 'aria-label': caption || t('media.video') });
    default:
      return h('a', { href: src, target: '_blank', rel: 'noopener noreferrer', text: caption || t('media.link') });
  }
}
