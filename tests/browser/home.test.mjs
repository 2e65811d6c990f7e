// The home page in real Chromium against the real venue: the three preview lists, the paged
// "more" view with its filters, empty and failed lists, keyboard use and small screens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startVenue } from './lib/venue.mjs';
import { launch, guardedPage } from './lib/browser.mjs';
import { painting } from './lib/png.mjs';

const DAY = 86400000;
let venue;
let browser;
const ids = {};

before(async () => {
  venue = await startVenue('home');
  browser = await launch();
  const now = Date.now();
  const cover = venue.addImage('cover.png', painting(320, 240, 20));
  // Fourteen running exhibitions (more than one page of 12), two past, one upcoming;
  // every third a fine work, every fifth a master; one unpublished that must never show.
  for (let i = 1; i <= 14; i++) {
    ids[`run${i}`] = await venue.seedExhibition({
      title: `展出中的展览 ${i}`, subtitle: `副标题 ${i}`, cover: i % 2 ? cover : '',
      fine_work: i % 3 === 0 ? 1 : 0, master: i % 5 === 0 ? 1 : 0, classification: i % 2 ? 1 : 2,
      likes: i, flowers: 2 * i, applauses: 3 * i,
      start_time: new Date(now - i * DAY), end_time: new Date(now + 30 * DAY),
    });
  }
  ids.past = await venue.seedExhibition({ title: '已经结束的展览', start_time: new Date(now - 40 * DAY), end_time: new Date(now - 10 * DAY) });
  ids.future = await venue.seedExhibition({ title: '即将开幕的展览', fine_work: 1, start_time: new Date(now + 5 * DAY), end_time: new Date(now + 50 * DAY) });
  ids.hidden = await venue.seedExhibition({ title: '未发布的展览', published: 0 });
});

after(async () => {
  await browser?.close();
  await venue?.stop();
});

const titles = (page, selector) => page.locator(`${selector} .card-title`).allTextContents();
// Waits until the address shows every part and the list of the "more" view has arrived.
const settled = (page, ...parts) => page.waitForFunction(
  (want) => want.every((p) => location.hash.includes(p)) && document.getElementById('main').dataset.route === location.hash
    && document.querySelector('.more .list-area[aria-busy="false"]'), parts);

test('the three preview lists show cards that enter their exhibition', async () => {
  const page = await guardedPage(browser);
  await page.goto(venue.url('/'));
  await page.locator('#h-all').waitFor();
  await page.locator('.list-area[aria-busy="false"] .cards').first().waitFor();
  const sections = page.locator('.list-section');
  assert.equal(await sections.count(), 3);
  const all = await titles(page, '.list-section:nth-of-type(2)');
  assert.equal(all.length, 8, 'preview lists hold preview_page_size cards');
  assert.equal(all[0], '展出中的展览 1', 'running exhibitions come first, newest start first');
  const fine = await titles(page, '.list-section:nth-of-type(3)');
  assert.deepEqual(fine, ['展出中的展览 3', '展出中的展览 6', '展出中的展览 9', '展出中的展览 12', '即将开幕的展览']);
  const masters = await titles(page, '.list-section:nth-of-type(4)');
  assert.deepEqual(masters, ['展出中的展览 5', '展出中的展览 10']);
  assert.ok(!(await page.content()).includes('未发布的展览'));

  const first = page.locator('.list-section:nth-of-type(2) .card').first();
  assert.equal(await first.locator('img.cover').getAttribute('alt'), '展出中的展览 1的封面');
  // The first row of covers is asked for at once, the very first before anything else; the
  // rows below load as they come near.
  assert.equal(await first.locator('img.cover').getAttribute('loading'), null);
  assert.equal(await first.locator('img.cover').getAttribute('fetchpriority'), 'high');
  const loading = await page.locator('.list-section:nth-of-type(2) .card').evaluateAll((list) =>
    list.map((c) => (c.querySelector('img.cover') ? c.querySelector('img.cover').getAttribute('loading') : 'none')));
  assert.ok(loading.every((l, i) => l === 'none' || l === (i < 4 ? null : 'lazy')), `four cards a row at 1280 px: ${loading}`);
  assert.ok(loading.includes('lazy'));
  assert.match(await first.locator('.counters').textContent(), /点赞：1.*送花：2.*鼓掌：3/);
  assert.equal(await first.locator('a').getAttribute('href'), `/exhibition?id=${ids.run1}`);
  await page.shot('home');
  page.assertClean();
  await page.context().close();
});

test('more: filters by state and classification and pages through a list', async () => {
  const page = await guardedPage(browser);
  await page.goto(venue.url('/'));
  await page.getByRole('link', { name: '查看更多 全部展览' }).click();
  await settled(page, '#/more/all');
  assert.equal(await page.locator('.card').count(), 12);
  await page.getByRole('link', { name: '下一页' }).click();
  await settled(page, 'page=2');
  assert.deepEqual(await titles(page, '.cards'), ['展出中的展览 13', '展出中的展览 14', '已经结束的展览', '即将开幕的展览']);
  assert.equal(await page.locator('.pager [aria-disabled]').count(), 1, 'the last page offers no next page');

  await page.getByRole('link', { name: '已结束', exact: true }).click();
  await settled(page, 'state=2');
  assert.deepEqual(await titles(page, '.cards'), ['已经结束的展览']);

  await page.getByRole('link', { name: '展出中', exact: true }).click();
  await page.getByRole('link', { name: '油画', exact: true }).click();
  await settled(page, 'type=2', 'state=1');
  const even = await titles(page, '.cards');
  assert.deepEqual(even, [2, 4, 6, 8, 10, 12, 14].map((i) => `展出中的展览 ${i}`));

  await page.goto(venue.url('/#/more/masters?state=3'));
  await settled(page, 'masters');
  assert.equal(await page.locator('.empty').textContent(), '没有符合条件的展览');
  await page.shot('home-more');
  page.assertClean();
  await page.context().close();
});

test('a failed list says so and retries; the page works from the keyboard on a phone', async () => {
  const page = await guardedPage(browser, { viewport: { width: 360, height: 740 }, allow: [(p) => p.includes('/exhibitions')] });
  let fail = true;
  await page.route('**/exhibitions?*', (route) => (fail ? route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"获取展览列表失败!"}' }) : route.continue()));
  await page.route('**/exhibitions', (route) => (fail ? route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"获取展览列表失败!"}' }) : route.continue()));
  await page.goto(venue.url('/'));
  const alert = page.getByRole('alert').first();
  await alert.waitFor();
  assert.match(await alert.textContent(), /获取展览列表失败!/);
  fail = false;
  await alert.getByRole('button', { name: '重试' }).click();
  await page.locator('.list-section:nth-of-type(2) .cards').waitFor();

  // The keyboard path starts from a fresh load: a removed retry button would otherwise leave
  // the browser's focus starting point in the middle of the lists.
  await page.goto(venue.url('/'));
  await page.locator('.list-section:nth-of-type(2) .cards').waitFor();
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 360, `no sideways scrolling on a phone (${width}px)`);
  // Tab from the top reaches the first card; Enter follows it.
  await page.keyboard.press('Tab');
  for (let i = 0; i < 30; i++) {
    if (await page.evaluate(() => document.activeElement?.classList.contains('card-link'))) break;
    await page.keyboard.press('Tab');
  }
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('href')), `/exhibition?id=${ids.run1}`);
  await page.shot('home-phone');
  await Promise.all([page.waitForURL(/\/exhibition\?id=/), page.keyboard.press('Enter')]);
  await page.context().close();
});
