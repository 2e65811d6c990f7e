// Debian's Chromium through playwright-core, headless, with the guards every page test wants:
// a console error, an uncaught exception or a failed request fails the test.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from './deps.mjs';
import { ROOT } from './venue.mjs';

export const OUT = join(ROOT, 'tests/browser/out');
mkdirSync(OUT, { recursive: true });

const BASE_ARGS = [
  '--no-sandbox', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
  // WebGL through the software renderer: headless machines have no GPU.
  '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist',
];

export async function launch({ webgl = true } = {}) {
  const args = [...BASE_ARGS];
  // Without the GPU process as well: Chromium still offers WebGL on an OffscreenCanvas (in a
  // worker too) with the WebGL switches alone.
  if (!webgl) args.push('--disable-webgl', '--disable-webgl2', '--disable-3d-apis', '--disable-gpu', '--disable-software-rasterizer');
  return chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args });
}

/**
 * A page that records problems. allow: predicates over problem texts that a test expects
 * (for example a refused offer's 400). assertClean() throws on anything else.
 */
export async function guardedPage(browser, { viewport = { width: 1280, height: 800 }, reducedMotion, allow = [], context: more = {} } = {}) {
  // more: further context options, e.g. { hasTouch: true, isMobile: true } for a phone.
  const context = await browser.newContext({ viewport, reducedMotion, locale: 'zh-CN', ...more });
  const page = await context.newPage();
  const problems = [];
  // Once a test has left for about:blank, the browser may still guess at a favicon from there,
  // refused as a request from a null origin: that is the browser's own, not the venue's.
  const blankFavicon = (m) => page.url() === 'about:blank' || m.location()?.url === 'about:blank' ||
    (m.location()?.url?.endsWith('/favicon.ico') && m.text().includes('net::ERR_FAILED'));
  page.on('console', (m) => {
    if (m.type() === 'error' && !blankFavicon(m)) problems.push(`console: ${m.text()} [${m.location()?.url || ''}]`);
  });
  page.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
  page.on('requestfailed', (r) => {
    const why = r.failure()?.errorText || '';
    if (!why.includes('ERR_ABORTED')) problems.push(`request failed: ${r.url()} ${why}`);
  });
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  page.problems = problems;
  page.assertClean = () => {
    const left = problems.filter((p) => !allow.some((a) => a(p)));
    if (left.length) throw new Error(`page problems:\n${left.join('\n')}`);
  };
  page.shot = (name) => page.screenshot({ path: join(OUT, `${name}.png`), fullPage: false, animations: 'disabled' });
  return page;
}
