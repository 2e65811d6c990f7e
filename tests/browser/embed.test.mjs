// A gallery's own page framing the venue: a page served from another loopback origin frames a
// scene when the venue lists that origin, is refused when it does not, and never frames the console.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { startVenue } from './lib/venue.mjs';
import { launch, OUT } from './lib/browser.mjs';
import { join } from 'node:path';

let venue;
let browser;
const galleries = {};
let exhibitionId;

/** A gallery site: its one page frames the address given in ?src=. */
async function gallery() {
  const server = createServer((req, res) => {
    const src = new URL(req.url, 'http://x').searchParams.get('src') || '';
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><title>画廊</title><h1>画廊</h1><iframe src="${src.replace(/"/g, '&quot;')}" width="960" height="600" title="展览"></iframe>`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

before(async () => {
  galleries.listed = await gallery();
  galleries.other = await gallery();
  venue = await startVenue('embed', { configOverrides: { app: { frame_ancestors: [galleries.listed.origin] } } });
  exhibitionId = await venue.seedExhibition({ title: '可嵌入的展览', opening_ceremony_used: 0 });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await venue?.stop();
  for (const g of Object.values(galleries)) g.server.close();
});

/** Opens the gallery page framing `path` of the venue; answers what the frame shows. */
async function framed(galleryName, path, shot) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const refusals = [];
  page.on('console', (m) => { if (/frame-ancestors|X-Frame-Options/.test(m.text())) refusals.push(m.text()); });
  const target = venue.url(path);
  const loaded = page.waitForResponse((r) => r.url() === target);
  await page.goto(`${galleries[galleryName].origin}/?src=${encodeURIComponent(target)}`);
  await loaded;
  await page.waitForLoadState('load');
  const frame = page.frames().find((f) => f !== page.mainFrame());
  // A refused frame shows the browser's own error page instead of the venue's document.
  await page.waitForFunction(() => document.querySelector('iframe'));
  const shown = await frame.evaluate(() => ({ href: location.href, title: document.querySelector('meta[property="og:title"]')?.content ?? null }))
    .catch(() => ({ href: null, title: null }));
  if (shot) await page.screenshot({ path: join(OUT, `${shot}.png`) });
  await context.close();
  return { ...shown, refusals };
}

test('a listed origin frames the scene page', async () => {
  const got = await framed('listed', `/exhibition?id=${exhibitionId}&embed=1`, 'embed-listed');
  assert.equal(got.href, venue.url(`/exhibition?id=${exhibitionId}&embed=1`));
  assert.equal(got.title, '可嵌入的展览');
  assert.deepEqual(got.refusals, []);
});

test('an origin that is not listed is refused', async () => {
  const got = await framed('other', `/exhibition?id=${exhibitionId}&embed=1`, 'embed-refused');
  assert.notEqual(got.href, venue.url(`/exhibition?id=${exhibitionId}&embed=1`));
  assert.equal(got.title, null);
  assert.equal(got.refusals.length, 1);
});

test('console pages refuse even a listed origin', async () => {
  for (const path of ['/user/login', '/view/html/login.html']) {
    const got = await framed('listed', path);
    assert.notEqual(got.href, venue.url(path), path);
    assert.equal(got.refusals.length, 1, path);
  }
});
