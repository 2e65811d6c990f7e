#!/usr/bin/env node
// How fast a room appears: the real venue serves a 30-exhibit exhibition hall with its images,
// and headless Chromium (software WebGL) draws it through the scene kit on the self-check page.
// Prints the time to the first drawn frame and to the last image on the wall, over a few runs,
// and the sizes of the bundles a scene page loads. Not a test: nothing here passes or fails.
//
//   set -a; source .state/services.env; set +a      # the services' addresses
//   node bench/scene.mjs                             # build/venue, 5 runs
//   VENUE_BINARY=/path/venue RUNS=10 EXHIBITS=60 IMAGE=2400 node bench/scene.mjs
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { join } from 'node:path';
import { startVenue, ROOT } from '../tests/browser/lib/venue.mjs';
import { launch, guardedPage } from '../tests/browser/lib/browser.mjs';
import { painting } from '../tests/browser/lib/png.mjs';

const RUNS = Number(process.env.RUNS || 5);
const EXHIBITS = Number(process.env.EXHIBITS || 30);
const IMAGE = Number(process.env.IMAGE || 1600); // longer side of each test painting, pixels

function bundleSizes() {
  const dist = join(ROOT, 'view/js/dist');
  const sizes = JSON.parse(readFileSync(join(dist, 'sizes.json'), 'utf8'));
  // What the self-check page loads: its entry and every chunk (three.js lives in a shared one).
  const rows = [];
  const walk = (dir) => {
    for (const f of readdirSync(dir)) {
      const p = join(dir, f);
      if (statSync(p).isDirectory()) walk(p);
      else if (f.endsWith('.js')) rows.push({ file: p.slice(ROOT.length + 1), bytes: statSync(p).size, gzip: gzipSync(readFileSync(p)).length });
    }
  };
  walk(dist);
  return { sizes, rows };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const venue = await startVenue('bench_scene');
const browser = await launch();
try {
  const id = await venue.seedExhibition({ title: '基准展', exhibition_hall_used: 1 });
  for (let i = 1; i <= EXHIBITS; i++) {
    const w = i % 3 === 0 ? IMAGE : Math.round(IMAGE * 0.75);
    const h = i % 3 === 0 ? Math.round(IMAGE * 0.6) : IMAGE;
    const url = venue.addImage(`bench-${i}.png`, painting(w, h, (i * 37) % 360));
    await venue.seedExhibit(id, { number: i, room_index: 2, width: i % 3 === 0 ? 2 : 1.2, height: i % 3 === 0 ? 1.2 : 1.6, url, title: `作品 ${i}` });
  }

  const runs = [];
  for (let r = 0; r < RUNS; r++) {
    // A fresh context each run: no image comes from the cache.
    const page = await guardedPage(browser);
    const t0 = Date.now();
    await page.goto(venue.url('/test'));
    await page.waitForFunction(() => document.getElementById('app')?.dataset.drawn === 'exhibition_hall');
    const pageFirstFrame = Date.now() - t0;
    const figures = await page.evaluate(async (exhibitionId) => {
      const t = window.__sceneTest;
      const answer = await fetch(`/exhibition/detail?id=${exhibitionId}&number=2&ignore_visit=1`).then((x) => x.json());
      const exhibits = answer.rooms[0].exhibits;
      const start = performance.now();
      const shown = t.scene.showRoom({ kind: 'exhibition_hall', exhibits, exhibition: answer });
      const built = performance.now() - start;
      // showRoom has set the room's pending count; wait for it to reach 0.
      const done = new Promise((resolve) => {
        const poll = () => (t.scene.stats().pending === 0 ? resolve() : setTimeout(poll, 5));
        poll();
      });
      await shown;
      const firstFrame = performance.now() - start;
      await done;
      const allLoaded = performance.now() - start;
      // Let the last texture's frame be drawn before counting frames.
      await new Promise((r2) => setTimeout(r2, 300));
      return { exhibits: exhibits.length, built, firstFrame, allLoaded, stats: t.scene.stats() };
    }, id);
    figures.pageFirstFrame = pageFirstFrame;
    runs.push(figures);
    page.assertClean();
    await page.context().close();
  }

  console.log(`scene kit, ${EXHIBITS} exhibits (${IMAGE}-pixel PNGs, drawn down to at most 2048), ${RUNS} runs, headless Chromium with SwiftShader`);
  for (const [i, r] of runs.entries()) {
    console.log(`  run ${i + 1}: page to sample room ${r.pageFirstFrame} ms; room: built ${r.built.toFixed(0)} ms, first frame ${r.firstFrame.toFixed(0)} ms, all images ${r.allLoaded.toFixed(0)} ms; placed ${r.stats.exhibitsPlaced}, loaded ${r.stats.texturesLoaded}, failed ${r.stats.texturesFailed}, frames so far ${r.stats.frames}`);
  }
  console.log(`  median: page to sample room ${median(runs.map((r) => r.pageFirstFrame))} ms; first frame ${median(runs.map((r) => r.firstFrame)).toFixed(0)} ms; all images ${median(runs.map((r) => r.allLoaded)).toFixed(0)} ms`);
  const { rows } = bundleSizes();
  console.log('bundles (view/js/dist):');
  for (const row of rows) console.log(`  ${row.file.padEnd(44)} ${String(row.bytes).padStart(8)} B  ${String(row.gzip).padStart(7)} B gzip`);
} finally {
  await browser.close();
  await venue.stop();
}
