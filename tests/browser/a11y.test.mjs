// Accessibility of every page, as axe-core judges it inside real Chromium (serious and critical
// violations fail), and the small-screen rules: at 360 CSS pixels nothing overflows sideways
// and no control is smaller than 44 pixels.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, guardedPage } from './lib/browser.mjs';
import { painting } from './lib/png.mjs';
import { startConsoleVenue, signIn } from './lib/console.mjs';
import { assertAccessible } from './lib/axe.mjs';

let venue;
let browser;
const ids = {};

before(async () => {
  venue = await startConsoleVenue('a11y');
  browser = await launch();
  const cover = venue.addImage('cover.png', painting(300, 400, 30));
  const work = (n) => venue.addImage(`work-${n}.png`, painting(500, 360, n * 60));
  const audio = `${venue.origin}/view/images/test/guide.mp3`;
  ids.hall = await venue.seedExhibition({ title: '山水之间', subtitle: '当代水墨', cover, fine_work: 1, likes: 9, flowers: 4, applauses: 2 });
  await venue.seedExhibit(ids.hall, { room_index: 1, number: 1, title: '开幕致辞', url: cover });
  for (const n of [1, 2, 3]) {
    await venue.seedExhibit(ids.hall, {
      room_index: 2, number: n, title: `作品 ${n}`, url: work(n), likes: 9, introduction: `第 ${n} 件作品的介绍`, author_introduction: '作者简介',
      audio: n === 1 ? audio : '', details: JSON.stringify([{ media: work(n + 3), detail: `局部 ${n}` }]),
    });
  }
  for (const [key, style] of [['modern', 1], ['ancient', 2]]) {
    ids[key] = await venue.seedExhibition({ title: `演播厅 ${key}`, style, cover, master: 1, exhibition_hall_used: 0, studio_used: 1 });
    await venue.seedExhibit(ids[key], { room_index: 3, number: 1, title: '演播厅作品', url: work(7) });
  }
});

after(async () => {
  await browser?.close();
  await venue?.stop();
});

const ready = (page) => page.waitForFunction(() => document.body.dataset.ready === 'true' && document.getElementById('app').getAttribute('aria-busy') === 'false');
const homeReady = (page) => page.locator('.list-area[aria-busy="false"] .cards').first().waitFor();
// The audio guide's file is not there: its 404 is expected where the panel offers it.
const noGuide = (p) => p.includes('guide.mp3');

/** The visitor's views: [name, path, how to wait for it, what to do first]. */
const VISITOR = [
  ['home', '/', homeReady],
  ['more list', '/#/more/all', (p) => p.locator('.more .list-area[aria-busy="false"]').waitFor()],
  ['opening ceremony', () => `/exhibition?id=${ids.hall}`, ready],
  ['hall', () => `/exhibition?id=${ids.hall}&enter=1`, ready],
  ['modern studio', () => `/exhibition?id=${ids.modern}&enter=1`, ready],
  ['ancient studio', () => `/exhibition?id=${ids.ancient}&enter=1`, ready],
  ['webgl self-check', '/test', (p) => p.locator('canvas').first().waitFor()],
];

test('axe finds nothing serious on the visitor pages, the catalogue, the panel and the zoom viewer', async () => {
  const page = await guardedPage(browser, { allow: [noGuide] });
  for (const [name, path, wait] of VISITOR) {
    await page.goto(venue.url(typeof path === 'function' ? path() : path));
    await wait(page);
    await assertAccessible(page, name);
  }
  await page.goto(venue.url(`/exhibition?id=${ids.hall}&enter=1`));
  await ready(page);
  await page.getByRole('button', { name: '目录模式' }).click();
  await page.locator('.catalogue-item .reactions').first().waitFor();
  await assertAccessible(page, 'catalogue');
  await page.locator('.catalogue-item').first().getByRole('button', { name: /详情与出价/ }).click();
  const panel = page.getByRole('dialog');
  await panel.locator('.offer-form').waitFor();
  await assertAccessible(page, 'exhibit panel');
  // The guide's icon is drawn at text size, not pushing the texts down.
  const guideIcon = await panel.locator('.audio-guide h3 .icon').boundingBox();
  assert.ok(guideIcon.height <= 32 && guideIcon.width <= 32, `guide icon ${guideIcon.width}x${guideIcon.height}`);
  await panel.getByRole('button', { name: /^放大查看/ }).click();
  await page.locator('dialog.zoom').waitFor();
  assert.ok(await page.evaluate(() => document.querySelector('dialog.zoom').zoom.ready));
  await assertAccessible(page, 'zoom viewer');
  page.assertClean();
  await page.context().close();
});

test('axe finds nothing serious on the console pages', async () => {
  const page = await guardedPage(browser);
  await page.goto(venue.url('/user/login'));
  await assertAccessible(page, 'sign-in');
  await signIn(page, venue, 'admin@venue.test');
  await page.frameLocator('#content').locator('main').waitFor();
  await assertAccessible(page, 'dashboard');
  const views = [
    ['exhibitions', '/manage/manage_exhibitions?valid=1&index=1', (p) => p.locator('.counters').first().waitFor()],
    ['new exhibition', '/manage/manage_exhibitions?valid=1&index=1#new', (p) => p.getByLabel('封面', { exact: true }).waitFor()],
    ['venue editor', `/manage/manage_exhibitions?valid=1&index=1#venue/${ids.hall}`, (p) => p.locator('.slot').first().waitFor()],
    ['statistics', `/manage/manage_exhibitions?valid=1&index=1#stats/${ids.hall}`, (p) => p.locator('canvas').first().waitFor()],
    ['users', '/manage/manage_users?valid=1&index=1', (p) => p.getByRole('cell', { name: 'admin@venue.test', exact: true }).waitFor()],
    ['settings', '/manage/settings?valid=1&index=2', (p) => p.getByLabel('显示名称').waitFor()],
  ];
  for (const [name, path, wait] of views) {
    await page.goto(venue.url(path));
    await wait(page);
    await assertAccessible(page, name);
  }
  // The chosen slot says so, the others say they are not chosen.
  await page.goto(venue.url(`/manage/manage_exhibitions?valid=1&index=1#venue/${ids.hall}`));
  await page.locator('.slot').first().click();
  assert.deepEqual(await page.locator('.slot').evaluateAll((s) => s.map((b) => b.getAttribute('aria-pressed'))),
    ['true', ...Array(11).fill('false')]);
  page.assertClean();
  await page.context().close();
});

/** Controls drawn smaller than 44 CSS pixels, and how far the page reaches past the screen. */
function smallScreenProblems() {
  const small = [];
  for (const el of document.querySelectorAll('button, .btn, [role="button"], input:not([type="checkbox"]):not([type="radio"]), select, nav a')) {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height || getComputedStyle(el).visibility === 'hidden' || el.closest('.visually-hidden, [hidden]')) continue;
    if (r.width < 44 || r.height < 44) small.push(`${el.tagName.toLowerCase()}.${el.className || ''} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 20)}" ${Math.round(r.width)}x${Math.round(r.height)}`);
  }
  return { overflow: document.documentElement.scrollWidth - window.innerWidth, small };
}

test('at 360 pixels nothing overflows and every control is at least 44 pixels', async () => {
  const page = await guardedPage(browser, { viewport: { width: 360, height: 740 }, context: { hasTouch: true, isMobile: true }, allow: [noGuide] });
  const found = [];
  const check = async (name) => {
    const { overflow, small } = await page.evaluate(smallScreenProblems);
    if (overflow > 0) found.push(`${name}: ${overflow} pixels wider than the screen`);
    for (const s of small) found.push(`${name}: ${s}`);
  };
  for (const [name, path, wait] of VISITOR) {
    await page.goto(venue.url(typeof path === 'function' ? path() : path));
    await wait(page);
    await check(name);
    await page.shot(`small-${name.replace(/ /g, '-')}`);
  }
  await page.goto(venue.url(`/exhibition?id=${ids.hall}&enter=1`));
  await ready(page);
  await page.getByRole('button', { name: '目录模式' }).click();
  await page.locator('.catalogue-item .reactions').first().waitFor();
  await check('catalogue');
  await page.locator('.catalogue-item').first().getByRole('button', { name: /详情与出价/ }).click();
  await page.getByRole('dialog').locator('.offer-form').waitFor();
  await check('panel');
  await page.shot('small-panel');
  await page.getByRole('dialog').getByRole('button', { name: /^放大查看/ }).click();
  await page.locator('dialog.zoom').waitFor();
  await check('zoom viewer');
  await page.shot('small-zoom');
  assert.deepEqual(found, []);
  page.assertClean();
  await page.context().close();
});
