// Deep-zoom tiles of pictures on the venue's bucket, cut by the object store's own image
// processing: each tile is a region of the original (`crop`) brought to the tile's size
// (`resize`), so the finest level arrives tile by tile and the original is never downloaded.
// Which pictures lie on the bucket is renditions.js's to say; pictures from anywhere else are
// shown as they are.
import { onBucket } from '../../shared/renditions.js';

export const TILE = 512; // pixels of a tile's longer side, at every level
const FEWEST = 256; // the coarsest level still shows this many pixels across the longer side

export { onBucket };

/** The picture's address with an image-processing instruction, in the store's own syntax. */
export function processed(url, instruction) {
  const u = new URL(url, location.href);
  u.hash = '';
  return `${u.href}${u.search ? '&' : '?'}x-oss-process=image/${instruction}`;
}

/** The original's size in pixels, as the store reports it ({ ImageWidth: { value } ... }). */
export async function imageSize(url, signal) {
  const res = await fetch(processed(url, 'info'), { signal, mode: 'cors', credentials: 'omit' });
  if (!res.ok) throw new Error(`image info ${res.status}`);
  const info = await res.json();
  const width = Number(info?.ImageWidth?.value);
  const height = Number(info?.ImageHeight?.value);
  if (!(width > 0 && height > 0)) throw new Error('image info without a size');
  return { width, height };
}

/**
 * Levels of a picture of width x height: the finest (maxLevel) is the original, each level
 * below halves it. Tile (x, y) of level L covers TILE x TILE pixels of that level and OVERLAP
 * more on every side that has a neighbour; in the original that is the region crop(x, y, w, h),
 * shown at out pixels across.
 */
export function levels(width, height) {
  const longer = Math.max(width, height, 1);
  const maxLevel = Math.ceil(Math.log2(longer));
  const minLevel = maxLevel - Math.max(0, Math.floor(Math.log2(longer / FEWEST)));
  return { minLevel, maxLevel };
}

// Neighbouring tiles share this many pixels of their level, as deep-zoom pyramids do: a tile
// drawn scaled and at a fractional screen position is smoothed at its edges from its own pixels
// only, and the neighbour drawn over the shared strip puts the true pixels there instead. Two, so
// that the strip still covers a whole screen pixel on a level shown at half its size.
export const OVERLAP = 2;

export function tileRegion(width, height, maxLevel, level, x, y) {
  const factor = 2 ** (maxLevel - level); // original pixels under one pixel of the level
  // The tile's place in its level, exactly as the viewer lays it out.
  const left = x === 0 ? 0 : x * TILE - OVERLAP;
  const top = y === 0 ? 0 : y * TILE - OVERLAP;
  const across = TILE + (x === 0 ? 1 : 2) * OVERLAP;
  const down = TILE + (y === 0 ? 1 : 2) * OVERLAP;
  const rx = left * factor;
  const ry = top * factor;
  const w = Math.min(across * factor, width - rx);
  const h = Math.min(down * factor, height - ry);
  const out = Math.max(1, Math.round(w / factor));
  return { x: rx, y: ry, w, h, out };
}

export function tileUrl(url, r) {
  const crop = `crop,x_${r.x},y_${r.y},w_${r.w},h_${r.h}`;
  return processed(url, r.out === r.w ? crop : `${crop}/resize,w_${r.out}`);
}

/** An OpenSeadragon tile source that asks the store for every tile. */
export function bucketTileSource(url, { width, height }) {
  const { minLevel, maxLevel } = levels(width, height);
  return {
    width,
    height,
    tileSize: TILE,
    tileOverlap: OVERLAP,
    minLevel,
    maxLevel,
    getTileUrl: (level, x, y) => tileUrl(url, tileRegion(width, height, maxLevel, level, x, y)),
    // Works are opaque. A tile the viewer takes for transparent (any PNG) has its rectangle
    // cleared before it is drawn, and at a fractional position that clearing eats into the
    // neighbour beneath the shared strip, so the overlap would still show a hairline.
    hasTransparency: () => false,
  };
}
