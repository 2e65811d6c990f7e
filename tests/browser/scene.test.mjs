// Walking into an exhibition in real Chromium: the opening ceremony, the hall drawn in 3-D,
// the exhibit panel from the keyboard, reactions and offers that land in the database, the
// catalogue, and the fall-back to the catalogue where WebGL is missing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startVenue } from './lib/venue.mjs';
import { launch, guardedPage } from './lib/browser.mjs';
import { painting } from './lib/png.mjs';
import { canvasColours } from './lib/canvas.mjs';

let venue;
let browser;
let exhibitionId;
const exhibits = [];

before(async () => {
  venue = await startVenue('scene');
  browser = await launch();
  const cover = venue.addImage('cover.png', painting(300, 400, 30));
  exhibitionId = await venue.seedExhibition({
    title: '山水之间', subtitle: '当代水墨邀请展', cover, opening_ceremony_used: 1, exhibition_hall_used: 1, studio_used: 1, style: 2,
    likes: 10, flowers: 20, applauses: 30,
  });
  await venue.seedExhibit(exhibitionId, { room_index: 1, number: 1, title: '开幕致辞', url: cover, width: 1.2, height: 1.6 });
  const numbers = [1, 2, 3, 5, 8, 13, 21];
  for (const [i, number] of numbers.entries()) {
    const url = venue.addImage(`work-${number}.png`, painting(400 + i * 40, 300, i * 50));
    const detailImage = venue.addImage(`detail-${number}.png`, painting(200, 200, i * 50 + 180));
    exhibits.push({
      number,
      title: `作品 ${number}`,
      id: await venue.seedExhibit(exhibitionId, {
        room_index: 2, number, title: `作品 ${number}`, url, width: 1.4, height: 1.05,
        introduction: `第 ${number} 件作品的介绍：<b>不是标记</b>`, author_introduction: `作者 ${number} 的简介`,
        details: JSON.stringify([{ media: detailImage, detail: `局部 ${number}` }]), likes: number,
      }),
    });
  }
  // A work whose picture is missing still hangs, as an empty frame with its title.
  exhibits.push({ number: 34, title: '遗失的作品', id: await venue.seedExhibit(exhibitionId, { room_index: 2, number: 34, title: '遗失的作品', url: `${venue.origin}/view/images/test/none.png` }) });
  await venue.seedExhibit(exhibitionId, { room_index: 3, number: 1, title: '演播厅作品', url: cover });
});

after(async () => {
  await browser?.close();
  await venue?.stop();
});

// Counts the WebGL contexts a page makes: on its own canvases, or one for each canvas it hands
// to a worker (which draws on it there).
function countContexts() {
  const made = HTMLCanvasElement.prototype.getContext;
  window.webglContexts = 0;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    if (/webgl/.test(kind)) window.webglContexts++;
    return made.call(this, kind, ...rest);
  };
  const transfer = HTMLCanvasElement.prototype.transferControlToOffscreen;
  if (transfer) {
    HTMLCanvasElement.prototype.transferControlToOffscreen = function () {
      window.webglContexts++;
      return transfer.call(this);
    };
  }
}

const ready = (page) => page.waitForFunction(() => document.body.dataset.ready === 'true' && document.getElementById('app').getAttribute('aria-busy') === 'false');
const row = async (sql, ...args) => (await venue.db.execute(sql, args))[0][0];
const missingImage = (p) => p.includes('none.png');

test('the opening ceremony leads into the hall, whose exhibits are all in the page', async () => {
  const page = await guardedPage(browser, { allow: [missingImage] });
  // Where WebGL runs in software a context costs seconds: each page makes one, and draws with it.
  await page.addInitScript(countContexts);
  await page.goto(venue.url(`/exhibition?id=${exhibitionId}`));
  await ready(page);
  assert.equal(await page.evaluate(() => document.body.dataset.scene), 'opening_ceremony');
  assert.equal(await page.evaluate(() => window.webglContexts), 1);
  const card = page.locator('.opening-card');
  assert.equal(await card.locator('h2').textContent(), '山水之间');
  assert.equal(await card.locator('img').getAttribute('alt'), '山水之间的封面');
  assert.deepEqual(await page.locator('#catalogue h3').allTextContents(), ['开幕致辞']);
  await page.shot('scene-opening');

  await Promise.all([page.waitForURL(/enter=1/), page.getByRole('link', { name: '进入展览' }).click()]);
  await ready(page);
  assert.equal(await page.evaluate(() => document.body.dataset.scene), 'exhibition_hall');
  // Every exhibit title of the room is in the DOM, in position order, whatever the view.
  assert.deepEqual(await page.locator('#catalogue h3').allTextContents(), exhibits.map((e) => e.title));
  assert.deepEqual(await page.locator('.room-tab').allTextContents(), ['展厅', '演播厅']);
  assert.equal(await page.locator('.scene-header h1').textContent(), '山水之间');
  await page.waitForFunction(() => !document.querySelector('.progress') || document.querySelector('.progress').hidden);
  const colours = await canvasColours(page);
  assert.ok(colours > 50, `the hall is drawn (${colours} colours)`);
  assert.equal(await page.evaluate(() => window.webglContexts), 1);
  assert.equal(page.workers().length, 1, 'the room is drawn in a worker');
  assert.equal(await page.evaluate(() => performance.getEntriesByName('scene:first-frame').length), 1);
  const stats = await page.evaluate(() => document.querySelector('canvas.scene-canvas').sceneProbe.stats());
  assert.equal(stats.exhibitsPlaced, exhibits.length);
  await page.shot('scene-hall');

  // From the keyboard alone: focus the room, step to the next work, open it with Enter.
  await page.locator('.stage canvas').focus();
  await page.keyboard.press(']');
  await page.locator('.focus-note').filter({ hasText: '作品' }).waitFor();
  const focused = (await page.locator('.focus-note').textContent()).match(/《(.+)》/)[1];
  assert.ok(exhibits.some((e) => e.title === focused), focused);
  await page.keyboard.press('Enter');
  const panel = page.getByRole('dialog');
  await panel.locator('.offer-form').waitFor();
  assert.equal(await panel.locator('h2').textContent(), focused);
  await page.keyboard.press('Escape');
  await panel.waitFor({ state: 'hidden' });
  page.assertClean();
  await page.context().close();
});

// Where the GPU is software (and on a phone's), every frame the page asks for itself is drawn by the
// thread that also makes the room's context and links its programs: while the room loads, the page
// runs no animation or transition of its own (the progress bar steps, nothing spins or shimmers).
test('the page animates nothing of its own while the room loads', async () => {
  const page = await guardedPage(browser, { allow: [missingImage] });
  await page.addInitScript(() => {
    window.pageAnimations = [];
    const look = () => {
      for (const a of document.getAnimations()) {
        const what = `${a.constructor.name} ${a.transitionProperty || a.animationName || ''} on ${a.effect?.target?.className || '?'}`;
        if (!window.pageAnimations.includes(what)) window.pageAnimations.push(what);
      }
      if (!window.stopLooking) requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  await page.goto(venue.url(`/exhibition?id=${exhibitionId}&enter=1`));
  await ready(page);
  // Every picture of the room counted in: the bar went to the end.
  await page.waitForFunction(() => document.querySelector('.progress').getAttribute('aria-valuenow') === '100');
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.deepEqual(await page.evaluate(() => { window.stopLooking = true; return window.pageAnimations; }), []);
  page.assertClean();
  await page.context().close();
});

test('without OffscreenCanvas the page draws the room on its own thread, and it works the same', async () => {
  const page = await guardedPage(browser, { allow: [missingImage] });
  await page.addInitScript(() => { delete HTMLCanvasElement.prototype.transferControlToOffscreen; });
  await page.addInitScript(countContexts);
  await page.goto(venue.url(`/exhibition?id=${exhibitionId}&enter=1`));
  await ready(page);
  assert.equal(page.workers().length, 0);
  await page.waitForFunction(() => !document.querySelector('.progress') || document.querySelector('.progress').hidden);
  const colours = await canvasColours(page);
  assert.ok(colours > 50, `the hall is drawn (${colours} colours)`);
  assert.equal(await page.evaluate(() => window.webglContexts), 1);
  assert.equal(await page.evaluate(() => performance.getEntriesByName('scene:first-frame').length), 1);
  const stats = await page.evaluate(() => document.querySelector('canvas.scene-canvas').sceneProbe.stats());
  assert.equal(stats.exhibitsPlaced, exhibits.length);

  await page.locator('.stage canvas').focus();
  await page.keyboard.press(']');
  await page.locator('.focus-note').filter({ hasText: '作品' }).waitFor();
  await page.keyboard.press('Enter');
  await page.getByRole('dialog').locator('.offer-form').waitFor();
  await page.keyboard.press('Escape');
  page.assertClean();
  await page.context().close();
});

// The scene kit's chunk (three.js, most of the page's bytes) is named in the page's head, so its
// download starts while the HTML is parsed; the worker that draws imports it later and must take
// it from the browser's cache (its address is immutable), not download it a second time.
test("the page's head names the scene kit's chunk, and the worker takes it from the browser's cache", async () => {
  for (const [path, scene] of [['', 'opening_ceremony'], ['&enter=1', 'exhibition_hall']]) {
    const page = await guardedPage(browser, { allow: [missingImage] });
    const kit = [];
    page.context().on('requestfinished', async (r) => {
      if (r.url().includes('/chunks/scene-kit-')) kit.push({ url: new URL(r.url()).pathname, sizes: await r.sizes().catch(() => null) });
    });
    const answer = await page.goto(venue.url(`/exhibition?id=${exhibitionId}${path}`));
    const named = /<link rel="preload" as="script" crossorigin href="(\/view\/js\/dist\/chunks\/scene-kit-[A-Za-z0-9]+\.js)">/.exec(await answer.text());
    assert.ok(named, `${scene}: the head names the kit's chunk`);
    await ready(page);
    assert.equal(await page.evaluate(() => document.body.dataset.scene), scene);
    const [worker] = page.workers();
    assert.ok(worker, `${scene}: a worker draws`);
    // What the worker imported is the chunk the head named, read from the cache: no bytes of its own.
    const imported = await worker.evaluate(() => performance.getEntriesByType('resource')
      .filter((e) => e.name.includes('/chunks/scene-kit-')).map((e) => ({ url: new URL(e.name).pathname, transferSize: e.transferSize })));
    assert.deepEqual(imported.map((e) => e.url), [named[1]], scene);
    assert.equal(imported[0].transferSize, 0, `${scene}: the worker downloaded the kit again`);
    const downloaded = await page.evaluate(() => performance.getEntriesByType('resource')
      .filter((e) => e.name.includes('/chunks/scene-kit-')).map((e) => ({ url: new URL(e.name).pathname, transferSize: e.transferSize })));
    assert.deepEqual(downloaded.map((e) => e.url), [named[1]], scene);
    assert.ok(downloaded[0].transferSize > 10000, `${scene}: the page's preload downloaded the kit`);
    // The browser's own count: one response of the kit's with a body from the network.
    assert.equal(kit.filter((k) => k.sizes?.responseBodySize > 0).length, 1, `${scene}: ${JSON.stringify(kit)}`);
    const cached = await page.context().request.get(venue.url(named[1]));
    assert.match(cached.headers()['cache-control'], /immutable/);
    page.assertClean();
    await page.context().close();
  }
});

test('pictures in view that never arrive do not keep the room unlit', async () => {
  const page = await guardedPage(browser, { allow: [missingImage] });
  // On the page's own thread, where the test can hold the pictures' requests.
  await page.addInitScript(() => { delete HTMLCanvasElement.prototype.transferControlToOffscreen; });
  await page.route(/\/work-\d+\.png/, () => {}); // never answered
  await page.goto(venue.url(`/exhibition?id=${exhibitionId}&enter=1`));
  await page.waitForFunction(() => performance.getEntriesByName('scene:first-frame').length === 1);
  await page.waitForFunction(() => document.querySelector('canvas.scene-canvas').sceneProbe.programs().some((p) => p.startsWith('lambert')));
  const stats = await page.evaluate(() => document.querySelector('canvas.scene-canvas').sceneProbe.stats());
  assert.ok(stats.pending > 0, `the pictures are still on their way (${JSON.stringify(stats)})`);
  await page.context().close();
});

test('the catalogue works by keyboard: panel texts, a like and an offer land in the database', async () => {
  const page = await guardedPage(browser, { allow: [missingImage] });
  await page.goto(venue.url(`/exhibition?id=${exhibitionId}&enter=1`));
  await ready(page);
  const work = exhibits[2];
  const likesBefore = Number((await row('SELECT likes FROM exhibits WHERE id = ?', work.id)).likes);
  const hallLikesBefore = Number((await row('SELECT likes FROM exhibitions WHERE id = ?', exhibitionId)).likes);

  // The skip link switches to the catalogue; its items open the panel with Enter.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'skip-link');
  await page.keyboard.press('Enter');
  await page.locator('#catalogue:not([hidden])').waitFor();
  const item = page.locator(`.catalogue-item[data-exhibit-id="${work.id}"]`);
  await item.locator('.intro').filter({ hasText: '介绍' }).waitFor();
  assert.equal(await item.locator('img').getAttribute('alt'), work.title);
  await item.getByRole('button', { name: /详情与出价/ }).focus();
  await page.keyboard.press('Enter');
  const panel = page.getByRole('dialog');
  await panel.locator('.offer-form').waitFor();
  assert.equal(await panel.locator('h2').textContent(), work.title);
  assert.match(await panel.textContent(), /第 3 件作品的介绍：<b>不是标记<\/b>/, 'texts are shown as text, never as markup');
  assert.match(await panel.textContent(), /作者 3 的简介/);
  assert.equal(await panel.locator('.media-item img').getAttribute('alt'), '局部 3');
  await page.shot('scene-panel');

  await panel.getByRole('button', { name: /^点赞/ }).click();
  // Named by its words and the count it shows.
  await panel.getByRole('button', { name: `点赞 ${likesBefore + 1}`, exact: true }).waitFor();
  assert.equal(Number((await row('SELECT likes FROM exhibits WHERE id = ?', work.id)).likes), likesBefore + 1);
  assert.equal(Number((await row('SELECT likes FROM exhibitions WHERE id = ?', exhibitionId)).likes), hallLikesBefore + 1);
  await page.locator('.scene-header').getByRole('button', { name: `点赞 ${hallLikesBefore + 1}`, exact: true }).waitFor();

  // Checked before sending: nothing leaves the browser while a field is wrong.
  await panel.getByLabel('称呼').fill('李先生');
  await panel.getByLabel('电话').fill('abc');
  await panel.getByLabel('出价（元）').fill('12.5');
  await panel.getByRole('button', { name: '提交出价' }).click();
  assert.equal(await panel.locator('#' + (await panel.getByLabel('电话').getAttribute('aria-describedby'))).textContent(), '请填写有效的电话号码');
  assert.equal(Number((await row('SELECT COUNT(*) AS n FROM orders WHERE exhibit_id = ?', work.id)).n), 0);
  await panel.getByLabel('电话').fill('13800138000');
  await panel.getByLabel('出价（元）').fill('8800');
  await panel.getByRole('button', { name: '提交出价' }).click();
  await panel.getByText('出价已提交').waitFor();
  const order = await row('SELECT user_name, phone, price, exhibition_id FROM orders WHERE exhibit_id = ?', work.id);
  assert.deepEqual({ ...order, price: Number(order.price), exhibition_id: Number(order.exhibition_id) },
    { user_name: '李先生', phone: '13800138000', price: 8800, exhibition_id: exhibitionId });

  await page.keyboard.press('Escape');
  await panel.waitFor({ state: 'hidden' });
  assert.match(await page.evaluate(() => document.activeElement.textContent), /详情与出价/, 'focus returns to the opener');
  await page.shot('scene-catalogue');
  page.assertClean();
  await page.context().close();
});

test('without WebGL the room is shown as the catalogue', async () => {
  const plain = await launch({ webgl: false });
  try {
    const page = await guardedPage(plain, { allow: [missingImage] });
    // The stage never shows on the way: the worker's answer that it cannot draw comes first.
    await page.addInitScript(() => {
      window.stageShown = false;
      const look = () => {
        const stage = document.querySelector('.stage-wrap');
        if (stage && stage.offsetParent !== null) window.stageShown = true;
        if (document.body?.dataset.ready !== 'true') requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    await page.goto(venue.url(`/exhibition?id=${exhibitionId}&enter=1`));
    await ready(page);
    assert.equal(await page.evaluate(() => window.stageShown), false);
    assert.equal(await page.locator('#catalogue').isVisible(), true);
    assert.equal(await page.locator('.stage-wrap').isVisible(), false);
    assert.equal(await page.locator('.catalogue-item').count(), exhibits.length);
    assert.equal(await page.locator('.toolbar .tool').nth(1).isDisabled(), true);
    await page.getByRole('button', { name: '演播厅' }).click();
    await page.waitForFunction(() => document.body.dataset.room === '3');
    await ready(page);
    assert.deepEqual(await page.locator('#catalogue h3').allTextContents(), ['演播厅作品']);
    await page.shot('scene-no-webgl');
    page.assertClean();
  } finally {
    await plain.close();
  }
});

test("the help line the page's HTML brings is in the browser's language, and stays as written", async () => {
  const cases = [
    { locale: 'en-US', path: '', words: /^Drag with one finger to look · tap the floor to walk there · tap a work to open it$/, lang: 'en' },
    { locale: 'zh-CN', path: '', words: /^单指拖动环顾 · 轻点地面前往 · 轻点作品查看$/, lang: 'zh-CN' },
    { locale: 'en-US', path: '&lang=zh-CN', words: /^单指拖动环顾/, lang: 'zh-CN' },
  ];
  for (const { locale, path, words, lang } of cases) {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true, locale });
    const page = await context.newPage();
    // Any change to the written line's words before it gives way to the stage's own.
    await page.addInitScript(() => {
      window.helpRewritten = 0;
      document.addEventListener('readystatechange', () => {
        const help = document.getElementById('scene-help');
        if (help && document.readyState === 'interactive') {
          new MutationObserver(() => { window.helpRewritten++; }).observe(help, { childList: true, characterData: true, subtree: true });
        }
      });
    });
    const answer = await page.goto(venue.url(`/exhibition?id=${exhibitionId}${path}`));
    assert.match(await answer.text(), new RegExp(`<p id="scene-help" class="help-note" lang="${lang}">`), locale + path);
    const written = page.locator('#scene-help .help-touch-opening');
    assert.match(await written.textContent(), words);
    await ready(page);
    assert.equal(await page.evaluate(() => window.helpRewritten), 0, `${locale}${path}: the written line was rewritten`);
    assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
    assert.match(await page.locator('.stage-wrap .help-note').textContent(), words);
    await context.close();
  }
});
