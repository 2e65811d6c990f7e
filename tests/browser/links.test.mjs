// Links that travel, in real Chromium against the real binary: a link to one work opens its
// room and its panel (in 3-D and in the catalogue), Back closes the panel and stays in the
// room, a link to a removed work says so; the venue in English on every page, the remembered
// switch, Chinese by default; the framed view with its way out to the full page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, guardedPage } from './lib/browser.mjs';
import { painting } from './lib/png.mjs';
import { startConsoleVenue, signIn } from './lib/console.mjs';

let venue;
let browser;
let flat;
let id;
let ancientId;
const works = {};

before(async () => {
  venue = await startConsoleVenue('links');
  [browser, flat] = await Promise.all([launch(), launch({ webgl: false })]);
  const picture = (name, hue) => venue.addImage(`${name}.png`, painting(320, 240, hue));
  // Publisher content in English, so that any Chinese left on an English page is the interface's.
  id = await venue.seedExhibition({
    title: 'Harbour Light', subtitle: 'Seascapes', cover: picture('cover', 200), studio_used: 1, style: 1, likes: 12345,
  });
  works.opening = await venue.seedExhibit(id, { room_index: 1, number: 1, title: 'Welcome', url: picture('w', 20) });
  for (const n of [1, 2, 3, 4]) {
    works[`hall${n}`] = await venue.seedExhibit(id, {
      room_index: 2, number: n, title: `Tide ${n}`, url: picture(`t${n}`, n * 60), introduction: `About tide ${n}.`,
      author_introduction: 'A painter of the coast.', audio: `${venue.origin}/view/images/test/t1.png`,
      details: JSON.stringify([{ media: picture(`d${n}`, n * 30), detail: `Detail ${n}` }]),
    });
  }
  works.studio = await venue.seedExhibit(id, { room_index: 3, number: 2, title: 'Night Pier', url: picture('s', 300) });
  works.gone = await venue.seedExhibit(id, { room_index: 2, number: 9, title: 'Withdrawn' });
  await venue.db.execute('UPDATE exhibits SET deleted_at = NOW(3) WHERE id = ?', [works.gone]);
  ancientId = await venue.seedExhibition({ title: 'Old Scrolls', opening_ceremony_used: 0, exhibition_hall_used: 0, studio_used: 1, style: 2 });
  await venue.seedExhibit(ancientId, { room_index: 3, number: 1, title: 'Mountain Pass', url: picture('m', 90) });
});

after(async () => {
  await Promise.all([browser?.close(), flat?.close()]);
  await venue?.stop();
});

const ready = (page) => page.waitForFunction(() => document.body.dataset.ready === 'true' && document.getElementById('app').getAttribute('aria-busy') === 'false');
const panelTitle = (page) => page.locator('dialog.panel[open] #panel-title');
const workLink = (work, extra = '') => venue.url(`/exhibition?id=${id}&work=${works[work]}${extra}`);

test('a link to a work opens its room and its panel; Back closes the panel and stays in the room', async () => {
  const page = await guardedPage(browser);
  // The work hangs in the hall: the opening ceremony is passed on the way.
  await page.goto(workLink('hall3'));
  await panelTitle(page).filter({ hasText: 'Tide 3' }).waitFor();
  assert.equal(await page.evaluate(() => document.body.dataset.scene), 'exhibition_hall');
  assert.match(page.url(), new RegExp(`work=${works.hall3}`));
  await page.shot('links-work-panel');
  await page.goBack();
  await page.waitForFunction(() => !document.querySelector('dialog.panel')?.open);
  assert.doesNotMatch(page.url(), /work=/);
  assert.equal(await page.evaluate(() => document.body.dataset.room), '2');

  // The panel's share control copies the work's link, which names nothing of the visitor.
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.locator('.catalogue-item').first().locator('button.open').evaluate((b) => b.click());
  await panelTitle(page).filter({ hasText: 'Tide 1' }).waitFor();
  await page.locator('dialog.panel').getByRole('button', { name: '分享这件作品' }).click();
  await page.waitForFunction(() => document.querySelector('dialog.panel .share-note')?.textContent);
  assert.equal(await page.locator('dialog.panel .share-note').textContent(), '链接已复制');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), venue.url(`/exhibition?id=${id}&work=${works.hall1}`));
  page.assertClean();
  await page.context().close();
});

test('a link to a work in the studio cuts there under reduced motion', async () => {
  const page = await guardedPage(browser, { reducedMotion: 'reduce' });
  await page.goto(workLink('studio'));
  await panelTitle(page).filter({ hasText: 'Night Pier' }).waitFor();
  assert.equal(await page.evaluate(() => document.body.dataset.room), '3');
  page.assertClean();
  await page.context().close();
});

test('in the catalogue a linked work is scrolled to, its panel opened, and focus comes back to it', async () => {
  const page = await guardedPage(flat);
  await page.goto(workLink('hall4'));
  await panelTitle(page).filter({ hasText: 'Tide 4' }).waitFor();
  assert.ok(await page.evaluate(() => document.body.classList.contains('catalogue-mode')));
  await page.keyboard.press('Escape');
  await page.waitForFunction((work) => document.activeElement?.closest('.catalogue-item')?.dataset.exhibitId === String(work), works.hall4);
  // Closing steps back in the history, to the room's own address.
  await page.waitForFunction(() => !location.search.includes('work='));
  page.assertClean();
  await page.context().close();
});

test('a link to a removed work opens the room with a notice', async () => {
  const page = await guardedPage(browser);
  await page.goto(workLink('gone'));
  await ready(page);
  await page.locator('.notice').filter({ hasText: '链接中的作品已不在展览中' }).waitFor();
  assert.equal(await page.locator('dialog.panel[open]').count(), 0);
  page.assertClean();
  await page.context().close();
});

test('a framed scene has no header navigation, a way out to the full view, and its tools', async () => {
  const page = await guardedPage(browser, { viewport: { width: 390, height: 844 } });
  await page.goto(venue.url(`/exhibition?id=${id}&enter=1&embed=1`));
  await ready(page);
  assert.equal(await page.locator('.scene-header .back').count(), 0);
  assert.equal(await page.locator('.scene-header .lang-switch').count(), 0);
  const out = page.getByRole('link', { name: '完整打开' });
  assert.equal(await out.getAttribute('target'), '_blank');
  assert.equal(await out.getAttribute('href'), venue.url(`/exhibition?id=${id}&enter=1`));
  await page.getByRole('button', { name: '目录模式' }).click();
  await page.locator('#catalogue:not([hidden]) .catalogue-item').first().waitFor();
  await page.shot('links-embed-phone');
  page.assertClean();
  await page.context().close();
});

// Every text of the interface on the page (and its frame): text nodes, the attributes people
// hear or see, the title. Text marked as another language (the switch's own name) is not English
// by design.
async function chineseLeft(target) {
  return target.evaluate(() => {
    const han = /[\u3400-\u9fff]/;
    const other = (el) => { const l = el.closest('[lang]')?.getAttribute('lang'); return l && l !== 'en'; };
    const found = [];
    if (han.test(document.title)) found.push(`title: ${document.title}`);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || ['SCRIPT', 'STYLE', 'NOSCRIPT'].includes(el.tagName) || other(el)) continue;
      if (han.test(n.textContent)) found.push(`${el.tagName}: ${n.textContent.trim().slice(0, 60)}`);
    }
    for (const el of document.body.querySelectorAll('*')) {
      if (other(el)) continue;
      for (const a of ['aria-label', 'title', 'alt', 'placeholder', 'aria-roledescription']) {
        const v = el.getAttribute(a);
        if (v && han.test(v)) found.push(`${el.tagName}[${a}]: ${v.slice(0, 60)}`);
      }
    }
    return { lang: document.documentElement.lang, found };
  });
}

async function assertEnglish(target, what) {
  const { lang, found } = await chineseLeft(target);
  assert.equal(lang, 'en', what);
  assert.deepEqual(found, [], `${what} still shows Chinese`);
}

test('with ?lang=en no Chinese is left on any visitor page', async () => {
  const page = await guardedPage(browser, { allow: [(p) => p.includes('t1.png')] });
  await page.goto(venue.url('/?lang=en'));
  await page.locator('.cards .card').first().waitFor();
  await assertEnglish(page, 'home');
  assert.match(await page.locator('.card').filter({ hasText: 'Harbour Light' }).first().locator('.counters').textContent(), /12\.3K/);
  await page.getByRole('link', { name: 'See more' }).first().click();
  await page.locator('.pager .page-no').waitFor();
  await assertEnglish(page, 'more list');

  // Each scene page, its catalogue and its panel; the language was remembered from the link.
  for (const [path, room] of [[`/exhibition?id=${id}`, '1'], [`/exhibition?id=${id}&enter=1#room=3`, '3'], [`/exhibition?id=${id}&enter=1`, '2'], [`/exhibition?id=${ancientId}`, '3']]) {
    await page.goto(venue.url(path));
    await ready(page);
    assert.equal(await page.evaluate(() => document.body.dataset.room), room);
    await assertEnglish(page, `scene ${path}`);
    await page.getByRole('button', { name: 'Catalogue' }).click();
    await page.locator('#catalogue:not([hidden]) .catalogue-item').first().waitFor();
    await assertEnglish(page, `catalogue ${path}`);
  }
  await page.goto(workLink('hall2'));
  await page.locator('dialog.panel[open] .offer-form').waitFor();
  await page.locator('dialog.panel[open] .media-item').waitFor();
  await page.getByRole('button', { name: 'Send offer' }).click();
  await page.getByText('Please enter your name').waitFor();
  await assertEnglish(page, 'panel');
  await page.shot('links-english-panel');

  await page.goto(venue.url('/test'));
  await page.locator('#app[data-drawn]').waitFor();
  await assertEnglish(page, '/test');
  page.assertClean();
  await page.context().close();
});

test('with ?lang=en no Chinese is left on sign-in, the dashboard and any console page', async () => {
  const login = await guardedPage(browser);
  await login.goto(venue.url('/user/login?lang=en'));
  await login.getByRole('button', { name: 'Get a code' }).waitFor();
  await assertEnglish(login, 'login');
  // The route answers in Chinese; the page shows the known answer in English.
  await login.getByLabel('Email').fill('admin@venue.test');
  await login.getByRole('button', { name: 'Get a code' }).click();
  await login.getByText('A code was sent to admin@venue.test').waitFor();
  await login.getByLabel('Code', { exact: true }).fill('000000');
  await login.keyboard.press('Enter');
  await login.locator('#code-msg').filter({ hasText: 'Wrong code!' }).waitFor();
  await assertEnglish(login, 'login after a wrong code');
  await login.context().close();

  await venue.db.execute("UPDATE users SET display_name = 'Curator'");
  const page = await guardedPage(browser);
  await signIn(page, venue, 'admin@venue.test');
  await venue.db.execute("UPDATE users SET display_name = 'Curator'");
  await venue.db.execute('UPDATE exhibitions SET user_id = (SELECT id FROM users WHERE email = ?)', ['admin@venue.test']);
  const dashboard = new URL(page.url());
  dashboard.searchParams.set('lang', 'en');
  await page.goto(dashboard.href);
  const frame = page.frameLocator('#content');
  await frame.getByRole('button', { name: 'Add and send an invitation' }).waitFor();
  await page.getByRole('link', { name: 'Users' }).waitFor();
  await assertEnglish(page, 'dashboard');
  await assertEnglish(page.frames()[1], 'users in the dashboard');

  const exhibitions = '/manage/manage_exhibitions?valid=1&index=1';
  for (const [hash, wait] of [['', 'table.data tbody tr'], ['#new', 'form.exhibition-form'], [`#edit/${id}`, '#switches-title'],
    [`#venue/${id}`, '.plan li'], [`#stats/${id}`, 'canvas[data-drawn]']]) {
    await page.goto(venue.url(`${exhibitions}${hash}`));
    await page.locator(wait).first().waitFor();
    await assertEnglish(page, `exhibitions ${hash}`);
  }
  await page.goto(venue.url('/manage/settings?valid=1&index=2'));
  await page.getByRole('button', { name: 'Save' }).waitFor();
  await assertEnglish(page, 'settings');
  page.assertClean();
  await page.context().close();
});

test('the switch is remembered across reloads, and Chinese stays the default', async () => {
  const page = await guardedPage(browser);
  await page.goto(venue.url('/'));
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  assert.equal(await page.locator('.hero h1').textContent(), '走进展览，如临其境');
  await Promise.all([page.waitForEvent('load'), page.getByRole('button', { name: 'Switch to English' }).click()]);
  await page.locator('.hero h1').filter({ hasText: 'Step into the exhibition' }).waitFor();
  await page.reload();
  await page.locator('.hero h1').filter({ hasText: 'Step into the exhibition' }).waitFor();
  await page.goto(venue.url(`/exhibition?id=${id}`));
  await ready(page);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  await Promise.all([page.waitForEvent('load'), page.locator('.lang-switch').click()]);
  await ready(page);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  assert.equal(await page.locator('.opening-card .eyebrow').textContent(), '开幕式');
  page.assertClean();
  await page.context().close();
});
