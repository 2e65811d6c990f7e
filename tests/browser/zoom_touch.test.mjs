// The zoom viewer and walking by touch, in real Chromium against the real binary and the local
// object store: a picture on the bucket is shown at full resolution from tiles the store cuts,
// never from the original; on a phone a tap opens a work and the move pad walks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { launch, guardedPage } from './lib/browser.mjs';
import { png, painting } from './lib/png.mjs';
import { startConsoleVenue, objectPath } from './lib/console.mjs';

const env = process.env;
const BUCKET = `http://${env.VENUE_OSS_BUCKET}.localhost:${env.VENUE_OSS_PORT}`;
// Every pixel tells where it is: red and green are x and y (mod 256), blue a one-pixel
// checkerboard that any rendition below full resolution blurs to grey.
const WIDTH = 3000;
const HEIGHT = 2000;
const pattern = (x, y) => [x & 255, y & 255, (x + y) & 1 ? 255 : 0];

let venue;
let browser;
let exhibitionId;
let pictureUrl;
let pictureWork;

/** Puts a file into the local store as the console's upload would, with its content type. */
function putObject(key, bytes, type = 'image/png') {
  const url = `${BUCKET}/${key}`;
  const path = objectPath(url);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, bytes);
  const meta = join(env.VENUE_OSS_DATA, 'meta', env.VENUE_OSS_BUCKET, `${key}.type`);
  mkdirSync(dirname(meta), { recursive: true });
  writeFileSync(meta, type);
  return url;
}

before(async () => {
  venue = await startConsoleVenue('zoom');
  browser = await launch();
  const stamp = `${process.pid}-${Date.now()}`;
  pictureUrl = putObject(`tests/zoom-${stamp}/pattern.png`, png(WIDTH, HEIGHT, pattern));
  exhibitionId = await venue.seedExhibition({ title: '细看', opening_ceremony_used: 0 });
  pictureWork = await venue.seedExhibit(exhibitionId, { number: 1, title: '像素', url: pictureUrl, width: 1.5, height: 1.0, introduction: '每个像素都不同' });
  await venue.seedExhibit(exhibitionId, { number: 2, title: '色带', url: putObject(`tests/zoom-${stamp}/bands.png`, painting(600, 400, 200)), width: 1.5, height: 1.0 });
});

after(async () => {
  await browser?.close();
  await venue?.stop();
});

const ready = (page) => page.waitForFunction(() => document.body.dataset.ready === 'true' && document.getElementById('app').getAttribute('aria-busy') === 'false');

/** The page learns the bucket's origin from a <meta> that the server writes; added if missing. */
async function withMediaOrigin(page) {
  await page.addInitScript((origin) => {
    document.addEventListener('DOMContentLoaded', () => {
      if (document.querySelector('meta[name="venue-media-origin"]')) return;
      const m = document.createElement('meta');
      m.name = 'venue-media-origin';
      m.content = origin;
      document.head.appendChild(m);
    });
  }, BUCKET);
}

/** Pixels of the middle size x size square of an element's screenshot, decoded in the page. */
async function middlePixels(page, locator, size) {
  const shot = await locator.screenshot();
  return page.evaluate(async ([b64, n]) => {
    const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const c = new OffscreenCanvas(bitmap.width, bitmap.height);
    const g = c.getContext('2d');
    g.drawImage(bitmap, 0, 0);
    const x0 = Math.floor(bitmap.width / 2) - n / 2;
    const y0 = Math.floor(bitmap.height / 2) - n / 2;
    return { width: n, height: n, data: Array.from(g.getImageData(x0, y0, n, n).data) };
  }, [shot.toString('base64'), size]);
}

test('the zoom viewer shows a region of a picture on the bucket at full resolution, from tiles', async () => {
  const page = await guardedPage(browser);
  await withMediaOrigin(page);
  await page.goto(venue.url(`/exhibition?id=${exhibitionId}&enter=1`));
  await ready(page);
  await page.getByRole('button', { name: '目录模式' }).click();
  const item = page.locator('.catalogue-item').filter({ hasText: '像素' });
  const opener = item.getByRole('button', { name: /^放大查看/ });
  await opener.waitFor();

  // The catalogue's own pictures have arrived; what follows is the viewer's.
  await page.waitForFunction(() => [...document.querySelectorAll('.catalogue-media img')].every((i) => i.complete));
  const requests = [];
  page.on('request', (r) => { if (r.url().startsWith(BUCKET)) requests.push(r.url()); });
  await opener.click();
  const viewer = page.getByRole('dialog', { name: '放大查看《像素》' });
  await viewer.waitFor();
  assert.ok(await page.evaluate(() => document.querySelector('dialog.zoom').zoom.ready), 'the first tiles are drawn');
  for (const name of ['放大', '缩小', '适合窗口', '关闭放大查看']) await viewer.getByRole('button', { name, exact: true }).waitFor();
  await page.shot('zoom-fit');

  // Image pixel (1234, 777) in the middle, two screen pixels per pixel of the original, drawn
  // without smoothing so that each screen pixel reads back one pixel of what arrived.
  const [cx, cy] = [1234, 777];
  await page.evaluate(([x, y]) => {
    const { zoom } = document.querySelector('dialog.zoom');
    zoom.viewer.drawer.setImageSmoothingEnabled(false);
    zoom.showAt(x, y, 2);
  }, [cx, cy]);
  await page.waitForFunction(() => {
    const v = document.querySelector('dialog.zoom').zoom.viewer;
    const item = v.world.getItemAt(0);
    const drawn = item.getTilesToDraw();
    return item.getFullyLoaded() && drawn.length > 0 && drawn.every((d) => d.level === item.source.maxLevel && d.tile.loaded);
  });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.shot('zoom-full');

  const stage = viewer.locator('.zoom-stage');
  const img = await middlePixels(page, stage, 320);
  const at = (x, y) => img.data.slice((y * img.width + x) * 4, (y * img.width + x) * 4 + 3);
  const wrap = (d) => ((d % 256) + 384) % 256 - 128;
  const middle = at(Math.floor(img.width / 2), Math.floor(img.height / 2));
  assert.ok(Math.abs(wrap(middle[0] - (cx & 255))) <= 2 && Math.abs(wrap(middle[1] - (cy & 255))) <= 2, `the middle shows (${cx}, ${cy}): ${middle}`);
  // Every sampled screen pixel is one pixel of the original, unblurred: its checkerboard blue
  // agrees with the parity of the position its red and green name, and positions advance at
  // one original pixel per two screen pixels.
  let checked = 0;
  for (let y = 10; y < img.height - 10; y += 7) {
    for (let x = 10; x < img.width - 10; x += 5) {
      const [r, g, b] = at(Math.floor(x), Math.floor(y));
      assert.ok(b === 0 || b === 255, `blue at ${x},${y} is ${b}: not full resolution`);
      assert.equal(b === 255, ((r + g) & 1) === 1, `checkerboard at ${x},${y}`);
      const dx = Math.round((x - img.width / 2) / 2);
      assert.ok(Math.abs(wrap(r - middle[0] - dx)) <= 1, `column at ${x},${y}: ${r} vs ${middle[0]} + ${dx}`);
      checked++;
    }
  }
  assert.ok(checked > 2000);

  // Tiles cut by the store, the finest ones at the original's own pixels; never the original.
  assert.ok(requests.length > 0);
  assert.ok(requests.every((u) => u.includes('x-oss-process=image/')), `only processed requests: ${requests.filter((u) => !u.includes('x-oss-process'))}`);
  assert.ok(requests.some((u) => u.endsWith('x-oss-process=image/info')));
  // A tile is 512 pixels of its level and the two it shares with each neighbour.
  assert.ok(requests.some((u) => /x-oss-process=image\/crop,x_\d+,y_\d+,w_51[2-6],h_51[2-6]$/.test(u)), 'a full-resolution tile');
  assert.ok(requests.some((u) => /crop,x_\d+,y_\d+,w_\d+,h_\d+\/resize,w_51[2-6]$/.test(u)), 'a coarser level');

  // Escape closes and focus returns to the opener.
  await viewer.getByRole('button', { name: '缩小', exact: true }).click();
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '放大查看《像素》');
  page.assertClean();
  await page.context().close();
});

test('neighbouring tiles meet without a seam, wherever their edge falls on the screen', async () => {
  // A flat picture: any pixel of another colour where two tiles meet is a seam.
  const FLAT = [200, 120, 60];
  const flat = putObject(`tests/zoom-flat-${process.pid}-${Date.now()}/flat.png`, png(1600, 1200, () => FLAT));
  const work = await venue.seedExhibit(exhibitionId, { number: 3, title: '平涂', url: flat, width: 1.6, height: 1.2 });
  const page = await guardedPage(browser);
  await withMediaOrigin(page);
  await page.goto(venue.url(`/exhibition?id=${exhibitionId}&enter=1&work=${work}`));
  const panel = page.getByRole('dialog').filter({ has: page.locator('#panel-title') });
  await panel.getByRole('button', { name: /^放大查看/ }).click();
  const viewer = page.getByRole('dialog', { name: '放大查看《平涂》' });
  await viewer.waitFor();
  assert.ok(await page.evaluate(() => document.querySelector('dialog.zoom').zoom.ready));
  const stage = viewer.locator('.zoom-stage');
  // Tile edges (at multiples of 512 pixels of their level) at fractional screen positions,
  // once on the finest level and once on a coarser one; the corner of four tiles in the middle.
  for (const [at, scale] of [[512.3, 1.37], [1024.6, 0.61]]) {
    await page.evaluate(([x, s]) => document.querySelector('dialog.zoom').zoom.showAt(x, x, s), [at, scale]);
    await page.waitForFunction(() => {
      const item = document.querySelector('dialog.zoom').zoom.viewer.world.getItemAt(0);
      const drawn = item.getTilesToDraw();
      return item.getFullyLoaded() && drawn.length > 1 && drawn.every((d) => d.tile.loaded);
    });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.shot(`zoom-seam-${scale}`);
    const img = await middlePixels(page, stage, 40);
    const off = [];
    for (let i = 0; i < img.data.length; i += 4) {
      const px = img.data.slice(i, i + 3);
      if (px.some((v, k) => Math.abs(v - FLAT[k]) > 3)) off.push(`${(i / 4) % img.width},${Math.floor(i / 4 / img.width)}: ${px}`);
    }
    assert.deepEqual(off, [], `at ${scale} screen pixels a pixel, the picture is flat across the tiles' edges`);
  }
  page.assertClean();
  await page.context().close();
});

test('the panel shows a rendition of a picture on the bucket, with its zoom button right under it', async () => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    const page = await guardedPage(browser, { viewport });
    await withMediaOrigin(page);
    const requests = [];
    page.on('request', (r) => { if (r.url().startsWith(BUCKET)) requests.push(r.url()); });
    await page.goto(venue.url(`/exhibition?id=${exhibitionId}&enter=1&work=${pictureWork}`));
    const panel = page.getByRole('dialog').filter({ has: page.locator('#panel-title') });
    await panel.locator('.offer-form').waitFor();
    const picture = panel.locator('.panel-media img');
    await page.waitForFunction(() => document.querySelector('.panel-media img')?.complete);
    assert.match(await picture.evaluate((img) => img.currentSrc), /x-oss-process=image\/resize,w_\d+/);
    assert.ok(!requests.includes(pictureUrl), 'never the original');
    const below = await picture.boundingBox();
    const button = await panel.getByRole('button', { name: /^放大查看/ }).boundingBox();
    const gap = button.y - (below.y + below.height);
    assert.ok(gap >= 0 && gap < 24, `${viewport.width} px: the button ${gap} px under the picture`);
    assert.ok(button.y + button.height <= viewport.height, `${viewport.width} px: the button is in view`);
    await page.shot(`panel-zoom-button-${viewport.width}`);
    page.assertClean();
    await page.context().close();
  }
});

test('a picture from another host zooms on itself, opened from the panel', async () => {
  const other = venue.addImage('elsewhere.png', painting(800, 500, 90));
  await venue.db.execute('UPDATE exhibits SET url = ? WHERE exhibition_id = ? AND number = 2', [other, exhibitionId]);
  const page = await guardedPage(browser, { viewport: { width: 390, height: 844 } });
  await withMediaOrigin(page);
  await page.goto(venue.url(`/exhibition?id=${exhibitionId}&enter=1`));
  await ready(page);
  await page.getByRole('button', { name: '目录模式' }).click();
  await page.locator('.catalogue-item').filter({ hasText: '色带' }).getByRole('button', { name: /详情与出价/ }).click();
  const panel = page.getByRole('dialog').filter({ has: page.locator('#panel-title') });
  await panel.locator('.offer-form').waitFor();
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await panel.getByRole('button', { name: /^放大查看/ }).click();
  const viewer = page.getByRole('dialog', { name: '放大查看《色带》' });
  await viewer.waitFor();
  assert.ok(await page.evaluate(() => document.querySelector('dialog.zoom').zoom.ready));
  assert.ok(!requests.some((u) => u.includes('x-oss-process')), 'no processing asked of another host');
  // The keyboard zooms: focus starts on the picture, and the =/+ key brings it closer.
  const zoomNow = () => page.evaluate(() => document.querySelector('dialog.zoom').zoom.viewer.viewport.getZoom(true));
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '《色带》的放大视图。加号、减号键缩放，方向键或 W A S D 平移，0 复位。');
  const before = await zoomNow();
  await page.keyboard.press('Equal');
  await page.waitForFunction((z) => document.querySelector('dialog.zoom').zoom.viewer.viewport.getZoom(true) > z * 1.05, before);
  await page.shot('zoom-phone');
  await viewer.getByRole('button', { name: '关闭放大查看' }).click();
  await viewer.waitFor({ state: 'detached' });
  assert.ok(await panel.isVisible(), 'the panel stays open beneath');
  page.assertClean();
  await page.context().close();
});

const PHONE = { viewport: { width: 390, height: 844 }, reducedMotion: 'reduce', context: { hasTouch: true, isMobile: true, deviceScaleFactor: 2 } };

test('on a phone a tap opens the work in view, and the move pad walks', async () => {
  const page = await guardedPage(browser, PHONE);
  await page.goto(venue.url(`/exhibition?id=${exhibitionId}&enter=1`));
  await ready(page);
  assert.match(await page.locator('.help-note').textContent(), /轻点作品/, 'the hint speaks of touch');
  const canvas = page.locator('.stage canvas');

  // The pad holds like a key: a finger held on "forward" walks until it lifts.
  const pad = page.getByRole('group', { name: '行走' });
  const forward = pad.getByRole('button', { name: '向前走' });
  for (const b of await pad.getByRole('button').all()) {
    const box = await b.boundingBox();
    assert.ok(box.width >= 44 && box.height >= 44, 'pad buttons are at least 44 pixels');
  }
  const before = await canvas.screenshot();
  const box = await forward.boundingBox();
  const cdp = await page.context().newCDPSession(page);
  const point = [{ x: box.x + box.width / 2, y: box.y + box.height / 2 }];
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: point });
  await page.waitForTimeout(600);
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const after = await canvas.screenshot();
  assert.notDeepEqual(after, before, 'the view moved');
  await page.shot('touch-walked');

  // Face the first work (the keys' own "next work"), then tap the middle of the screen.
  await canvas.focus();
  await page.keyboard.press(']');
  await page.locator('.focus-note').filter({ hasText: '像素' }).waitFor();
  // The note says how to open it in words for a finger, not a key.
  assert.equal(await page.locator('.focus-note').textContent(), '《像素》 · 轻点查看');
  const c = await canvas.boundingBox();
  await page.touchscreen.tap(c.x + c.width / 2, c.y + c.height / 2);
  const panel = page.getByRole('dialog').filter({ has: page.locator('#panel-title') });
  await panel.locator('.offer-form').waitFor();
  assert.equal(await panel.locator('h2').first().textContent(), '像素');
  await page.shot('touch-panel');
  page.assertClean();
  await page.context().close();
});
