// A visitor on a phone, measured: Debian's Chromium through playwright-core and the DevTools
// protocol with a phone's profile (4× CPU slowdown, 1.6 Mbit/s down, 750 kbit/s up, 150 ms
// round trip, 390×844 at 2× pixels, touch, a phone's user agent) on
//   (a) the demo that scripts/run seeds: the opening ceremony of its first exhibition, then its
//       hall (the same browser, so the bundles come from its cache as they would), and
//   (b) a hall of 30 works whose originals are 4,000-pixel photographs (a fresh browser),
// then Lighthouse (mobile) on the home page and a scene page. Prints a table beside the goals.
// Not a test: nothing here passes or fails.
//
//   node bench/phone.mjs                          build/venue, services started when not running
//   VENUE_BINARY=/tmp/venue-old node bench/phone.mjs     another binary (before/after)
//   LIGHTHOUSE=0 node bench/phone.mjs             without Lighthouse
//   LIGHTHOUSE=only LIGHTHOUSE_REPORTS=/tmp/lh node bench/phone.mjs   only Lighthouse, its
//                                                 reports kept as JSON (home.json, scene.json)
//   LIGHTHOUSE_HOME_WEBGL=1 node bench/phone.mjs  the home page in the software-WebGL Chromium too
//   VIEW=/tmp/old/view node bench/phone.mjs       another checkout's page tree (its bundles
//                                                 built there with `node web/build.mjs`)
import { execFile, execFileSync, spawn } from 'node:child_process';
import { createHash, createHmac } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..');
const env = process.env;
const WORKS = 30;
const ORIGINAL = 4000; // longer side of each generated photograph, pixels
const DISTINCT = 6; // photographs painted (slow on a loaded machine); each hangs under 5 names
const SHARP_WAIT = 60000; // how long to wait for every work in view to be sharp, ms
const say = (text) => console.error(`phone: ${text}`);

// ---------------------------------------------------------------- services and venue

if (!env.VENUE_MYSQL_HOST) {
  const stateDir = env.STATE_DIR || join(ROOT, '.state');
  say(`scripts/services start (${stateDir})`);
  execFileSync(join(ROOT, 'scripts/services'), ['start'], { env: { ...env, STATE_DIR: stateDir }, stdio: ['ignore', 'ignore', 'inherit'] });
  for (const line of readFileSync(join(stateDir, 'services.env'), 'utf8').split('\n')) {
    const m = /^(?:export\s+)?([A-Z_][A-Z0-9_]*)=(.*)$/.exec(line.trim());
    if (m) env[m[1]] = m[2].replace(/^(['"])(.*)\1$/, '$2');
  }
}
const VIEW = env.VIEW || join(ROOT, 'view');
if (!env.VIEW && !existsSync(join(ROOT, 'view/js/dist/scene.js'))) execFileSync('bash', [join(ROOT, 'scripts/build-web')], { stdio: 'inherit' });

const { startVenue } = await import('../tests/browser/lib/venue.mjs');
const { launch } = await import('../tests/browser/lib/browser.mjs');
const require = createRequire(join(ROOT, 'web/package.json'));

const venue = await startVenue('bench_phone', {
  viewTree: VIEW,
  configOverrides: {
    log: { level: 'error' },
    aliyun_oss: {
      endpoint: `localhost:${env.VENUE_OSS_PORT}`, sts_endpoint: `http://127.0.0.1:${env.VENUE_STS_PORT}`,
      bucket: env.VENUE_OSS_BUCKET, access_key_id: env.VENUE_OSS_ACCESS_KEY_ID, access_key_secret: env.VENUE_OSS_ACCESS_KEY_SECRET,
    },
  },
});
const browser = await launch();
// Ctrl-C still drops the scratch database and stops the venue.
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    browser.close().catch(() => {}).finally(() => venue.stop().finally(() => process.exit(130)));
  });
}

// ---------------------------------------------------------------- (b): 30 photographs in the store

// Painted in an ordinary browser page (strokes over a ground, then grain, as a photograph of a
// painting has), encoded as JPEG at quality 0.9 (about 3.8 MB each). Kept under /tmp between
// runs. Works i and i + DISTINCT share a photograph but not an address, so none comes from the
// browser's cache.
async function photographs() {
  const dir = join(tmpdir(), 'venue-phone-photographs');
  mkdirSync(dir, { recursive: true });
  const files = [];
  const page = await browser.newPage();
  for (let i = 0; i < DISTINCT; i++) {
    const [w, h] = i % 3 === 1 ? [Math.round(ORIGINAL * 0.75), ORIGINAL] : [ORIGINAL, Math.round(ORIGINAL * 0.75)];
    const file = join(dir, `work-${i + 1}-${w}x${h}.jpg`);
    if (!existsSync(file)) {
      const b64 = await page.evaluate(async ({ w, h, seed }) => {
        let s = seed * 7919 + 13;
        const rnd = () => ((s = (s * 16807) % 2147483647) / 2147483647);
        const c = new OffscreenCanvas(w, h);
        const g = c.getContext('2d');
        const hue = Math.floor(rnd() * 360);
        g.fillStyle = `hsl(${hue} 40% 55%)`;
        g.fillRect(0, 0, w, h);
        for (let k = 0; k < 2500; k++) {
          g.strokeStyle = `hsla(${(hue + rnd() * 120) % 360} ${30 + rnd() * 50}% ${20 + rnd() * 60}% / ${0.2 + rnd() * 0.6})`;
          g.lineWidth = 2 + rnd() * 40;
          g.beginPath();
          const x = rnd() * w, y = rnd() * h;
          g.moveTo(x, y);
          g.bezierCurveTo(x + rnd() * 400 - 200, y + rnd() * 400 - 200, x + rnd() * 600 - 300, y + rnd() * 600 - 300, x + rnd() * 800 - 400, y + rnd() * 800 - 400);
          g.stroke();
        }
        const img = g.getImageData(0, 0, w, h);
        for (let p = 0; p < img.data.length; p += 4) {
          const n = (rnd() - 0.5) * 18;
          img.data[p] += n; img.data[p + 1] += n; img.data[p + 2] += n;
        }
        g.putImageData(img, 0, 0);
        const blob = await c.convertToBlob({ type: 'image/jpeg', quality: 0.9 });
        const bytes = new Uint8Array(await blob.arrayBuffer());
        let bin = '';
        for (let o = 0; o < bytes.length; o += 0x8000) bin += String.fromCharCode(...bytes.subarray(o, o + 0x8000));
        return btoa(bin);
      }, { w, h, seed: i + 1 });
      writeFileSync(file, Buffer.from(b64, 'base64'));
    }
    files.push({ file, w, h });
  }
  await page.close();
  return files;
}

// A PutObject signed with the store's key, path style (Node does not resolve *.localhost as
// browsers do); pages read the object at its virtual-host address, as the demo's are read.
async function upload(key, bytes, contentType) {
  const bucket = env.VENUE_OSS_BUCKET;
  const date = new Date().toUTCString();
  const toSign = `PUT\n\n${contentType}\n${date}\nx-oss-date:${date}\n/${bucket}/${key}`;
  const signature = createHmac('sha1', env.VENUE_OSS_ACCESS_KEY_SECRET).update(toSign).digest('base64');
  const res = await fetch(`http://127.0.0.1:${env.VENUE_OSS_PORT}/${bucket}/${key}`, {
    method: 'PUT', body: bytes,
    headers: { 'Content-Type': contentType, 'x-oss-date': date, Authorization: `OSS ${env.VENUE_OSS_ACCESS_KEY_ID}:${signature}` },
  });
  if (!res.ok) throw new Error(`upload of ${key} answered ${res.status} ${await res.text()}`);
  return `http://${bucket}.localhost:${env.VENUE_OSS_PORT}/${key}`;
}

// ---------------------------------------------------------------- one visit on the phone

const PHONE_UA = 'Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36';

async function phoneContext() {
  const context = await browser.newContext({
    viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
    userAgent: PHONE_UA, locale: 'zh-CN',
  });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 150, downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8,
  });
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
  // Bytes on the wire (headers and body as sent, compressed or not), by when they arrived: the
  // body as it streams in, and the rest of each response's total when it ends.
  // Requests too, and which of them the browser's memory or disk cache answered (no bytes on
  // the wire), so that a small figure can be told from a miscount.
  const arrived = [];
  const received = new Map();
  const requests = new Map();
  let navigationStart = 0;
  cdp.on('Network.requestWillBeSent', (e) => {
    if (e.type === 'Document') navigationStart = e.timestamp;
    requests.set(e.requestId, { t: e.timestamp, cached: false });
  });
  cdp.on('Network.requestServedFromCache', (e) => { if (requests.has(e.requestId)) requests.get(e.requestId).cached = true; });
  cdp.on('Network.responseReceived', (e) => { if (e.response.fromDiskCache && requests.has(e.requestId)) requests.get(e.requestId).cached = true; });
  cdp.on('Network.dataReceived', (e) => {
    arrived.push({ t: e.timestamp, bytes: e.encodedDataLength });
    received.set(e.requestId, (received.get(e.requestId) || 0) + e.encodedDataLength);
  });
  cdp.on('Network.loadingFinished', (e) => {
    arrived.push({ t: e.timestamp, bytes: Math.max(0, e.encodedDataLength - (received.get(e.requestId) || 0)) });
  });
  const bytesUntil = (ms) => arrived.filter((f) => f.t >= navigationStart && f.t <= navigationStart + ms / 1000)
    .reduce((sum, f) => sum + f.bytes, 0);
  const requestsUntil = (ms) => {
    const made = [...requests.values()].filter((r) => r.t >= navigationStart && r.t <= navigationStart + ms / 1000);
    return { made: made.length, cached: made.filter((r) => r.cached).length };
  };
  return { context, page, bytesUntil, requestsUntil };
}

// One scene page from navigation: its first frame, then (when `sharp`) until every work in
// view shows a texture at least as large as it is drawn.
async function visit(phone, path, { sharp }) {
  const { page, bytesUntil, requestsUntil } = phone;
  await page.goto(venue.url(path), { waitUntil: 'commit' });
  await page.waitForFunction(() => performance.getEntriesByName('scene:first-frame').length > 0, null, { timeout: 120000, polling: 100 });
  const firstFrame = await page.evaluate(() => performance.getEntriesByName('scene:first-frame')[0].startTime);
  const out = { firstFrame, bytesFirst: bytesUntil(firstFrame) };
  if (!sharp) return out;
  let peak = 0, largest = 0, sharpAt = null, inView = 0, blurred = [];
  const deadline = Date.now() + SHARP_WAIT;
  while (Date.now() < deadline) {
    // The probes answer at once on the page's thread, or a promise where a worker draws.
    const probe = await page.evaluate(async () => {
      const p = document.querySelector('canvas')?.sceneProbe;
      return p && { now: performance.now(), pictures: await p.pictures(), textures: await p.textures() };
    });
    if (probe) {
      // RGBA with mipmaps: four bytes a texel, a third more for the smaller levels.
      peak = Math.max(peak, probe.textures.reduce((s, [w, h]) => s + w * h * 4 * 4 / 3, 0));
      largest = Math.max(largest, ...probe.textures.map(([w, h]) => Math.max(w, h)));
      const seen = probe.pictures.filter((p) => p.inView);
      inView = seen.length;
      blurred = seen.filter((p) => !p.texture || p.texture[0] < p.drawn[0] * 0.98 || p.texture[1] < p.drawn[1] * 0.98);
      if (seen.length && !blurred.length) {
        sharpAt = probe.now;
        break;
      }
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  const until = sharpAt === null ? 1e9 : sharpAt;
  Object.assign(out, { sharpAt, bytesSharp: bytesUntil(until), requestsSharp: requestsUntil(until), peak, largest, inView, blurred });
  return out;
}

// ---------------------------------------------------------------- Lighthouse

// Each page in a Chromium of its own. Only a page that draws with WebGL gets the flags that make
// WebGL run in software (SwiftShader, standing in for a phone's GPU); with them, Chromium also
// composites every page through that software GPU, and its waits on it show as long tasks with no
// script in them (seconds on a loaded machine). The home page draws no WebGL, so it runs in
// Chromium's own defaults, as Lighthouse starts it for anyone.
async function lighthouse(pages) {
  const { default: run } = await import(require.resolve('lighthouse'));
  const scores = [];
  for (const { url, name, webgl } of pages) {
    const profile = mkdtempSync(join(tmpdir(), 'venue-lighthouse-'));
    const port = 9000 + Math.floor(Math.random() * 900);
    const chrome = spawn(env.CHROMIUM || '/usr/bin/chromium', [
      '--headless=new', `--remote-debugging-port=${port}`, `--user-data-dir=${profile}`, '--no-sandbox', '--no-first-run',
      '--disable-dev-shm-usage', ...(webgl ? ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'] : []), 'about:blank',
    ], { stdio: 'ignore' });
    try {
      for (let i = 0; i < 100; i++) {
        if (await fetch(`http://127.0.0.1:${port}/json/version`).then(() => true, () => false)) break;
        await new Promise((r) => setTimeout(r, 100));
      }
      const { lhr } = await run(url, { port, output: 'json', logLevel: 'error', onlyCategories: ['performance', 'accessibility'] });
      if (env.LIGHTHOUSE_REPORTS) {
        mkdirSync(env.LIGHTHOUSE_REPORTS, { recursive: true });
        writeFileSync(join(env.LIGHTHOUSE_REPORTS, `${name}.json`), JSON.stringify(lhr));
      }
      const audit = (id) => lhr.audits[id]?.displayValue || '–';
      const score = (c) => (lhr.categories[c].score === null ? `n/a (${lhr.runtimeError?.code || 'no score'})` : Math.round(lhr.categories[c].score * 100));
      scores.push({
        url, performance: score('performance'), accessibility: score('accessibility'),
        lcp: audit('largest-contentful-paint'), cls: audit('cumulative-layout-shift'), tbt: audit('total-blocking-time'),
        // Savings Lighthouse still sees in text compression and cache lifetimes ('–': none).
        compression: audit('uses-text-compression'), cacheTtl: audit('uses-long-cache-ttl'),
      });
    } finally {
      const exited = new Promise((r) => chrome.once('exit', r));
      chrome.kill('SIGKILL');
      await exited;
      // A helper process of Chromium's may still be writing there; the scores are kept regardless.
      try {
        rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
      } catch (err) {
        say(`could not remove ${profile}: ${err.message}`);
      }
    }
  }
  return scores;
}

// ---------------------------------------------------------------- the run

const started = Date.now();
try {
  say('seeding the demo');
  await promisify(execFile)(process.execPath, [join(ROOT, 'scripts/demo/seed.mjs'), venue.origin, 'admin@venue.test'], {
    env: { ...env, VENUE_MYSQL_DATABASE: venue.config.mysql.dbname }, timeout: 300000,
  });
  const [[demo]] = await venue.db.execute("SELECT id FROM exhibitions WHERE title LIKE '山水清音%'");

  const visits = env.LIGHTHOUSE !== 'only';
  let hall, originalBytes = 0, opening, demoHall, big;
  if (visits) {
    say(`painting and uploading ${WORKS} photographs of ${ORIGINAL} pixels`);
    hall = await venue.seedExhibition({ title: '四千像素', opening_ceremony_used: 0, exhibition_hall_used: 1 });
    const pictures = await photographs();
    for (let i = 0; i < WORKS; i++) {
      const { file, w, h } = pictures[i % DISTINCT];
      const bytes = readFileSync(file);
      originalBytes += bytes.length;
      const digest = createHash('sha1').update(bytes).digest('hex').slice(0, 8);
      const url = await upload(`users/1/works/phone-${i + 1}-${digest}.jpg`, bytes, 'image/jpeg');
      await venue.seedExhibit(hall, { number: i + 1, room_index: 2, url, title: `作品 ${i + 1}`, width: w > h ? 1.6 : 1.2, height: w > h ? 1.2 : 1.6 });
    }

    say('(a) the demo: opening ceremony, then its hall');
    const a = await phoneContext();
    opening = await visit(a, `/exhibition?id=${demo.id}`, { sharp: false });
    demoHall = await visit(a, `/exhibition?id=${demo.id}&enter=1`, { sharp: true });
    await a.context.close();

    say('(b) 30 works of 4,000 pixels');
    const b = await phoneContext();
    big = await visit(b, `/exhibition?id=${hall}&enter=1`, { sharp: true });
    await b.context.close();
  }

  let scores = [];
  if (env.LIGHTHOUSE !== '0') {
    // The scene page is the opening ceremony: the hall's only large paint is its WebGL canvas,
    // which Lighthouse does not count as a largest paint, so it gives no performance score.
    say('Lighthouse (mobile) on the home page and the demo opening ceremony');
    try {
      scores = await lighthouse([
        { url: venue.url('/'), name: 'home', webgl: env.LIGHTHOUSE_HOME_WEBGL === '1' },
        { url: venue.url(`/exhibition?id=${demo.id}`), name: 'scene', webgl: true },
      ]);
    } catch (err) {
      say(`Lighthouse failed: ${err.message}`);
    }
  }

  const s = (ms) => (ms === null ? `not within ${SHARP_WAIT / 1000} s` : `${(ms / 1000).toFixed(1)} s`);
  const kb = (n) => `${Math.round(n / 1024).toLocaleString('en')} KB`;
  const mb = (n) => (n < 1048576 ? kb(n) : `${(n / 1048576).toFixed(1)} MB`);
  const requestNote = (v) => `${v.requestsSharp.made} requests${v.requestsSharp.cached ? `, ${v.requestsSharp.cached} answered by the browser's cache` : ''}`;
  const sharpNote = (v) => `${v.inView} works in view${v.blurred.length ? `; still blurred: ${v.blurred.map((p) => `${p.texture ? p.texture.join('×') : 'none'} for ${p.drawn.join('×')}`).slice(0, 3).join(', ')}` : ''}`;
  const rows = [
    ...(!visits ? [] : [['(a) opening ceremony: first frame', s(opening.firstFrame), '≤ 2.5 s'],
    ['(a) bytes before it', kb(opening.bytesFirst), '≤ 350 KB'],
    ['(a) hall (after the opening): first frame', s(demoHall.firstFrame), '≤ 2.5 s'],
    ['(a) bytes before it', kb(demoHall.bytesFirst), '≤ 350 KB'],
    ['(a) hall: every work in view sharp', s(demoHall.sharpAt), '≤ 6 s', sharpNote(demoHall)],
    ['(a) bytes until then', mb(demoHall.bytesSharp), '', requestNote(demoHall)],
    ['(a) peak texture memory / largest texture', `${mb(demoHall.peak)} / ${demoHall.largest} px`, '≤ 2,048 px'],
    ['(b) 30-work hall: first frame', s(big.firstFrame), '≤ 2.5 s'],
    ['(b) bytes before it', kb(big.bytesFirst), '≤ 350 KB'],
    ['(b) every work in view sharp', s(big.sharpAt), '≤ 6 s', sharpNote(big)],
    ['(b) bytes until then', mb(big.bytesSharp), '≤ 3 MB', `${requestNote(big)}; originals ${mb(originalBytes)} in all`],
    ['(b) peak texture memory / largest texture', `${mb(big.peak)} / ${big.largest} px`, '≤ 2,048 px']]),
    ...scores.map((x, i) => [`Lighthouse mobile, ${i === 0 ? 'home page' : 'scene page (demo opening)'}: performance / accessibility`,
      `${x.performance} / ${x.accessibility}`, i === 0 ? '≥ 90 / 100' : '≥ 75 / 100', `LCP ${x.lcp}, CLS ${x.cls}, TBT ${x.tbt}; text compression: ${x.compression}; cache lifetimes: ${x.cacheTtl}`]),
  ];
  console.log(`phone profile: 4× CPU, 1.6 Mbit/s down, 750 kbit/s up, 150 ms RTT, 390×844 @2×, touch; venue ${env.VENUE_BINARY || 'build/venue'}; pages ${VIEW}; ${new Date().toISOString().slice(0, 16)} UTC; load ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}; run took ${Math.round((Date.now() - started) / 1000)} s`);
  console.log('\n| measure | figure | goal | note |\n|---|---:|---:|---|');
  for (const [m, f, g, n = ''] of rows) console.log(`| ${m} | ${f} | ${g} | ${n} |`);
} finally {
  await browser.close();
  await venue.stop();
}
