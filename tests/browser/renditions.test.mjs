// Pictures at the size they are seen, in real Chromium against the local object store: a scene
// asks the bucket for small renditions first and a larger one for a work brought close; pictures
// on another host load as they are; home cards offer their covers through srcset; the opening
// ceremony fetches its cover once for the page and the scene together.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startConsoleVenue } from './lib/console.mjs';
import { launch, guardedPage } from './lib/browser.mjs';
import { painting } from './lib/png.mjs';

const env = process.env;
const BUCKET = env.VENUE_OSS_BUCKET || 'venue-media';
const BUCKET_ORIGIN = `http://${BUCKET}.localhost:${env.VENUE_OSS_PORT}`;

let venue;
let browser;

/** Puts a picture straight into the local store's files and answers its public address. */
function storeObject(key, bytes, type = 'image/png') {
  const data = env.VENUE_OSS_DATA;
  const file = join(data, 'objects', BUCKET, key);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, bytes);
  const meta = join(data, 'meta', BUCKET, `${key}.type`);
  mkdirSync(dirname(meta), { recursive: true });
  writeFileSync(meta, type);
  return `${BUCKET_ORIGIN}/${key}`;
}

// The server names its bucket's public origin in a meta of every visitor page; here it is set
// first in <head>, so the pages see the local store's origin whatever the configuration says.
async function bucketPage(options) {
  const page = await guardedPage(browser, options);
  await page.addInitScript((origin) => {
    const put = () => {
      const m = document.createElement('meta');
      m.name = 'venue-media-origin';
      m.content = origin;
      document.head.prepend(m);
    };
    if (document.head) put();
    else new MutationObserver((_, o) => { if (document.head) { o.disconnect(); put(); } }).observe(document, { childList: true, subtree: true });
  }, BUCKET_ORIGIN);
  page.requested = [];
  page.on('request', (r) => page.requested.push(r.url()));
  return page;
}

const processOf = (url) => new URL(url).searchParams.get('x-oss-process');
const run = `r${Date.now().toString(36)}`;

before(async () => {
  // Configured with the local store, whose origin the pages' security policy then allows.
  venue = await startConsoleVenue('renditions');
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await venue?.stop();
});

// The sizes a scene asks the bucket for (web/src/shared/renditions.js's STEPS).
const STEPS = [64, 128, 256, 512, 1024, 2048];
const longOf = (url) => Number(/resize,l_(\d+)/.exec(processOf(url) || '')?.[1]);

test('a scene asks the bucket for renditions at the size drawn, a work brought close for a larger one, another host as it is', async () => {
  const urls = [0, 1, 2].map((i) => storeObject(`users/1/exhibits/${run}-work-${i}.png`, painting(1600, 1200, i * 90)));
  const elsewhere = venue.addImage('elsewhere.png', painting(640, 480, 300));
  const page = await bucketPage({ reducedMotion: 'reduce' });
  await page.goto(venue.url('/test'));
  await page.waitForFunction(() => document.getElementById('app')?.dataset.drawn === 'exhibition_hall');
  const exhibits = [...urls, elsewhere].map((url, i) => ({
    id: 100 + i, number: i + 1, width: 1.6, height: 1.2, offset_x: 0, offset_y: 0, url, title: `作品 ${i + 1}`, stay_time: 1,
  }));
  await page.evaluate((list) => window.__sceneTest.show('exhibition_hall', list), exhibits);
  await page.waitForFunction(() => window.__sceneTest.scene.stats().pending === 0);

  const stats = await page.evaluate(() => document.querySelector('canvas.scene-canvas').sceneProbe.textureStats());
  assert.ok(stats.works.some((w) => w.inView && w.onBucket), 'a work on the bucket in view');
  for (const [i, url] of urls.entries()) {
    const asked = page.requested.filter((r) => r.startsWith(url));
    assert.ok(asked.length, `${url} was asked for`);
    assert.ok(asked.every((r) => /^image\/resize,l_\d+/.test(processOf(r) || '')), `only renditions of ${url}: ${asked}`);
    // Asked for once, at the first step that covers the size it is drawn at (the visitor has
    // not moved): not small first and larger after, and no more pixels than are drawn. A work
    // out of view (beside the visitor, drawn huge if it were turned to) no larger than 256.
    const work = stats.works.find((w) => w.id === 100 + i);
    assert.equal(asked.length, 1, `one request for ${url}: ${asked}`);
    if (work.inView) assert.equal(longOf(asked[0]), STEPS.find((step) => step >= work.drawn), `${url} asked for at ${longOf(asked[0])} px, drawn at ${work.drawn} px`);
    else assert.ok(longOf(asked[0]) <= 256, `${url}, out of view, asked for at ${longOf(asked[0])} px`);
  }
  assert.deepEqual(page.requested.filter((r) => r.startsWith(elsewhere.split('?')[0])), [elsewhere], 'another host: as it is');

  assert.equal(stats.works.length, 4);
  assert.ok(stats.works.filter((w) => w.onBucket).every((w) => w.texture <= 2048));
  assert.ok(stats.memory > 0 && stats.memory <= stats.budget);

  // Brought close, the first work is drawn hundreds of pixels wide: a larger rendition replaces
  // the small one, at one of the steps.
  await page.evaluate(() => window.__sceneTest.scene.focusExhibit(100));
  await page.waitForFunction(() => document.querySelector('canvas.scene-canvas').sceneProbe.textureStats().works.find((w) => w.id === 100).texture > 256);
  const near = (await page.evaluate(() => document.querySelector('canvas.scene-canvas').sceneProbe.textureStats())).works.find((w) => w.id === 100);
  assert.ok(near.drawn > 300, `drawn ${near.drawn}px`);
  const larger = page.requested.filter((r) => r.startsWith(urls[0]) && longOf(r) > longOf(page.requested.find((x) => x.startsWith(urls[0]))));
  assert.ok(larger.length, `a larger rendition was asked for: ${page.requested.filter((r) => r.startsWith(urls[0]))}`);
  assert.ok(longOf(larger.at(-1)) >= near.drawn * 0.98 || longOf(larger.at(-1)) >= 1600, `the larger one covers ${near.drawn}px: ${larger}`);
  assert.ok(near.texture <= 1600, 'never larger than the original');
  page.assertClean();
});

test('on a phone every work in view is asked for at once, the nearest first, before any work out of view', async () => {
  // A hall of 30 works (it grows to hold them): from the entrance some are in view, most are
  // not. The store's answers are held until the scene has asked for what it asks for at once.
  const urls = [];
  for (let i = 0; i < 30; i++) urls.push(storeObject(`users/1/exhibits/${run}-hall-${i}.png`, painting(400, 300, (i * 47) % 360)));
  const page = await bucketPage({ reducedMotion: 'reduce', viewport: { width: 390, height: 844 }, context: { deviceScaleFactor: 2, isMobile: true, hasTouch: true } });
  const held = [];
  let hold = true;
  await page.route(`${BUCKET_ORIGIN}/**`, (route) => (hold ? held.push(route) : route.continue()));
  await page.goto(venue.url('/test'));
  await page.waitForFunction(() => document.getElementById('app')?.dataset.drawn === 'exhibition_hall');
  const exhibits = urls.map((url, i) => ({
    id: 200 + i, number: i + 1, width: 1.6, height: 1.2, offset_x: 0, offset_y: 0, url, title: `作品 ${i + 1}`, stay_time: 1,
  }));
  await page.evaluate((list) => { window.__sceneTest.show('exhibition_hall', list); }, exhibits);
  // What is asked for before any answer: no more comes while none has arrived.
  for (let seen = -1; seen !== held.length;) {
    seen = held.length;
    await page.waitForTimeout(1000);
  }
  const atOnce = held.map((r) => r.request().url());
  hold = false;
  for (const r of held) await r.continue();
  await page.waitForFunction(() => window.__sceneTest.scene.stats().pending === 0);

  const shown = await page.evaluate(() => window.__sceneTest.scene.pictures());
  const stats = await page.evaluate(() => window.__sceneTest.scene.textureStats());
  const inView = shown.filter((p) => p.inView).map((p) => urls[p.id - 200]);
  assert.ok(inView.length > 6, `more works in view than a browser's connections to one origin (${inView.length})`);
  assert.ok(inView.length < urls.length, 'some works out of view');
  const firstAsked = (url) => page.requested.findIndex((r) => r.startsWith(url));
  for (const url of inView) assert.ok(atOnce.some((r) => r.startsWith(url)), `${url}, in view, asked for before any answer`);
  const lastInView = Math.max(...inView.map(firstAsked));
  const outOfView = urls.filter((u) => !inView.includes(u));
  assert.ok(outOfView.every((u) => firstAsked(u) > lastInView), 'nothing out of view before everything in view');
  // The nearest first: the work asked for first is drawn the largest of all.
  const drawn = (url) => stats.works.find((w) => w.id === 200 + urls.indexOf(url)).drawn;
  const first = urls.find((u) => firstAsked(u) === Math.min(...urls.map(firstAsked)));
  assert.equal(drawn(first), Math.max(...inView.map(drawn)), 'the largest on screen first');
  // And sharp as it is: each work in view shows a texture at least as large as it is drawn.
  for (const p of shown.filter((x) => x.inView)) {
    assert.ok(p.texture[0] >= p.drawn[0] * 0.98 && p.texture[1] >= p.drawn[1] * 0.98, `work ${p.id}: ${p.texture} for ${p.drawn}`);
  }
  page.assertClean();
});

test('home cards offer bucket covers through srcset, the first row at once; other covers as they are', async () => {
  const onBucket = storeObject(`users/1/covers/${run}-cover.png`, painting(1200, 900, 40));
  const elsewhere = venue.addImage('cover-elsewhere.png', painting(400, 300, 200));
  await venue.seedExhibition({ title: '远方的封面', cover: elsewhere, start_time: new Date(Date.now() - 2 * 86400000) });
  await venue.seedExhibition({ title: '桶里的封面', cover: onBucket });
  const page = await bucketPage({ viewport: { width: 390, height: 844 } });
  await page.goto(venue.url('/'));
  const card = page.locator('.list-section').first().locator('.card img.cover');
  await card.first().waitFor();
  const imgs = await card.evaluateAll((list) => list.map((img) => ({
    src: img.getAttribute('src'), srcset: img.getAttribute('srcset'), sizes: img.getAttribute('sizes'),
    loading: img.getAttribute('loading'), priority: img.getAttribute('fetchpriority'), alt: img.alt,
  })));
  const bucketCard = imgs.find((i) => i.alt.startsWith('桶里的封面'));
  const otherCard = imgs.find((i) => i.alt.startsWith('远方的封面'));
  assert.ok(bucketCard.srcset.split(', ').every((c) => /x-oss-process=image\/resize,w_\d+.* \d+w$/.test(c)), bucketCard.srcset);
  assert.ok(bucketCard.sizes && processOf(bucketCard.src).startsWith('image/resize,w_'));
  assert.equal(otherCard.srcset, null);
  assert.equal(otherCard.src, elsewhere);
  // The first card of the first list is the page's first picture: not lazy, asked for first.
  assert.equal(imgs[0].loading, null);
  assert.equal(imgs[0].priority, 'high');
  await page.waitForFunction(() => [...document.querySelectorAll('.card img.cover')].every((i) => i.complete));
  const shown = await page.evaluate((alt) => {
    const img = [...document.querySelectorAll('.card img.cover')].find((i) => i.alt.startsWith(alt));
    return { current: img.currentSrc, width: img.naturalWidth };
  }, '桶里的封面');
  assert.ok(processOf(shown.current), 'the card shows a rendition');
  assert.ok(shown.width < 1200, `never the full cover (${shown.width}px)`);
  assert.ok(!page.requested.includes(onBucket), 'the original cover was never downloaded');
  await page.shot('renditions-home-phone');
  page.assertClean();
});

test('the opening ceremony fetches its cover once, for the page and the scene alike', async () => {
  const cover = storeObject(`users/1/covers/${run}-opening.png`, painting(900, 1200, 120));
  const id = await venue.seedExhibition({ title: '一次就够', cover, opening_ceremony_used: 1, exhibition_hall_used: 1 });
  const page = await bucketPage();
  await page.goto(venue.url(`/exhibition?id=${id}`));
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  const img = page.locator('.opening-card img.opening-cover');
  await img.waitFor();
  await page.waitForFunction(() => document.querySelector('.opening-card img')?.complete);
  assert.equal(await img.getAttribute('crossorigin'), 'anonymous');
  // The scene's cover texture is in place as well.
  // Where a worker draws the scene, its probes answer promises.
  await page.waitForFunction(async () => {
    const probe = document.querySelector('canvas.scene-canvas')?.sceneProbe;
    return !!probe && (await probe.textureStats())?.works.some((w) => w.id === 'cover');
  });
  const asked = page.requested.filter((r) => r.startsWith(cover));
  assert.equal(asked.length, 1, `one request for the cover: ${asked}`);
  assert.ok(processOf(asked[0]).startsWith('image/resize,l_'));
  assert.equal(await img.getAttribute('src'), asked[0]);
  page.assertClean();
});
