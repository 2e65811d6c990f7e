// A visitor on a phone, measured: Debian's Chromium through playwright-core and the DevTools
// protocol with a phone's profile (4× CPU slowdown, 1.6 Mbit/s down, 750 kbit/s up, 150 ms
// round trip, 390×844 at 2× pixels, touch, a phone's user agent) on
//   (a) the demo that scripts/run seeds: the opening ceremony of its first exhibition, then its
//       hall (the same browser, so the bundles come from its cache as they would), and
//   (b) a hall of 30 works whose originals are 4,000-pixel photographs (a fresh browser),
// then Lighthouse (mobile) on the home page and a scene page. Prints a table beside the goals,
// and where the bytes went (per kind of request). The visits run in a Chromium spoken to over
// its DevTools pipe (bench/lib/cdp.mjs), which attaches to the page's workers as they start:
// the room is drawn in a module worker, and its requests (the scene kit, the pictures) are the
// worker's target's, not the page's. Not a test: nothing here passes or fails.
//
//   node bench/phone.mjs                          build/venue, services started when not running
//   VENUE_BINARY=/tmp/venue-old node bench/phone.mjs     another binary (before/after)
//   LIGHTHOUSE=0 node bench/phone.mjs             without Lighthouse
//   LIGHTHOUSE=only LIGHTHOUSE_REPORTS=/tmp/lh node bench/phone.mjs   only Lighthouse, its
//                                                 reports kept as JSON (home.json, scene.json)
//   LIGHTHOUSE_HOME_WEBGL=1 node bench/phone.mjs  the home page in the software-WebGL Chromium too
//   LIGHTHOUSE_TRACES=1 LIGHTHOUSE_REPORTS=/tmp/lh …  also each run's trace (home.trace.json,
//                                                 scene.trace.json), with the GPU process's
//                                                 and compositor's categories added
//   LIGHTHOUSE_FROM_SITE=1 node bench/phone.mjs    Lighthouse's tab shows another site first
//                                                 (the venue as localhost), as for a visitor who
//                                                 follows a link: the page then gets a renderer
//                                                 of its own, not the one of the tab's about:blank
//   VIEW=/tmp/old/view node bench/phone.mjs       another checkout's page tree (its bundles
//                                                 built there with `node web/build.mjs`)
//   PHONE_REQUESTS=/tmp/r.json node bench/phone.mjs   every request of (a) and (b) kept as JSON
//   PHONE_TRACE=/tmp/t.json node bench/phone.mjs      a Chromium trace of (a)'s opening ceremony
import { execFile, execFileSync, spawn } from 'node:child_process';
import { createHash, createHmac } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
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
const { openChromium } = await import('./lib/cdp.mjs');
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
// The visits' Chromium, spoken to over its DevTools pipe (bench/lib/cdp.mjs); the photographs
// are painted in a Playwright one, only when they are missing.
let chrome = null;
// Ctrl-C still drops the scratch database and stops the venue.
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    (chrome ? chrome.close() : Promise.resolve()).catch(() => {}).finally(() => venue.stop().finally(() => process.exit(130)));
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
  let browser = null, page = null;
  for (let i = 0; i < DISTINCT; i++) {
    const [w, h] = i % 3 === 1 ? [Math.round(ORIGINAL * 0.75), ORIGINAL] : [ORIGINAL, Math.round(ORIGINAL * 0.75)];
    const file = join(dir, `work-${i + 1}-${w}x${h}.jpg`);
    if (!existsSync(file)) {
      browser ??= await launch();
      page ??= await browser.newPage();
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
  await browser?.close();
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

// What the local object store answered from now on (its log of calls, one JSON line each):
// answers() -> { answers, bytes } of the bucket's reads since, or null without the log.
function storeCalls() {
  const log = env.VENUE_OSS_DATA && join(dirname(env.VENUE_OSS_DATA), 'calls.jsonl');
  const from = log && existsSync(log) ? statSync(log).size : -1;
  return () => {
    if (from < 0) return null;
    const lines = readFileSync(log).subarray(from).toString('utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    const reads = lines.filter((r) => r.status === 200 && typeof r.size === 'number' && r.method === 'GET');
    // Body sizes by address (path and query), to be matched with the requests counted.
    const sizes = new Map(reads.map((r) => [`${r.raw_path}?${r.query}`, r.size]));
    return { answers: reads.length, bytes: reads.reduce((n, r) => n + r.size, 0), sizes };
  };
}

// ---------------------------------------------------------------- one visit on the phone

const PHONE_UA = 'Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36';
const NETWORK = { offline: false, latency: 150, downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8 };
const CPU = { rate: 4 };

// What a request was, for the table of where the bytes went.
function kindOf(url, type) {
  const u = new URL(url);
  const process = u.searchParams.get('x-oss-process');
  if (process) {
    const long = /resize,l_(\d+)/.exec(process);
    return long ? `pictures at ${long[1]} px` : `pictures (${process.replace(/^image\//, '').split('/')[0]})`;
  }
  if (u.hostname.endsWith('.localhost') && u.port === String(env.VENUE_OSS_PORT)) return 'pictures (originals)';
  if (type === 'Document') return 'page';
  if (/\/chunks\/scene-kit-/.test(u.pathname)) return 'scripts: the scene kit';
  if (u.pathname.endsWith('.js')) return 'scripts: the rest';
  if (u.pathname.endsWith('.css')) return 'style sheets';
  if (/\.(woff2?|ttf)$/.test(u.pathname)) return 'fonts';
  if (u.pathname.startsWith('/exhibition/detail') || type === 'Fetch' || type === 'XHR') return 'data';
  if (type === 'Image') return 'images (the venue\'s)';
  return 'other';
}

// A phone in its own browser context of `chrome` (openChromium): the page's target and every
// worker it starts are attached (Target.setAutoAttach, flat sessions, each worker held at its
// start until its network is watched and throttled as the page's is), and their requests are
// counted together. A worker's requests (the scene kit's chunk, the pictures, the room's data
// where the room is drawn there) are its own target's: the page's events never show them.
async function phoneContext(chrome) {
  const { browserContextId } = await chrome.send('Target.createBrowserContext', { disposeOnDetach: true });
  const { targetId } = await chrome.send('Target.createTarget', { url: 'about:blank', browserContextId });
  const { sessionId: page } = await chrome.send('Target.attachToTarget', { targetId, flatten: true });
  const sessions = new Map([[page, 'page']]); // session -> 'page' | the worker's kind
  // Bytes on the wire (headers and body as sent, compressed or not), by when they arrived: the
  // body as it streams in, and the rest of each response's total when it ends. Requests too,
  // and which of them the browser's memory or disk cache answered (no bytes on the wire), so
  // that a small figure can be told from a miscount.
  const arrived = [];
  const requests = new Map(); // session:request -> { t, url, kind, target, cached, received, encoded, declared }
  let navigationStart = 0;
  const mine = (sessionId) => sessions.has(sessionId);
  const key = (sessionId, requestId) => `${sessionId}:${requestId}`;
  chrome.on('Network.requestWillBeSent', (e, s) => {
    if (!mine(s)) return;
    if (e.type === 'Document' && s === page) navigationStart = e.timestamp;
    // A redirect reuses its request's id: the hop before it has ended.
    const k = key(s, e.requestId);
    if (!requests.has(k)) requests.set(k, { t: e.timestamp, url: e.request.url, kind: kindOf(e.request.url, e.type), target: sessions.get(s), cached: false, received: 0, encoded: 0, declared: null });
  });
  chrome.on('Network.requestServedFromCache', (e, s) => { const r = mine(s) && requests.get(key(s, e.requestId)); if (r) r.cached = true; });
  chrome.on('Network.responseReceived', (e, s) => {
    const r = mine(s) && requests.get(key(s, e.requestId));
    if (!r) return;
    if (e.response.fromDiskCache || e.response.fromPrefetchCache) r.cached = true;
    r.answered = e.timestamp;
    r.status = e.response.status;
    const length = Object.entries(e.response.headers || {}).find(([name]) => name.toLowerCase() === 'content-length');
    if (length && e.response.status !== 304) r.declared = Number(length[1]);
  });
  chrome.on('Network.dataReceived', (e, s) => {
    const r = mine(s) && requests.get(key(s, e.requestId));
    if (!r) return;
    arrived.push({ t: e.timestamp, bytes: e.encodedDataLength, r });
    r.received += e.encodedDataLength;
  });
  chrome.on('Network.loadingFinished', (e, s) => {
    const r = mine(s) && requests.get(key(s, e.requestId));
    if (!r) return;
    arrived.push({ t: e.timestamp, bytes: Math.max(0, e.encodedDataLength - r.received) });
    r.encoded = e.encodedDataLength;
    r.finished = e.timestamp;
  });
  chrome.on('Target.attachedToTarget', async (e, parent) => {
    if (!mine(parent)) return;
    const child = e.sessionId;
    sessions.set(child, e.targetInfo.type);
    // Its network watched. The page's network conditions already hold for a dedicated worker's
    // requests (Chromium 156 answers "Not supported" to setting them on the worker; its
    // requests show the 150 ms round trip and the page's bandwidth). Its CPU is slowed where
    // Chromium can (it answers an error where it cannot, and the worker runs at full speed).
    await chrome.send('Network.enable', {}, child).catch((err) => say(`a ${e.targetInfo.type} could not be watched: ${err.message}`));
    await chrome.send('Emulation.setCPUThrottlingRate', CPU, child).then(() => { throttledWorkers++; }, () => {});
    await chrome.send('Runtime.runIfWaitingForDebugger', {}, child).catch(() => {});
  });
  chrome.on('Target.detachedFromTarget', (e, parent) => { if (mine(parent)) sessions.delete(e.sessionId); });

  await Promise.all([
    chrome.send('Network.enable', {}, page),
    chrome.send('Network.emulateNetworkConditions', NETWORK, page),
    chrome.send('Emulation.setCPUThrottlingRate', CPU, page),
    chrome.send('Emulation.setDeviceMetricsOverride', { width: 390, height: 844, deviceScaleFactor: 2, mobile: true, screenWidth: 390, screenHeight: 844 }, page),
    chrome.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 }, page),
    chrome.send('Emulation.setUserAgentOverride', { userAgent: PHONE_UA, acceptLanguage: 'zh-CN', platform: 'Linux armv8l' }, page),
    chrome.send('Emulation.setLocaleOverride', { locale: 'zh-CN' }, page),
    chrome.send('Page.enable', {}, page),
    chrome.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: true, flatten: true }, page),
  ]);

  // A worker's events are stamped when its thread gets to them, which may be after the network
  // service finished the request (whose own time loadingFinished carries): no part of a
  // response is counted later than its end.
  const when = (f) => (f.r?.finished !== undefined ? Math.min(f.t, f.r.finished) : f.t);
  const bytesUntil = (ms) => arrived.filter((f) => when(f) >= navigationStart && when(f) <= navigationStart + ms / 1000)
    .reduce((sum, f) => sum + f.bytes, 0);
  const since = (ms) => [...requests.values()].filter((r) => r.t >= navigationStart && r.t <= navigationStart + ms / 1000);
  const requestsUntil = (ms) => {
    const made = since(ms);
    return { made: made.length, cached: made.filter((r) => r.cached).length, worker: made.filter((r) => r.target !== 'page').length };
  };
  // Where the bytes went until `ms`: per kind of request, the bytes that had arrived by then.
  const breakdown = (ms) => {
    const end = navigationStart + ms / 1000;
    const rows = new Map();
    for (const r of since(ms)) {
      const row = rows.get(r.kind) || { kind: r.kind, requests: 0, bytes: 0, worker: 0 };
      row.requests++;
      if (r.target !== 'page') row.worker++;
      // A request still arriving counts what had come by then.
      row.bytes += r.finished !== undefined && r.finished <= end ? r.encoded : r.received;
      rows.set(r.kind, row);
    }
    return [...rows.values()].sort((a, b) => b.bytes - a.bytes);
  };
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await chrome.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, page);
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description || exceptionDetails.text);
    return result.value;
  };
  return {
    evaluate, bytesUntil, requestsUntil, breakdown,
    navigate: (url) => chrome.send('Page.navigate', { url }, page),
    all: () => [...requests.values()].map((r) => ({ ...r, from: r.t - navigationStart })),
    close: () => chrome.send('Target.disposeBrowserContext', { browserContextId }),
  };
}
let throttledWorkers = 0;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One scene page from navigation: its first frame, then (when `sharp`) until every work in
// view shows a texture at least as large as it is drawn.
async function visit(phone, path, { sharp }) {
  const url = venue.url(path);
  await phone.navigate(url);
  // Read in the page at `url` (the one before may still be there for a moment).
  const mark = `(location.href === ${JSON.stringify(url)} ? performance.getEntriesByName('scene:first-frame')[0]?.startTime ?? null : null)`;
  let firstFrame = null;
  for (const end = Date.now() + 120000; firstFrame === null && Date.now() < end; await sleep(100)) {
    firstFrame = await phone.evaluate(mark).catch(() => null);
  }
  if (firstFrame === null) throw new Error(`${path}: no first frame within 120 s`);
  const out = { firstFrame, bytesFirst: phone.bytesUntil(firstFrame), whereFirst: phone.breakdown(firstFrame), requestsFirst: phone.requestsUntil(firstFrame) };
  if (!sharp) return out;
  let peak = 0, largest = 0, sharpAt = null, inView = 0, blurred = [];
  const deadline = Date.now() + SHARP_WAIT;
  while (Date.now() < deadline) {
    // The probes answer at once on the page's thread, or a promise where a worker draws; the
    // worker reads its own textures and camera, so the figures are the drawn room's.
    const probe = await phone.evaluate(`(async () => {
      const p = document.querySelector('canvas')?.sceneProbe;
      return p && { now: performance.now(), pictures: await p.pictures(), textures: await p.textures() };
    })()`);
    if (probe && probe.pictures && probe.textures) {
      // RGBA with mipmaps: four bytes a texel, a third more for the smaller levels.
      peak = Math.max(peak, probe.textures.reduce((s, [w, h]) => s + w * h * 4 * 4 / 3, 0));
      largest = Math.max(largest, ...probe.textures.map(([w, h]) => Math.max(w, h)));
      const seen = probe.pictures.filter((p) => p.inView);
      inView = seen.length;
      blurred = seen.filter((p) => !p.texture || p.texture[0] < p.drawn[0] * 0.98 || p.texture[1] < p.drawn[1] * 0.98);
      if (seen.length && !blurred.length) {
        sharpAt = probe.now;
        out.drawnInView = seen.map((p) => Math.max(...p.drawn)).sort((x, y) => y - x);
        break;
      }
    }
    await sleep(250);
  }
  const until = sharpAt === null ? 1e9 : sharpAt;
  Object.assign(out, { sharpAt, bytesSharp: phone.bytesUntil(until), requestsSharp: phone.requestsUntil(until), whereSharp: phone.breakdown(until), peak, largest, inView, blurred });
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
      const traces = env.LIGHTHOUSE_TRACES === '1' && env.LIGHTHOUSE_REPORTS;
      // By default Lighthouse opens a tab of its own, whose about:blank renderer the page then
      // reuses (tearing that document down on the page's thread). With LIGHTHOUSE_FROM_SITE the
      // tab has shown another site (localhost against 127.0.0.1), so the page gets a new one.
      let from = null;
      if (env.LIGHTHOUSE_FROM_SITE === '1') {
        const puppeteer = (await import(require.resolve('puppeteer-core'))).default;
        from = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
        const tab = await from.newPage();
        await tab.goto(venue.url('/view/css/dist/scene.css').replace('//127.0.0.1:', '//localhost:'), { waitUntil: 'load' }).catch(() => {});
        from.tab = tab;
      }
      const { lhr, artifacts } = await run(url, {
        port, output: 'json', logLevel: 'error', onlyCategories: ['performance', 'accessibility'],
        ...(traces ? { additionalTraceCategories: 'cc,gpu,viz,disabled-by-default-devtools.timeline.frame' } : {}),
        // Its jump to about:blank would start that renderer again.
        ...(from ? { skipAboutBlank: true } : {}),
      }, undefined, from?.tab);
      await from?.disconnect();
      if (env.LIGHTHOUSE_REPORTS) {
        mkdirSync(env.LIGHTHOUSE_REPORTS, { recursive: true });
        writeFileSync(join(env.LIGHTHOUSE_REPORTS, `${name}.json`), JSON.stringify(lhr));
        if (traces) writeFileSync(join(env.LIGHTHOUSE_REPORTS, `${name}.trace.json`), JSON.stringify(artifacts.Trace));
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

// A Chromium trace of every process (the page's and the worker's threads, the GPU process),
// for PHONE_TRACE: the events as chrome://tracing and the DevTools performance panel read them.
async function startTrace(chrome) {
  const events = [];
  let complete;
  const done = new Promise((resolve) => { complete = resolve; });
  chrome.on('Tracing.dataCollected', (e) => { events.push(...e.value); });
  chrome.on('Tracing.tracingComplete', () => complete());
  await chrome.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'toplevel', 'gpu', 'blink.user_timing', 'loading', 'v8.execute', '__metadata'] },
  });
  return { stop: async () => { await chrome.send('Tracing.end'); await done; return events; } };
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
  let hall, originalBytes = 0, opening, demoHall, big, check;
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

    chrome = await openChromium();
    say('(a) the demo: opening ceremony, then its hall');
    const a = await phoneContext(chrome);
    const tracing = env.PHONE_TRACE ? await startTrace(chrome) : null;
    opening = await visit(a, `/exhibition?id=${demo.id}`, { sharp: false });
    if (tracing) writeFileSync(env.PHONE_TRACE, JSON.stringify({ traceEvents: await tracing.stop() }));
    demoHall = await visit(a, `/exhibition?id=${demo.id}&enter=1`, { sharp: true });
    await a.close();

    say('(b) 30 works of 4,000 pixels');
    const storeLog = storeCalls();
    const b = await phoneContext(chrome);
    big = await visit(b, `/exhibition?id=${hall}&enter=1`, { sharp: true });
    // Checked against a count of its own: what the local object store says it answered, and
    // the bodies' Content-Length as the servers declared them, against the bytes counted.
    await sleep(1000);
    check = { store: storeLog(), requests: b.all() };
    if (env.PHONE_REQUESTS) writeFileSync(env.PHONE_REQUESTS, JSON.stringify({ opening: a.all(), big: check.requests }, null, 1));
    await b.close();
    await chrome.close();
    chrome = null;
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
  const requestNote = (r) => `${r.made} requests, ${r.worker} of them the worker's${r.cached ? `, ${r.cached} answered by the browser's cache` : ''}`;
  const sharpNote = (v) => `${v.inView} works in view${v.drawnInView ? ` (drawn ${v.drawnInView.join(', ')} px)` : ''}${v.blurred.length ? `; still blurred: ${v.blurred.map((p) => `${p.texture ? p.texture.join('×') : 'none'} for ${p.drawn.join('×')}`).slice(0, 3).join(', ')}` : ''}`;
  const rows = [
    ...(!visits ? [] : [['(a) opening ceremony: first frame', s(opening.firstFrame), '≤ 2.5 s'],
    ['(a) bytes before it', kb(opening.bytesFirst), '≤ 350 KB', requestNote(opening.requestsFirst)],
    ['(a) hall (after the opening): first frame', s(demoHall.firstFrame), '≤ 2.5 s'],
    ['(a) bytes before it', kb(demoHall.bytesFirst), '≤ 350 KB', requestNote(demoHall.requestsFirst)],
    ['(a) hall: every work in view sharp', s(demoHall.sharpAt), '≤ 6 s', sharpNote(demoHall)],
    ['(a) bytes until then', mb(demoHall.bytesSharp), '', requestNote(demoHall.requestsSharp)],
    ['(a) peak texture memory / largest texture', `${mb(demoHall.peak)} / ${demoHall.largest} px`, '≤ 2,048 px'],
    ['(b) 30-work hall: first frame', s(big.firstFrame), '≤ 2.5 s'],
    ['(b) bytes before it', kb(big.bytesFirst), '≤ 350 KB', requestNote(big.requestsFirst)],
    ['(b) every work in view sharp', s(big.sharpAt), '≤ 6 s', sharpNote(big)],
    ['(b) bytes until then', mb(big.bytesSharp), '≤ 3 MB', `${requestNote(big.requestsSharp)}; originals ${mb(originalBytes)} in all`],
    ['(b) peak texture memory / largest texture', `${mb(big.peak)} / ${big.largest} px`, '≤ 2,048 px']]),
    ...scores.map((x, i) => [`Lighthouse mobile, ${i === 0 ? 'home page' : 'scene page (demo opening)'}: performance / accessibility`,
      `${x.performance} / ${x.accessibility}`, i === 0 ? '≥ 90 / 100' : '≥ 75 / 100', `LCP ${x.lcp}, CLS ${x.cls}, TBT ${x.tbt}; text compression: ${x.compression}; cache lifetimes: ${x.cacheTtl}`]),
  ];
  console.log(`phone profile: 4× CPU, 1.6 Mbit/s down, 750 kbit/s up, 150 ms RTT, 390×844 @2×, touch; venue ${env.VENUE_BINARY || 'build/venue'}; pages ${VIEW}; ${new Date().toISOString().slice(0, 16)} UTC; load ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}; run took ${Math.round((Date.now() - started) / 1000)} s`);
  console.log('\n| measure | figure | goal | note |\n|---|---:|---:|---|');
  for (const [m, f, g, n = ''] of rows) console.log(`| ${m} | ${f} | ${g} | ${n} |`);
  if (visits) {
    // Where the bytes went: per kind of request, until each figure's moment.
    const where = (title, list) => {
      console.log(`\n${title}\n\n| requests of | requests (of them the worker's) | bytes |\n|---|---:|---:|`);
      for (const r of list) console.log(`| ${r.kind} | ${r.requests} (${r.worker}) | ${kb(r.bytes)} |`);
    };
    where('(a) opening ceremony, before its first frame:', opening.whereFirst);
    where('(a) hall, until every work in view is sharp:', demoHall.whereSharp);
    where('(b) 30-work hall, before its first frame:', big.whereFirst);
    where('(b) 30-work hall, until every work in view is sharp:', big.whereSharp);
    // The counts checked once against the servers' own: the store's log of what it answered,
    // and the bodies' declared lengths (the bytes counted also hold the headers).
    const store = check.requests.filter((r) => r.kind.startsWith('pictures') && r.finished !== undefined && !r.cached);
    const counted = store.reduce((n, r) => n + r.encoded, 0);
    const logged = store.map((r) => check.store?.sizes.get(new URL(r.url).pathname + new URL(r.url).search.replace(/%2C/gi, ',').replace(/%2F/gi, '/')));
    const declared = check.requests.filter((r) => r.finished !== undefined && !r.cached && r.declared !== null);
    console.log(`\ncheck, (b) to the end: ${store.length} picture requests ended, ${kb(counted)} counted on the wire with headers; ` +
      (check.store ? `the store's log has ${logged.filter((n) => n !== undefined).length} of them, ${kb(logged.reduce((n, x) => n + (x || 0), 0))} of bodies ` +
        `(${check.store.answers} answers, ${kb(check.store.bytes)} in all, some still on their way); ` : 'the store\'s log was not found; ') +
      `${declared.length} requests declaring ${kb(declared.reduce((n, r) => n + r.declared, 0))} of bodies against ${kb(declared.reduce((n, r) => n + r.encoded, 0))} counted with headers; ` +
      `workers throttled as the page: ${throttledWorkers ? 'yes' : 'no (Chromium does not throttle a worker)'}`);
  }
} finally {
  await chrome?.close().catch(() => {});
  await venue.stop();
}
