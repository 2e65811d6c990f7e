// Debian's Chromium spoken to over its DevTools pipe (--remote-debugging-pipe: JSON messages
// ending in a NUL byte, the browser reads fd 3 and writes fd 4), with flat sessions. The bench
// needs what Playwright's CDP sessions do not give: the sessions Chromium attaches on its own
// (a page's workers, with Target.setAutoAttach), each spoken to with its session id.
//
//   const chrome = await openChromium(extraArgs)
//   chrome.send(method, params, sessionId?) -> Promise<result>     throws the protocol's error
//   chrome.on(method, (params, sessionId) => ...)                  every session's events
//   await chrome.close()
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// What Playwright starts its Chromium with that bears on timing (no throttled timers or
// renderers in the background, no field trials, no network of the browser's own), and the
// software WebGL the browser tests use.
const ARGS = [
  '--headless', '--no-sandbox', '--no-first-run', '--no-default-browser-check', '--disable-quic',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
  '--disable-field-trial-config', '--disable-background-timer-throttling', '--disable-backgrounding-occluded-windows',
  '--disable-renderer-backgrounding', '--disable-back-forward-cache', '--disable-breakpad', '--disable-extensions',
  '--disable-default-apps', '--disable-hang-monitor', '--disable-ipc-flooding-protection', '--disable-popup-blocking',
  '--force-color-profile=srgb', '--metrics-recording-only', '--password-store=basic', '--use-mock-keychain',
  '--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,HttpsUpgrades,PaintHolding',
  '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist', '--hide-scrollbars', '--mute-audio',
];

export async function openChromium(extra = []) {
  const profile = mkdtempSync(join(tmpdir(), 'venue-cdp-'));
  const child = spawn(process.env.CHROMIUM || '/usr/bin/chromium',
    [...ARGS, ...extra, '--remote-debugging-pipe', `--user-data-dir=${profile}`, 'about:blank'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  const waiting = new Map(); // id -> { resolve, reject, method }
  const listeners = new Map(); // method -> [fn]
  let next = 1;
  let pending = Buffer.alloc(0);
  let exited = false;
  const gone = new Promise((resolve) => child.once('exit', () => {
    exited = true;
    for (const w of waiting.values()) w.reject(new Error(`Chromium exited during ${w.method}`));
    waiting.clear();
    resolve();
  }));

  fromBrowser.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (let end = pending.indexOf(0); end >= 0; end = pending.indexOf(0)) {
      const message = JSON.parse(pending.subarray(0, end).toString('utf8'));
      pending = pending.subarray(end + 1);
      if (message.id) {
        const w = waiting.get(message.id);
        waiting.delete(message.id);
        if (!w) continue;
        if (message.error) w.reject(new Error(`${w.method}: ${message.error.message}`));
        else w.resolve(message.result);
      } else {
        for (const fn of listeners.get(message.method) || []) fn(message.params, message.sessionId);
      }
    }
  });

  const chrome = {
    send(method, params = {}, sessionId) {
      if (exited) return Promise.reject(new Error(`Chromium has exited (${method})`));
      const id = next++;
      toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
      return new Promise((resolve, reject) => waiting.set(id, { resolve, reject, method }));
    },
    on(method, fn) {
      if (!listeners.has(method)) listeners.set(method, []);
      listeners.get(method).push(fn);
    },
    async close() {
      if (!exited) {
        await chrome.send('Browser.close').catch(() => {});
        const late = setTimeout(() => child.kill('SIGKILL'), 5000);
        await gone;
        clearTimeout(late);
      }
      rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
    },
  };
  // The browser's first target exists once it answers.
  await chrome.send('Browser.getVersion');
  return chrome;
}
