// Pictures at the size they are seen. The venue's bucket renders smaller versions of a public
// picture on request (the object store's `x-oss-process=image/...` parameter), so pages ask it
// for the size they show instead of the photographer's original. Only pictures on the bucket's
// own public origin are asked for that way; pictures on other hosts load as they are.
//
// The bucket's origin comes from the server, in <meta name="venue-media-origin" content="...">;
// without it (or with an empty one) no rendition is asked for.
//
//   mediaOrigin() -> 'https://bucket.example.com' | null
//   onBucket(url) -> boolean
//   renditionUrl(url, { width, long, format, quality }) -> string   url itself when not on the bucket
//   srcsetFor(url, widths) -> string | null                          null when not on the bucket
//   corsMode(url) -> 'anonymous' | null       what <img crossorigin> a cross-origin picture needs,
//                                             the same as the scene's texture loader uses
//   STEPS, smallStep                          the few sizes pages ask for, so URLs repeat and cache

// A texture is asked for at the first step that covers its drawn size: a work seen from across
// the hall on a phone covers some 50 device pixels, and 64 of them are a fifteenth of the bytes
// of 256.
export const STEPS = [64, 128, 256, 512, 1024, 2048];
export const smallStep = 256;
export const CARD_WIDTHS = [256, 512, 1024];

// Read each time (a query of one element): a test or a tool may set the meta after the page's
// scripts first looked.
export function mediaOrigin() {
  const content = document.querySelector('meta[name="venue-media-origin"]')?.getAttribute('content') || '';
  try {
    const u = new URL(content);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.origin : null;
  } catch {
    return null;
  }
}

function parse(url) {
  if (typeof url !== 'string' || !url) return null;
  try {
    const u = new URL(url, window.location.href);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u : null;
  } catch {
    return null;
  }
}

export function onBucket(url) {
  const o = mediaOrigin();
  const u = parse(url);
  return !!(o && u && u.origin === o && !u.searchParams.has('x-oss-process'));
}

let webp;
/** Whether this browser shows WebP: asked once, of a canvas. */
export function supportsWebp() {
  if (webp === undefined) {
    try {
      const c = document.createElement('canvas');
      c.width = c.height = 1;
      webp = c.toDataURL('image/webp').startsWith('data:image/webp');
    } catch {
      webp = false;
    }
  }
  return webp;
}

/**
 * The address of a smaller version: `width` bounds the width, `long` the longer side (for
 * textures, whose either side may be the longer). The bucket never enlarges (limit_1 is its
 * default), so asking for more than the original has answers the original's size.
 * WebP where the browser shows it, at a quality that a picture on a screen does not miss.
 */
export function renditionUrl(url, { width, long, format = supportsWebp() ? 'webp' : null, quality = 82 } = {}) {
  if (!onBucket(url)) return url;
  const u = parse(url);
  const steps = [long ? `resize,l_${Math.round(long)}` : `resize,w_${Math.round(width)}`];
  if (format) steps.push(`format,${format}`);
  if (quality && (format === 'webp' || format === 'jpg')) steps.push(`quality,Q_${quality}`);
  u.searchParams.set('x-oss-process', `image/${steps.join('/')}`);
  // The parameter reads as the published examples write it: commas and slashes as they are.
  return u.href.replace(/x-oss-process=[^&]*/, (m) => m.replace(/%2C/gi, ',').replace(/%2F/gi, '/'));
}

export function srcsetFor(url, widths = CARD_WIDTHS) {
  if (!onBucket(url)) return null;
  return widths.map((w) => `${renditionUrl(url, { width: w })} ${w}w`).join(', ');
}

export function corsMode(url) {
  const u = parse(url);
  return u && u.origin !== window.location.origin ? 'anonymous' : null;
}

/** Phones and small screens: coarse pointer or a short screen side under 600 CSS pixels. */
export function isPhone() {
  const coarse = !!window.matchMedia?.('(pointer: coarse)').matches;
  const small = Math.min(window.screen?.width || 1e4, window.screen?.height || 1e4) < 600;
  return coarse || small;
}

/** The one address the opening ceremony's cover is fetched at, by the page and the scene alike. */
export function coverUrl(url) {
  return renditionUrl(url, { long: isPhone() ? 512 : 1024 });
}
