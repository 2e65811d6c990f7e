// The scene kit in real Chromium, on the real binary's self-check page (/test): the page reports
// WebGL and the canvas really draws; every exhibit of a room is hung, none over another, also
// when numbers run past the room's positions; keyboard focus, selection and the tour; and the
// page without WebGL says so without failing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { inflateSync } from 'node:zlib';
import { join } from 'node:path';
import { startVenue } from './lib/venue.mjs';
import { launch, guardedPage, OUT } from './lib/browser.mjs';
import { painting } from './lib/png.mjs';

let venue;
let browser;

before(async () => {
  venue = await startVenue('scene_kit');
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await venue?.stop();
});

// Decodes an 8-bit RGB or RGBA PNG (what Chromium's screenshots are) into rows of pixels.
function decodePng(buf) {
  let pos = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('latin1', pos + 4, pos + 8);
    const body = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, 'bit depth');
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels, `colour type ${body[9]}`);
    } else if (type === 'IDAT') data.push(body);
    pos += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      let p;
      if (f === 0) p = 0;
      else if (f === 1) p = a;
      else if (f === 2) p = b;
      else if (f === 3) p = (a + b) >> 1;
      else {
        const pa = Math.abs(b - c);
        const pb = Math.abs(a - c);
        const pc = Math.abs(a + b - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + x] = (v + p) & 0xff;
    }
  }
  return { width, height, channels, pixels: out };
}

function distinctColours({ width, height, channels, pixels }) {
  const seen = new Set();
  for (let y = 0; y < height; y += 4) {
    for (let x = 0; x < width; x += 4) {
      const i = (y * width + x) * channels;
      seen.add((pixels[i] >> 3) << 10 | (pixels[i + 1] >> 3) << 5 | (pixels[i + 2] >> 3));
    }
  }
  return seen.size;
}

async function openTest(page, query = '') {
  await page.goto(venue.url(`/test${query}`));
  await page.waitForFunction(() => ['yes', 'no'].includes(document.getElementById('app')?.dataset.webgl));
}

test('the self-check page reports WebGL and walks a sample room that really draws', async () => {
  const page = await guardedPage(browser);
  await openTest(page);
  assert.equal(await page.locator('#app').getAttribute('data-webgl'), 'yes');
  assert.match(await page.locator('#webgl-status').textContent(), /WebGL 可用/);
  assert.match(await page.content(), /webgl/i);
  await page.waitForFunction(() => document.getElementById('app').dataset.drawn === 'exhibition_hall');
  await page.waitForFunction(() => window.__sceneTest.scene.stats().pending === 0);
  // A room's first frame may draw its lit surfaces unlit; the settled room is lit.
  await page.waitForFunction(() => document.querySelector('canvas.scene-canvas').sceneProbe.programs().some((p) => p.startsWith('lambert')));

  // Every look draws: read back the canvas from a screenshot, and keep one picture of each.
  for (const kind of ['exhibition_hall', 'studio_modern', 'studio_ancient', 'opening_ceremony']) {
    await page.locator(`button[data-kind="${kind}"]`).click();
    await page.waitForFunction((k) => document.getElementById('app').dataset.drawn === k, kind);
    await page.waitForFunction(() => window.__sceneTest.scene.stats().pending === 0);
    const shot = await page.locator('canvas.scene-canvas').screenshot({ path: join(OUT, `scene-kit-${kind}.png`) });
    const colours = distinctColours(decodePng(shot));
    assert.ok(colours > 40, `${kind}: the canvas shows ${colours} colours`);
    const stats = await page.evaluate(() => window.__sceneTest.scene.stats());
    assert.equal(stats.exhibitsPlaced, 10, kind);
    assert.equal(stats.texturesFailed, 0, kind);
  }

  // Keyboard: the canvas takes focus, ] and [ move among the exhibits, Enter opens one.
  await page.locator('button[data-kind="exhibition_hall"]').click();
  await page.waitForFunction(() => document.getElementById('app').dataset.drawn === 'exhibition_hall');
  const canvas = page.locator('canvas.scene-canvas');
  const camera = () => page.evaluate(() => window.__sceneTest.scene.camera());

  // The pointer: a click on the floor walks there, a click on an exhibit opens it.
  await canvas.scrollIntoViewIfNeeded();
  const box = await canvas.boundingBox();
  const start = await camera();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height * 0.85);
  await page.waitForFunction(() => window.__sceneTest.scene.stats().sleeping);
  const walked = await camera();
  assert.ok(start.z - walked.z > 1, `a click on the floor walks ahead (${start.z} to ${walked.z})`);
  await page.evaluate(() => window.__sceneTest.scene.focusExhibit(5));
  await page.waitForFunction(() => window.__sceneTest.scene.stats().sleeping);
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  assert.equal(await page.locator('.check-now').textContent(), '已选择：占位作品 5');

  assert.equal(await canvas.getAttribute('tabindex'), '0');
  assert.ok(await canvas.getAttribute('aria-label'));
  await canvas.focus();
  await page.keyboard.press(']');
  await page.waitForFunction(() => document.querySelector('.check-now').textContent === '面前：占位作品 6');
  await page.keyboard.press('[');
  await page.keyboard.press('[');
  await page.waitForFunction(() => document.querySelector('.check-now').textContent === '面前：占位作品 4');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('.check-now').textContent(), '已选择：占位作品 4');

  await canvas.focus();

  // Walking into a wall stops at the wall: hold W until the visitor stands still.
  await page.keyboard.down('KeyW');
  let previous = await camera();
  for (let i = 0; i < 100; i++) {
    await page.waitForTimeout(150);
    const now = await camera();
    if (Math.hypot(now.x - previous.x, now.z - previous.z) < 1e-4) break;
    previous = now;
  }
  await page.keyboard.up('KeyW');
  const walls = await page.evaluate(() => window.__sceneTest.scene.placements());
  const xs = walls.map((p) => p.centre[0]);
  const zs = walls.map((p) => p.centre[2]);
  assert.ok(previous.x > Math.min(...xs) && previous.x < Math.max(...xs), `inside across: ${previous.x}`);
  assert.ok(previous.z > Math.min(...zs) && previous.z < Math.max(...zs), `inside in depth: ${previous.z}`);

  // The tour walks the exhibits and any key stops it; then the loop goes back to sleep.
  await page.locator('.check-tools button:has-text("开始导览")').click();
  await page.waitForFunction(() => window.__sceneTest.scene.stats().tour);
  await canvas.focus();
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !window.__sceneTest.scene.stats().tour);
  assert.equal(await page.locator('.check-tools button[aria-pressed]').last().textContent(), '开始导览');
  await page.waitForFunction(() => window.__sceneTest.scene.stats().sleeping);
  await page.shot('scene-kit-page');
  // Disposing frees the room and takes the canvas away, without a complaint.
  await page.evaluate(() => window.__sceneTest.scene.dispose());
  assert.equal(await page.locator('canvas.scene-canvas').count(), 0);
  page.assertClean();
  await page.context().close();
});

test('every exhibit is hung once, none over another, also past the positions and with gaps', async () => {
  const good = venue.addImage('kit-wide.png', painting(300, 150, 20));
  // Larger than any texture the kit makes: drawn down before upload.
  const tall = venue.addImage('kit-tall.png', painting(1200, 3000, 200));
  const missing = venue.url('/view/images/test/kit-missing.png');
  const page = await guardedPage(browser, { reducedMotion: 'reduce', allow: [(p) => p.includes('kit-missing.png') || p.includes('404')] });
  await openTest(page);

  const numbers = [1, 2, 3, 7, 40, 41, 41, 0, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25];
  const exhibits = numbers.map((n, i) => ({
    id: 100 + i,
    number: n,
    // Known sizes, sizes from the image's aspect, wide and tall works, offsets that push sideways.
    width: [1.2, 0, 3.5, 0.6, 0, 2.2, 1][i % 7],
    height: [1.5, 0, 1.2, 2.4, 1.0, 0, 1][i % 7],
    offset_x: i % 5 === 0 ? 1.5 : i % 5 === 1 ? -0.8 : 0,
    offset_y: i % 6 === 0 ? 2 : 0,
    url: [good, tall, missing, '', 'javascript:alert(1)'][i % 5],
    title: `展品${n}`,
    stay_time: 1,
  }));
  const baseSlots = { exhibition_hall: 12, studio_modern: 8, studio_ancient: 10, opening_ceremony: 6 };
  for (const kind of Object.keys(baseSlots)) {
    await page.evaluate(([k, e]) => window.__sceneTest.show(k, e, { title: '布局', cover: '' }), [kind, exhibits]);
    await page.waitForFunction(() => window.__sceneTest.scene.stats().pending === 0);
    const { placements, stats } = await page.evaluate(() => ({ placements: window.__sceneTest.scene.placements(), stats: window.__sceneTest.scene.stats() }));
    assert.equal(stats.exhibitsPlaced, exhibits.length, `${kind}: every exhibit placed`);
    assert.deepEqual(placements.map((p) => p.id).sort(), exhibits.map((e) => e.id).sort(), `${kind}: each exhibit once`);
    assert.equal(new Set(placements.map((p) => p.slot)).size, placements.length, `${kind}: distinct positions`);
    // An exhibit whose number is a position of the room hangs there (the first of a repeated number).
    for (const p of placements) {
      if (p.number >= 1 && p.number <= baseSlots[kind]) assert.equal(p.slot, p.number, `${kind}: exhibit ${p.id}`);
    }
    for (let i = 0; i < placements.length; i++) {
      for (let j = i + 1; j < placements.length; j++) {
        const a = placements[i].bounds;
        const b = placements[j].bounds;
        const apart = [0, 1, 2].some((k) => a.max[k] <= b.min[k] + 1e-6 || b.max[k] <= a.min[k] + 1e-6);
        assert.ok(apart, `${kind}: ${placements[i].id} and ${placements[j].id} overlap`);
      }
    }
    const centres = new Set(placements.map((p) => p.centre.map((v) => v.toFixed(2)).join()));
    assert.equal(centres.size, placements.length, `${kind}: distinct centres`);
    // Pictures: two real images load; a missing one, an empty and a non-http address show framed titles.
    assert.equal(stats.texturesLoaded, 9, `${kind}: images loaded`);
    assert.equal(stats.texturesFailed, 12, `${kind}: failed images shown as titles`);
    await page.locator('canvas.scene-canvas').screenshot({ path: join(OUT, `scene-kit-layout-${kind}.png`) });
  }

  // With reduced motion, the tour cuts from exhibit to exhibit: the camera is at the first at once.
  const before = await page.evaluate(() => window.__sceneTest.scene.camera());
  const first = await page.evaluate(() => {
    window.__sceneTest.scene.startTour();
    return { cam: window.__sceneTest.scene.camera(), stats: window.__sceneTest.scene.stats() };
  });
  assert.ok(first.stats.tour);
  assert.notDeepEqual(first.cam, before, 'the tour cut to the first exhibit at once');
  await page.evaluate(() => window.__sceneTest.scene.stopTour());
  page.assertClean();
  await page.context().close();
});

test('without WebGL the self-check page says so and nothing fails', async () => {
  const noGl = await launch({ webgl: false });
  try {
    const page = await guardedPage(noGl);
    await openTest(page);
    assert.equal(await page.locator('#app').getAttribute('data-webgl'), 'no');
    assert.match(await page.locator('#webgl-status').textContent(), /无法使用 WebGL/);
    assert.equal(await page.locator('canvas').count(), 0);
    await page.shot('scene-kit-no-webgl');
    page.assertClean();
  } finally {
    await noGl.close();
  }
});
