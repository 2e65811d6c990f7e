// Bundles as a browser gets them: Chromium offers Brotli, the self-check page's scripts arrive
// Brotli-compressed (the copies scripts/build-web writes) and run; the shared chunk is kept for
// a year under its hashed name, and a reload revalidates the page's own bundle with a 304.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { brotliDecompressSync } from 'node:zlib';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startVenue } from './lib/venue.mjs';
import { launch, guardedPage } from './lib/browser.mjs';

let venue;
let browser;

before(async () => {
  venue = await startVenue('static');
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await venue?.stop();
});

test('bundles arrive as Brotli, run, and are cached by their names', async () => {
  const page = await guardedPage(browser);
  const bundles = new Map();
  page.on('response', (r) => { if (r.url().includes('/view/js/dist/')) bundles.set(new URL(r.url()).pathname, r); });
  await page.goto(venue.url('/test'));
  await page.waitForFunction(() => document.getElementById('app')?.dataset.drawn === 'exhibition_hall');

  const entry = bundles.get('/view/js/dist/webgl.js');
  assert.ok(entry, [...bundles.keys()].join(' '));
  const chunks = [...bundles.keys()].filter((p) => /\/chunks\/[\w-]+-[A-Z0-9]{8}\.js$/.test(p));
  assert.ok(chunks.length > 0, 'the page imports hashed chunks');
  for (const path of ['/view/js/dist/webgl.js', ...chunks]) {
    const headers = await bundles.get(path).allHeaders();
    assert.match(await bundles.get(path).request().headerValue('accept-encoding'), /\bbr\b/);
    assert.equal(headers['content-encoding'], 'br', path);
    assert.equal(headers.vary, 'Accept-Encoding', path);
    assert.equal(headers['content-type'], 'text/javascript; charset=utf-8', path);
    // What went over the wire is the Brotli copy of the file as built.
    const file = join(venue.workdir, path);
    assert.equal(Number(headers['content-length']), readFileSync(`${file}.br`).length, path);
    assert.deepEqual(brotliDecompressSync(readFileSync(`${file}.br`)), readFileSync(file), path);
    assert.equal(headers['cache-control'], path.includes('/chunks/') ? 'public, max-age=31536000, immutable' : 'no-cache', path);
  }

  // A reload asks again only for what is not immutable, and gets 304 for it.
  const revalidated = page.waitForResponse((r) => r.url().endsWith('/view/js/dist/webgl.js'));
  await page.reload();
  assert.equal((await revalidated).status(), 304);
  await page.waitForFunction(() => document.getElementById('app')?.dataset.drawn === 'exhibition_hall');
  page.assertClean();
  await page.context().close();
});
