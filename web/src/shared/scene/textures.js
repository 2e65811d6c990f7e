// Textures made on small canvases (floors, walls, labels, light pools) and the exhibits' own
// images, loaded and scaled down before they reach the GPU.
import { CanvasTexture, RepeatWrapping, SRGBColorSpace, LinearMipmapLinearFilter, LinearFilter, Frustum, Matrix4, Sphere, Vector3 } from 'three';
import { STEPS, smallStep, renditionUrl, isPhone } from '../renditions.js';

const FONT = '"PingFang SC", "Hiragino Sans GB", "Noto Sans CJK SC", "Microsoft YaHei", "Source Han Sans SC", sans-serif';
const SERIF = '"Songti SC", "Noto Serif CJK SC", "SimSun", "Source Han Serif SC", serif';

function canvas(w, h) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  return c;
}

/** Whether `x` is a canvas, on a page or in a worker (where there is no HTMLCanvasElement). */
export const isCanvas = (x) => (typeof HTMLCanvasElement !== 'undefined' && x instanceof HTMLCanvasElement) ||
  (typeof OffscreenCanvas !== 'undefined' && x instanceof OffscreenCanvas);

// Drawn in memory rather than by the GPU: each is drawn once and uploaded once, and a canvas the
// GPU draws makes the page wait on the GPU process now and then afterwards (to flush, to free
// it when idle), behind whatever that process is busy with, such as compiling shader programs.
const draw2d = (c) => c.getContext('2d', { willReadFrequently: true });

// A tiny seeded generator, so the procedural surfaces look the same on every visit.
function rng(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return (s >>> 0) / 4294967296;
  };
}

export function toTexture(c, { repeat, srgb = true } = {}) {
  const t = new CanvasTexture(c);
  if (srgb) t.colorSpace = SRGBColorSpace;
  if (repeat) {
    t.wrapS = t.wrapT = RepeatWrapping;
    t.repeat.set(repeat[0], repeat[1]);
  }
  t.anisotropy = 4;
  return t;
}

/** A surface: base colour with speckle and optional pattern, drawn by look. */
export function surface(type, seed = 1) {
  const size = 256;
  const c = canvas(size, size);
  // Its pixels are read back once for the grain, then uploaded.
  const g = draw2d(c);
  const r = rng(seed);
  // Grains of a lighter or darker tone, 1 to 3.5 pixels square, blended into the pixels
  // directly: thousands of fillRect calls, each parsing its colour, cost a phone far more.
  const speckle = (n, alpha, light, dark) => {
    const image = g.getImageData(0, 0, size, size);
    const px = image.data;
    const tones = [light, dark].map((tone) => tone.split(',').map(Number));
    for (let i = 0; i < n; i++) {
      const tone = tones[r() < 0.5 ? 0 : 1];
      const a = alpha * r();
      const s = 1 + r() * 2.5;
      const x0 = Math.floor(r() * size);
      const y0 = Math.floor(r() * size);
      const side = Math.round(s);
      for (let y = y0; y < Math.min(size, y0 + side); y++) {
        for (let x = x0; x < Math.min(size, x0 + side); x++) {
          const o = (y * size + x) * 4;
          px[o] += (tone[0] - px[o]) * a;
          px[o + 1] += (tone[1] - px[o + 1]) * a;
          px[o + 2] += (tone[2] - px[o + 2]) * a;
        }
      }
    }
    g.putImageData(image, 0, 0);
  };
  switch (type) {
    case 'stone': { // polished pale stone tiles
      g.fillStyle = '#cfc9bf';
      g.fillRect(0, 0, size, size);
      speckle(2500, 0.35, '255,255,255', '120,110,100');
      g.strokeStyle = 'rgba(90,80,70,0.35)';
      g.lineWidth = 2;
      g.strokeRect(1, 1, size - 2, size - 2);
      g.beginPath();
      g.moveTo(size / 2, 0); g.lineTo(size / 2, size); g.moveTo(0, size / 2); g.lineTo(size, size / 2);
      g.stroke();
      break;
    }
    case 'plaster': {
      g.fillStyle = '#efebe4';
      g.fillRect(0, 0, size, size);
      speckle(1800, 0.12, '255,255,255', '150,140,130');
      break;
    }
    case 'concrete': {
      g.fillStyle = '#dcdcda';
      g.fillRect(0, 0, size, size);
      for (let i = 0; i < 40; i++) {
        g.fillStyle = `rgba(${r() < 0.5 ? '255,255,255' : '120,120,120'},${0.05 * r()})`;
        g.beginPath();
        g.arc(r() * size, r() * size, 10 + r() * 40, 0, Math.PI * 2);
        g.fill();
      }
      speckle(1500, 0.25, '250,250,250', '110,110,110');
      // Form-tie holes of poured concrete.
      g.fillStyle = 'rgba(90,90,90,0.45)';
      for (const [x, y] of [[32, 32], [160, 32], [32, 160], [160, 160]]) {
        g.beginPath(); g.arc(x, y, 3.5, 0, Math.PI * 2); g.fill();
      }
      break;
    }
    case 'darkfloor': { // polished dark resin floor
      g.fillStyle = '#3a3b3e';
      g.fillRect(0, 0, size, size);
      speckle(1200, 0.2, '200,200,200', '20,20,20');
      break;
    }
    case 'wood': { // planks of warm wood, seams across
      const plank = size / 4;
      for (let i = 0; i < 4; i++) {
        const tone = 95 + r() * 30;
        g.fillStyle = `rgb(${tone + 35},${tone - 5},${tone - 45})`;
        g.fillRect(0, i * plank, size, plank);
        for (let k = 0; k < 14; k++) {
          g.strokeStyle = `rgba(60,30,10,${0.08 + r() * 0.12})`;
          g.lineWidth = 1 + r() * 1.5;
          g.beginPath();
          const y = i * plank + r() * plank;
          g.moveTo(0, y);
          g.bezierCurveTo(size * 0.3, y + (r() - 0.5) * 10, size * 0.7, y + (r() - 0.5) * 10, size, y);
          g.stroke();
        }
        g.fillStyle = 'rgba(40,20,5,0.6)';
        g.fillRect(0, i * plank, size, 2);
        g.fillRect(((i * 97) % 200) + 20, i * plank, 2, plank);
      }
      break;
    }
    case 'carpet': {
      g.fillStyle = '#8f1d1d';
      g.fillRect(0, 0, size, size);
      speckle(3000, 0.2, '200,60,60', '60,0,0');
      g.fillStyle = '#c9a24a';
      g.fillRect(0, 0, 14, size);
      g.fillRect(size - 14, 0, 14, size);
      break;
    }
    case 'silk': { // the mount of a scroll
      g.fillStyle = '#d9ccb0';
      g.fillRect(0, 0, size, size);
      g.strokeStyle = 'rgba(150,120,80,0.18)';
      for (let y = 0; y < size; y += 6) {
        g.beginPath(); g.moveTo(0, y); g.lineTo(size, y + 3); g.stroke();
      }
      speckle(600, 0.15, '255,250,230', '140,110,70');
      break;
    }
    default: {
      g.fillStyle = '#888';
      g.fillRect(0, 0, size, size);
    }
  }
  return c;
}

/** A soft round light: drawn additively on walls and floors where a lamp would shine. */
export function lightPool() {
  const c = canvas(128, 128);
  const g = draw2d(c);
  const grad = g.createRadialGradient(64, 64, 0, 64, 64, 64);
  grad.addColorStop(0, 'rgba(255,255,255,0.55)');
  grad.addColorStop(0.45, 'rgba(255,255,255,0.22)');
  grad.addColorStop(1, 'rgba(255,255,255,0)');
  g.fillStyle = grad;
  g.fillRect(0, 0, 128, 128);
  return c;
}

/** The inside of a portal: a warm glow rising from below. */
export function glow(top, bottom) {
  const c = canvas(64, 256);
  const g = draw2d(c);
  const grad = g.createLinearGradient(0, 0, 0, 256);
  grad.addColorStop(0, top);
  grad.addColorStop(1, bottom);
  g.fillStyle = grad;
  g.fillRect(0, 0, 64, 256);
  return c;
}

// Widths of single characters per font: a line's width is taken as the sum of its characters'
// (kerning aside), so a card costs a measurement per distinct character, not one per character
// for every prefix of the line.
const advances = new Map();
function advance(g, ch) {
  const key = `${g.font}|${ch}`;
  let w = advances.get(key);
  if (w === undefined) {
    w = g.measureText(ch).width;
    if (advances.size > 4000) advances.clear();
    advances.set(key, w);
  }
  return w;
}
const widthOf = (g, text) => {
  let w = 0;
  for (const ch of text) w += advance(g, ch);
  return w;
};

// Breaks text into lines that fit maxWidth; Chinese has no spaces, so it may break anywhere,
// Latin text prefers its spaces.
function wrap(g, text, maxWidth, maxLines) {
  const lines = [];
  let line = '';
  let width = 0;
  for (const ch of String(text || '')) {
    if (ch === '\n') { lines.push(line); line = ''; width = 0; continue; }
    const next = line + ch;
    const w = advance(g, ch);
    if (width + w > maxWidth && line) {
      const space = line.lastIndexOf(' ');
      if (space > 0 && /\S/.test(ch)) {
        lines.push(line.slice(0, space));
        line = line.slice(space + 1) + ch;
      } else {
        lines.push(line);
        line = ch.trim() ? ch : '';
      }
      width = widthOf(g, line);
    } else {
      line = next;
      width += w;
    }
  }
  if (line) lines.push(line);
  if (lines.length > maxLines) {
    lines.length = maxLines;
    lines[maxLines - 1] = lines[maxLines - 1].replace(/.$/u, '…');
  }
  return lines;
}

/**
 * A text card. opts: width, height (pixels), background, color, lines [{ text, size, bold,
 * serif, color }], border (colour) — centred vertically and horizontally.
 */
export function textCard({ width = 512, height = 256, background = '#fff', color = '#222', lines = [], border, padding = 24 }) {
  const c = canvas(width, height);
  const g = draw2d(c);
  if (background) {
    g.fillStyle = background;
    g.fillRect(0, 0, width, height);
  }
  if (border) {
    g.strokeStyle = border;
    g.lineWidth = 4;
    g.strokeRect(8, 8, width - 16, height - 16);
  }
  const blocks = [];
  let total = 0;
  for (const l of lines) {
    if (!l || !l.text) continue;
    g.font = `${l.bold ? '600 ' : ''}${l.size}px ${l.serif ? SERIF : FONT}`;
    const wrapped = wrap(g, l.text, width - padding * 2, l.maxLines || 2);
    blocks.push({ ...l, wrapped });
    total += wrapped.length * l.size * 1.3;
  }
  let y = (height - total) / 2;
  g.textAlign = 'center';
  g.textBaseline = 'top';
  for (const b of blocks) {
    g.font = `${b.bold ? '600 ' : ''}${b.size}px ${b.serif ? SERIF : FONT}`;
    g.fillStyle = b.color || color;
    for (const t of b.wrapped) {
      g.fillText(t, width / 2, y + b.size * 0.1);
      y += b.size * 1.3;
    }
  }
  return c;
}

/**
 * A placeholder work for the self-check page and previews: a small abstract composition in a
 * hue of its own, so placeholders can be told apart on the wall.
 */
export function placeholderWork(seed, aspect = 0.75, label = '') {
  const h = 384;
  const w = Math.round(h * aspect);
  const c = canvas(w, h);
  const g = draw2d(c);
  const r = rng(seed * 7919 + 13);
  const hue = Math.floor(r() * 360);
  const grad = g.createLinearGradient(0, 0, w, h);
  grad.addColorStop(0, `hsl(${hue},45%,82%)`);
  grad.addColorStop(1, `hsl(${(hue + 40) % 360},50%,62%)`);
  g.fillStyle = grad;
  g.fillRect(0, 0, w, h);
  for (let i = 0; i < 7; i++) {
    g.fillStyle = `hsla(${(hue + 120 + r() * 120) % 360},55%,${35 + r() * 35}%,0.75)`;
    g.beginPath();
    if (r() < 0.5) g.arc(r() * w, r() * h, 20 + r() * w * 0.3, 0, Math.PI * 2);
    else g.rect(r() * w * 0.8, r() * h * 0.8, 20 + r() * w * 0.4, 20 + r() * h * 0.3);
    g.fill();
  }
  if (label) {
    g.fillStyle = 'rgba(255,255,255,0.85)';
    g.font = `600 ${Math.round(h / 6)}px ${FONT}`;
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    g.fillText(label, w / 2, h / 2);
  }
  return c;
}

/** Whether a media address may be loaded: http(s) only, resolved against the page. */
export function safeImageUrl(url) {
  if (typeof url !== 'string' || !url.trim()) return null;
  try {
    const u = new URL(url, window.location.href);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u : null;
  } catch {
    return null;
  }
}

/**
 * Loads an image for a texture: answers { texture, aspect } or throws. `size` is the texels the
 * picture deserves on the wall and `cap` the most the GPU is given: an image much larger is
 * drawn down first (off the main thread where the browser can), so a 6000-pixel photograph costs
 * no more than the wall shows. One only a little larger is kept as it is, as resampling it
 * would cost more than it saves. Cross-origin images (object storage) are asked for with CORS,
 * which WebGL requires of them.
 */
export function loadImageTexture(url, { size, cap }, signal) {
  const u = safeImageUrl(url);
  if (!u) return Promise.reject(new Error('not an http(s) address'));
  if (typeof Image === 'undefined') return loadBitmapTexture(u, { size, cap }, signal);
  return new Promise((resolve, reject) => {
    const img = new Image();
    if (u.origin !== window.location.origin) img.crossOrigin = 'anonymous';
    img.decoding = 'async';
    const abort = () => { img.src = ''; reject(new Error('aborted')); };
    signal?.addEventListener('abort', abort, { once: true });
    img.onload = async () => {
      signal?.removeEventListener('abort', abort);
      try {
        // Decoded off the main thread, so the upload does not stall a frame.
        await img.decode().catch(() => {});
        const w = img.naturalWidth;
        const h = img.naturalHeight;
        if (!w || !h) throw new Error('empty image');
        const longer = Math.max(w, h);
        const limit = Math.min(cap, longer > size * 1.25 ? size : cap);
        const texture = longer > limit ? await shrink(img, w * (limit / longer), h * (limit / longer)) : pictureTexture(img);
        if (signal?.aborted) {
          texture.dispose();
          throw new Error('aborted');
        }
        resolve({ texture, aspect: w / h });
      } catch (err) {
        reject(err);
      }
    };
    img.onerror = () => {
      signal?.removeEventListener('abort', abort);
      reject(new Error('image failed to load'));
    };
    img.src = u.href;
  });
}

// The same where there is no Image (a worker): fetched as an <img> would be (CORS for another
// origin), decoded into an ImageBitmap, flipped there (WebGL ignores the flip for a bitmap).
async function loadBitmapTexture(u, { size, cap }, signal) {
  const cross = u.origin !== window.location.origin;
  const answer = await fetch(u.href, { mode: cross ? 'cors' : 'same-origin', credentials: 'same-origin', signal });
  if (!answer.ok) throw new Error('image failed to load');
  const whole = await createImageBitmap(await answer.blob());
  try {
    const w = whole.width;
    const h = whole.height;
    if (!w || !h) throw new Error('empty image');
    const longer = Math.max(w, h);
    const limit = Math.min(cap, longer > size * 1.25 ? size : cap);
    const k = longer > limit ? limit / longer : 1;
    const bitmap = await createImageBitmap(whole, {
      resizeWidth: Math.max(1, Math.round(w * k)), resizeHeight: Math.max(1, Math.round(h * k)), resizeQuality: 'high', imageOrientation: 'flipY',
    });
    if (signal?.aborted) {
      bitmap.close();
      throw new Error('aborted');
    }
    const t = pictureTexture(bitmap);
    t.flipY = false;
    t.addEventListener('dispose', () => bitmap.close());
    return { texture: t, aspect: w / h };
  } finally {
    whole.close();
  }
}

async function shrink(img, width, height) {
  const w = Math.max(1, Math.round(width));
  const h = Math.max(1, Math.round(height));
  if (typeof createImageBitmap === 'function') {
    try {
      // An ImageBitmap is uploaded as it is (WebGL ignores the flip for it), so flip it here.
      const bitmap = await createImageBitmap(img, { resizeWidth: w, resizeHeight: h, resizeQuality: 'high', imageOrientation: 'flipY' });
      const t = pictureTexture(bitmap);
      t.flipY = false;
      t.addEventListener('dispose', () => bitmap.close());
      return t;
    } catch {
      // Older browsers lack the resize options: draw on a canvas instead.
    }
  }
  const c = canvas(w, h);
  const g = c.getContext('2d');
  g.imageSmoothingQuality = 'high';
  g.drawImage(img, 0, 0, w, h);
  return pictureTexture(c);
}

export function pictureTexture(source) {
  // CanvasTexture takes any drawable (image or canvas) and uploads it at once.
  const t = new CanvasTexture(source);
  t.colorSpace = SRGBColorSpace;
  t.minFilter = LinearMipmapLinearFilter;
  t.magFilter = LinearFilter;
  t.anisotropy = 8;
  t.needsUpdate = true;
  return t;
}

// ------------------------------------------------------------------ pictures at the size seen
// A picture on the venue's bucket is asked for at the size it is drawn at from where the
// visitor stands when the room opens (the works in view first, the nearest first): the device
// pixels its corners span on screen, rounded up to one of a few steps (64 to 2,048) so that
// addresses repeat and cache. As the visitor comes nearer, a work is asked for again at its new
// size, at once (not step by step) and a few at a time, the works that gain most first. Phones
// stop at 1,024 px, desktops at 2,048. Works that fall far away go back to their first version
// and their larger textures are freed; when the estimate of texture memory would pass the
// budget, the works out of view give theirs back first, so memory stays bounded whatever the
// number of works.

const MIB = 1024 * 1024;
const CORNERS = [[-0.5, -0.5], [0.5, -0.5], [-0.5, 0.5], [0.5, 0.5]];
export const TEXTURE_CAPS = { phone: 1024, desktop: 2048 };
export const TEXTURE_BUDGETS = { phone: 96 * MIB, desktop: 384 * MIB };
const CHECK_EVERY = 250; // ms: a few times a second, not every frame

/**
 * The rectangle a unit plane mesh covers on screen, in normalised device coordinates (-1..1),
 * from the camera's last pose; behind: a corner is behind the camera. v: a scratch Vector3.
 */
export function screenRect(mesh, camera, v) {
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity, behind = false;
  for (const [x, y] of CORNERS) {
    v.set(x, y, 0).applyMatrix4(mesh.matrixWorld).applyMatrix4(camera.matrixWorldInverse);
    if (v.z >= -camera.near) behind = true;
    v.applyMatrix4(camera.projectionMatrix);
    minX = Math.min(minX, v.x); maxX = Math.max(maxX, v.x);
    minY = Math.min(minY, v.y); maxY = Math.max(maxY, v.y);
  }
  return { minX, minY, maxX, maxY, behind };
}
const UPGRADES_AT_ONCE = 4;
// A step serves a drawn size up to this much above it: none, a texture is never stretched.
const SLACK = 1;
const DROP_BELOW = 0.75;

/** Bytes a texture of w x h takes on the GPU: four bytes a texel and a third more for mipmaps. */
export function textureBytes(w, h) {
  return Math.round((w * h * 4 * 4) / 3);
}

function sizeOf(texture) {
  const img = texture?.image;
  return [img?.naturalWidth || img?.width || 0, img?.naturalHeight || img?.height || 0];
}

/**
 * renderer, camera: the scene's; maxTexture: the GPU's limit; invalidate(): asks for a frame.
 * track(key, { id, url, texture, centre, size, mesh, apply }) registers a shown picture: url is
 * the bucket address (null: never swapped), texture its small one (owned by the caller), centre
 * its world position, size its longer side in metres, mesh (optional) the plane it is drawn on,
 * apply(texture) puts a texture on it.
 */
export function createSharpener({ renderer, camera, maxTexture, invalidate, phone = isPhone() }) {
  const cap = Math.min(maxTexture, phone ? TEXTURE_CAPS.phone : TEXTURE_CAPS.desktop);
  const budget = phone ? TEXTURE_BUDGETS.phone : TEXTURE_BUDGETS.desktop;
  const entries = new Map();
  let abort = new AbortController();
  let timer = 0;
  let loading = 0;
  const frustum = new Frustum();
  const matrix = new Matrix4();
  const sphere = new Sphere();
  const centre = new Vector3();

  function stepFor(drawn) {
    return STEPS.find((s) => s * SLACK >= drawn && s <= cap) ?? STEPS.filter((s) => s <= cap).pop();
  }
  // Not drawn yet (a canvas without a size, a hidden page): the middle of the steps.
  const firstStep = (drawn) => (drawn > 0 ? stepFor(drawn) : smallStep);

  function memory() {
    let bytes = 0;
    for (const e of entries.values()) bytes += textureBytes(...e.smallSize) + (e.large ? textureBytes(...e.large.size) : 0);
    return bytes;
  }

  // The view as the camera stands now: its focal length in device pixels, and its frustum.
  function look() {
    const height = renderer.domElement.height || 1;
    camera.updateMatrixWorld();
    matrix.multiplyMatrices(camera.projectionMatrix, camera.matrixWorldInverse);
    frustum.setFromProjectionMatrix(matrix);
    return height / (2 * Math.tan((camera.fov * Math.PI) / 360));
  }

  // Drawn size and whether any of it is in view. With its mesh (a unit plane scaled to the
  // picture), a picture's size is the drawing-buffer pixels its corners span, as wide and as
  // high, turned into the longer side a texture of its proportions needs to cover both; so a
  // work seen at a slant is asked for at the size of its near edge. One reaching behind the
  // camera is not in view, and keeps the size its distance gives (turning away from a work does
  // not give its texture back). Without a mesh: its longer side seen from its centre's distance.
  function gaugeOne(e, focal) {
    centre.set(...e.centre);
    const distance = Math.max(0.05, centre.distanceTo(camera.position));
    e.drawn = Math.round((e.size / distance) * focal);
    if (!e.mesh) {
      sphere.set(centre, e.size / 2);
      e.inView = frustum.intersectsSphere(sphere);
      return;
    }
    e.mesh.updateWorldMatrix(true, false);
    const { minX, minY, maxX, maxY, behind } = screenRect(e.mesh, camera, centre);
    e.inView = !behind && maxX > -1 && minX < 1 && maxY > -1 && minY < 1;
    if (behind) return;
    const wide = ((maxX - minX) / 2) * renderer.domElement.width;
    const high = ((maxY - minY) / 2) * renderer.domElement.height;
    const [w, h] = e.smallSize?.[0] ? e.smallSize : [1, 1];
    const longer = Math.max(w, h);
    e.drawn = Math.ceil(Math.max((wide * longer) / w, (high * longer) / h));
  }

  function measure() {
    const focal = look();
    for (const e of entries.values()) gaugeOne(e, focal);
  }

  function drop(e) {
    if (!e.large) return;
    e.apply(e.small);
    e.large.texture.dispose();
    e.large = null;
    invalidate();
  }

  function upgrade(e, step) {
    e.loading = step;
    loading++;
    const mine = abort;
    loadImageTexture(renditionUrl(e.url, { long: step }), { size: step, cap }, mine.signal).then(({ texture }) => {
      if (mine !== abort || !entries.has(e.key)) return texture.dispose();
      renderer.initTexture(texture);
      const size = sizeOf(texture);
      // The original is smaller than the step asked for: there is nothing larger to ask for.
      if (Math.max(...size) < step * 0.98) e.full = Math.max(...size);
      const old = e.large;
      e.large = { texture, size, step };
      e.apply(texture);
      old?.texture.dispose();
      invalidate();
    }, () => {
      e.failed = step;
    }).finally(() => {
      e.loading = 0;
      if (mine === abort) {
        loading--;
        check();
      }
    });
  }

  function check() {
    if (!entries.size || document.hidden) return;
    measure();
    const candidates = [];
    for (const e of entries.values()) {
      if (!e.url) continue;
      const want = stepFor(e.drawn);
      const have = e.large ? e.large.step : e.step;
      // Far away (drawn well under the first version, so that a step back and forth does not
      // fetch it again and again): the first version is enough, whether in view or not.
      if (e.large && e.drawn < e.step * DROP_BELOW) drop(e);
      else if (e.inView && want > have && !e.loading && !(e.full && e.full <= have) && e.failed !== want) {
        candidates.push({ e, want, gain: e.drawn / have });
      }
    }
    candidates.sort((a, b) => b.gain - a.gain);
    let bytes = memory();
    for (const { e, want } of candidates) {
      if (loading >= UPGRADES_AT_ONCE) break;
      const [w, h] = e.smallSize;
      const k = want / Math.max(w, h, 1);
      const cost = textureBytes(Math.round(w * k), Math.round(h * k)) - (e.large ? textureBytes(...e.large.size) : 0);
      if (bytes + cost > budget) {
        // Works out of view give their large textures back first, the least needed first.
        const spare = [...entries.values()].filter((o) => o.large && !o.inView && o !== e)
          .sort((a, b) => a.drawn / a.large.step - b.drawn / b.large.step);
        while (bytes + cost > budget && spare.length) {
          const o = spare.shift();
          bytes -= textureBytes(...o.large.size);
          drop(o);
        }
        if (bytes + cost > budget) continue;
      }
      bytes += cost;
      upgrade(e, want);
    }
  }

  function schedule() {
    if (!timer && entries.size) timer = setInterval(check, CHECK_EVERY);
  }

  return {
    cap,
    budget,
    track(key, { id, url, texture, centre: at, size, mesh, apply, step = smallStep }) {
      const smallSize = sizeOf(texture);
      // The original is smaller than the step asked for: there is nothing larger to ask for.
      const longer = Math.max(...smallSize);
      entries.set(key, {
        key, id, url, small: texture, smallSize, step, centre: at, size, mesh, apply: apply || (() => {}),
        large: null, loading: 0, full: longer < step * 0.98 ? longer : 0, failed: 0, drawn: 0, inView: false,
      });
      // Only pictures that can be asked for at another size need watching.
      if (url) {
        schedule();
        check();
      }
    },
    /** Frees every larger texture and forgets the pictures (a room is left). */
    clear() {
      abort.abort();
      abort = new AbortController();
      loading = 0;
      for (const e of entries.values()) e.large?.texture.dispose();
      entries.clear();
      clearInterval(timer);
      timer = 0;
    },
    check,
    /**
     * Pictures not yet shown, most needed first: those in view before the rest, the larger on
     * screen (the nearer) first. items: [{ centre, size, mesh }] (metres); answers
     * [{ item, inView, step }] in that order, step: the size to ask for first (its drawn size's;
     * out of view, at most the middle step).
     */
    order(items) {
      const focal = look();
      const gauged = items.map((item) => {
        const g = { centre: item.centre, size: item.size, mesh: item.mesh, drawn: 0, inView: false };
        gaugeOne(g, focal);
        // A work out of view (beside or behind the visitor, where its distance alone would ask
        // for a large one) comes no larger than the middle step, until it is turned to.
        const step = g.inView ? firstStep(g.drawn) : Math.min(firstStep(g.drawn), smallStep);
        return { item, inView: g.inView, drawn: g.drawn, step };
      });
      gauged.sort((a, b) => (b.inView - a.inView) || (b.drawn - a.drawn));
      return gauged;
    },
    /** Per work: the texture now shown and its drawn size, in device pixels; the memory estimate. */
    stats() {
      if (entries.size && !document.hidden) measure();
      const works = [...entries.values()].map((e) => {
        const [width, height] = e.large ? e.large.size : e.smallSize;
        return {
          id: e.id, texture: Math.max(width, height), width, height, drawn: e.drawn, inView: e.inView,
          onBucket: !!e.url, loading: e.loading || 0,
        };
      });
      return { works, memory: memory(), budget, cap, phone };
    },
  };
}
