// The console in a real browser against the real binary, MariaDB, Redis, the mail catcher and
// the local object store (scripts/services): a publisher's day from the mailed code to a
// published, furnished exhibition and its deletion; an administrator inviting a publisher;
// statistics; an expired session; a failed upload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT } from './lib/venue.mjs';
import { launch, guardedPage } from './lib/browser.mjs';
import { painting } from './lib/png.mjs';
import { canvasColours } from './lib/canvas.mjs';
import { startConsoleVenue, objectPath, signIn as signInTo, upload } from './lib/console.mjs';

const env = process.env;
let venue;
let browser;

before(async () => {
  venue = await startConsoleVenue('console');
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await venue?.stop();
});

// scripts/services keeps its state beside the mail folder it reports.
const services = (what) => execFileSync(join(ROOT, 'scripts/services'), [what], { env: { ...env, STATE_DIR: join(env.VENUE_MAILDIR, '../..') } });
const mailsTo = (address) => {
  const dir = join(env.VENUE_MAILDIR, 'new');
  return readdirSync(dir).map((f) => readFileSync(join(dir, f), 'utf8')).filter((m) => m.includes(`To: ${address}`));
};
const signIn = (page, email) => signInTo(page, venue, email);

test('a publisher is invited, builds, furnishes, publishes and deletes an exhibition with uploaded media', async () => {
  // The administrator adds a publisher; the invitation goes out.
  const admin = await guardedPage(browser);
  await signIn(admin, 'admin@venue.test');
  await admin.shot('console-admin-dashboard');
  const users = admin.frameLocator('#content');
  const invitations = mailsTo('painter@venue.test').length;
  await users.getByLabel('邮箱').fill('painter@venue.test');
  await users.getByLabel('显示名称').fill('画家');
  await users.getByRole('button', { name: '添加并发送邀请' }).click();
  await users.getByRole('cell', { name: 'painter@venue.test', exact: true }).waitFor();
  assert.equal(mailsTo('painter@venue.test').length, invitations + 1);
  admin.assertClean();

  // Someone else's exhibition, which the publisher must not see or open.
  const [[other]] = await venue.db.execute('SELECT id FROM users WHERE email = ?', ['admin@venue.test']);
  const foreign = await venue.seedExhibition({ title: '别人的展览', user_id: other.id });

  // Opening the foreign exhibition is refused by the route with a 400; that one is expected.
  const page = await guardedPage(browser, { allow: [(p) => p.includes('/manage_exhibitions/edit') || p.includes('status of 400')] });
  await signIn(page, 'painter@venue.test');
  const [[me]] = await venue.db.execute('SELECT id FROM users WHERE email = ?', ['painter@venue.test']);
  await page.goto(venue.url('/manage/manage_exhibitions?valid=1&index=1'));
  await page.getByText('还没有展览').waitFor();

  // Create with a cover upload.
  await page.getByRole('link', { name: '创建展览' }).click();
  await page.getByLabel('标题', { exact: true }).fill('山水新境');
  await page.getByLabel('副标题').fill('当代水墨');
  await page.getByLabel('开幕时间').fill('2024-01-01T09:00');
  await page.getByLabel('闭幕时间').fill('2023-12-01T09:00');
  await page.getByRole('button', { name: '创建展览' }).click();
  await page.getByText('闭幕时间须晚于开幕时间').waitFor();
  await page.getByLabel('闭幕时间').fill('2099-12-31T18:00');
  await upload(page, '封面', 'cover.png', painting(320, 200, 30));
  await page.getByText('已上传 cover.png').waitFor();
  const coverUrl = await page.getByAltText('封面预览').getAttribute('src');
  assert.match(coverUrl, new RegExp(`/users/${me.id}/covers/`));
  assert.ok(existsSync(objectPath(coverUrl)), 'the cover is in the store');
  await page.shot('console-create');
  await page.getByRole('button', { name: '创建展览' }).click();
  await page.waitForURL(/#edit\/\d+$/);
  const id = Number(page.url().split('/').pop());
  const [[row]] = await venue.db.execute('SELECT title, cover, end_time FROM exhibitions WHERE id = ?', [id]);
  assert.deepEqual([row.title, row.cover, row.end_time.slice(0, 16)], ['山水新境', coverUrl, '2099-12-31 18:00']);

  // Switch the hall on, then the studio: they exclude each other, as the routes do.
  const flip = async (name) => {
    await page.getByRole('switch', { name }).check();
    await page.waitForFunction(() => !document.querySelector('input.switch:disabled'));
  };
  await flip(/^展厅/);
  await flip(/^演播厅/);
  assert.equal(await page.getByRole('switch', { name: /^展厅/ }).isChecked(), false, 'the studio switched the hall off');
  await flip(/^展厅/);
  assert.equal(await page.getByRole('switch', { name: /^演播厅/ }).isChecked(), false, 'the hall switched the studio off');
  const [[flags]] = await venue.db.execute('SELECT exhibition_hall_used h, studio_used s, style FROM exhibitions WHERE id = ?', [id]);
  assert.deepEqual([flags.h, flags.s, flags.style], [1, 0, 1]);
  await page.shot('console-edit');

  // Two exhibits with uploaded images; the first also with a media list.
  await page.getByRole('link', { name: '布置展品' }).click();
  await page.getByRole('button', { name: '展位 1：空' }).click();
  await upload(page, '展品图片', 'one.png', painting(400, 200, 200));
  await page.getByText('已上传 one.png').waitFor();
  // The size follows the picture's aspect once the browser has decoded it.
  await page.waitForFunction((el) => el.value === '0.5', await page.getByLabel('高度（米）').elementHandle());
  await page.getByLabel('标题', { exact: true }).fill('春山');
  await page.getByLabel('简介', { exact: true }).fill('<b>不是标记</b>');
  await page.getByRole('button', { name: '添加媒体' }).click();
  await upload(page, '媒体 1', 'detail.png', painting(100, 100, 90));
  await page.getByText('已上传 detail.png').waitFor();
  await page.getByLabel('说明 1').fill('局部');
  await page.getByRole('button', { name: '添加媒体' }).click();
  await page.getByLabel('说明 2').fill('第二条');
  await page.getByRole('button', { name: '上移：媒体 2' }).click();
  await page.getByRole('button', { name: '放置展品' }).click();
  await page.getByRole('button', { name: '展位 1：春山' }).waitFor();
  await page.getByRole('button', { name: '展位 2：空' }).click();
  await upload(page, '展品图片', 'two.png', painting(200, 300, 10));
  await page.getByText('已上传 two.png').waitFor();
  await page.getByLabel('标题', { exact: true }).fill('秋水');
  await page.getByRole('button', { name: '放置展品' }).click();
  await page.getByRole('button', { name: '展位 2：秋水' }).waitFor();
  await page.shot('console-venue');
  const [placed] = await venue.db.execute('SELECT number, url, details, introduction FROM exhibits WHERE exhibition_id = ? AND deleted_at IS NULL ORDER BY number', [id]);
  assert.equal(placed.length, 2);
  for (const x of placed) assert.ok(existsSync(objectPath(x.url)), x.url);
  const details = JSON.parse(placed[0].details);
  assert.deepEqual(details.map((d) => d.detail), ['第二条', '局部']);
  assert.ok(existsSync(objectPath(details[1].media)));
  assert.equal(placed[0].introduction, '<b>不是标记</b>');

  // Replace the first image: the old object leaves the store.
  const oldUrl = placed[0].url;
  await page.getByRole('button', { name: '展位 1：春山' }).click();
  // Its media list comes folded, and opens from the keyboard.
  const mediaList = page.locator('details.media-list');
  assert.equal(await mediaList.getAttribute('open'), null, 'a list with entries starts folded');
  assert.equal(await page.getByLabel('说明 1').isVisible(), false);
  await page.getByText('详情媒体（2 条）').focus();
  await page.keyboard.press('Enter');
  assert.equal(await page.getByLabel('说明 1').inputValue(), '第二条');
  await upload(page, '展品图片', 'one-b.png', painting(400, 200, 300));
  await page.getByText('已上传 one-b.png').waitFor();
  await page.getByRole('button', { name: '保存展品' }).click();
  await page.getByText('展位 1 已保存').waitFor();
  assert.equal(existsSync(objectPath(oldUrl)), false, 'the replaced image is deleted');

  // Publish from the list; visitors see it.
  await page.goto(venue.url('/manage/manage_exhibitions?valid=1&index=1'));
  await page.getByRole('link', { name: '山水新境', exact: true }).waitFor();
  assert.equal(await page.getByText('别人的展览').count(), 0, 'only his own exhibitions');
  await page.getByRole('button', { name: '发布《山水新境》' }).click();
  await page.getByText('已发布，访客现在可以看到它').waitFor();
  await page.shot('console-list');
  const listed = await (await fetch(venue.url('/exhibitions'))).json();
  assert.ok(listed.all.some((e) => e.title === '山水新境'));

  // A visitor walks into the hall: both works are in its catalogue and the room is drawn,
  // their pictures read from the store (as renditions the store cuts from each upload).
  const visitor = await guardedPage(browser);
  const fetched = new Set();
  visitor.on('response', (r) => { if (r.ok()) fetched.add(r.url()); });
  await visitor.goto(venue.url(`/exhibition?id=${id}&enter=1`));
  await visitor.waitForFunction(() => document.body.dataset.ready === 'true' && document.getElementById('app').getAttribute('aria-busy') === 'false');
  assert.equal(await visitor.evaluate(() => document.body.dataset.scene), 'exhibition_hall');
  assert.deepEqual(await visitor.locator('#catalogue h3').allTextContents(), ['春山', '秋水']);
  await visitor.waitForFunction(() => !document.querySelector('.progress') || document.querySelector('.progress').hidden);
  const colours = await canvasColours(visitor);
  assert.ok(colours > 50, `the hall is drawn (${colours} colours)`);
  const [hung] = await venue.db.execute('SELECT url FROM exhibits WHERE exhibition_id = ? AND deleted_at IS NULL ORDER BY number', [id]);
  const pictureOf = (u) => u.split('?')[0];
  for (const { url } of hung) assert.ok([...fetched].some((f) => pictureOf(f) === url), `the hall loaded ${url}`);
  await visitor.shot('console-published-hall');
  visitor.assertClean();
  await visitor.context().close();

  // Another publisher's exhibition does not open in the editor.
  await page.goto(venue.url(`/manage/manage_exhibitions?valid=1&index=1#venue/${foreign}`));
  await page.getByText('这个展览无法打开').waitFor();

  // Delete: the confirmation names what goes; the exhibits' objects go, the cover stays.
  await page.goto(venue.url('/manage/manage_exhibitions?valid=1&index=1'));
  await page.getByRole('button', { name: '删除《山水新境》' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('2 件展品').waitFor();
  await page.shot('console-delete-confirm');
  await dialog.getByRole('button', { name: '删除展览' }).click();
  await page.getByText('《山水新境》已删除').waitFor();
  const [[gone]] = await venue.db.execute('SELECT deleted_at FROM exhibitions WHERE id = ?', [id]);
  assert.ok(gone.deleted_at);
  for (const x of placed.slice(1)) assert.equal(existsSync(objectPath(x.url)), false, x.url);
  assert.equal(existsSync(objectPath(details[1].media)), false);
  assert.ok(existsSync(objectPath(coverUrl)));
  page.assertClean();
});

test('statistics draw the visits and list the offers by price', async () => {
  const [[admin]] = await venue.db.execute('SELECT id FROM users WHERE email = ?', ['admin@venue.test']);
  const id = await venue.seedExhibition({ title: '统计展', user_id: admin.id });
  const a = await venue.seedExhibit(id, { number: 1, title: '甲' });
  const b = await venue.seedExhibit(id, { number: 2, title: '乙' });
  for (const [days, count] of [[2, 5], [1, 1], [0, 7]]) {
    await venue.db.execute('INSERT INTO visit_statistics (count, exhibition_id, created_at, updated_at) VALUES (?, ?, NOW(3) - INTERVAL ? DAY, NOW(3))', [count, id, days]);
  }
  for (const [x, price] of [[a, 300], [b, 500], [a, 100]]) {
    await venue.db.execute('INSERT INTO orders (user_name, phone, price, exhibit_id, exhibition_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, NOW(3), NOW(3))', ['访客', '13800000000', price, x, id]);
  }
  const page = await guardedPage(browser);
  await signIn(page, 'admin@venue.test');
  await page.goto(venue.url(`/manage/manage_exhibitions?valid=1&index=1#stats/${id}`));
  await page.locator('canvas[data-drawn="1"]').waitFor();
  assert.equal(await page.locator('#visit-total').textContent(), '13');
  const prices = await page.locator('table.offers tbody tr td:first-child').allTextContents();
  assert.deepEqual(prices, ['¥500', '¥300', '¥100']);
  await page.shot('console-statistics');
  page.assertClean();
});

test('an expired session returns to sign-in with a message; a failed upload changes nothing', async () => {
  const page = await guardedPage(browser, {
    allow: [(p) => p.includes(`:${env.VENUE_OSS_PORT}`) || p.includes('CORS') || p.includes('ERR_CONNECTION_REFUSED')],
  });
  await signIn(page, 'admin@venue.test');
  await page.goto(venue.url('/manage/manage_exhibitions?valid=1&index=1#new'));
  await upload(page, '封面', 'first.png', painting(64, 64, 0));
  await page.getByText('已上传 first.png').waitFor();
  const before = await page.getByAltText('封面预览').getAttribute('src');

  services('stop-store');
  try {
    await upload(page, '封面', 'second.png', painting(64, 64, 120));
    await page.getByText('无法连接存储服务').waitFor();
    assert.equal(await page.getByAltText('封面预览').getAttribute('src'), before);
    await page.shot('console-upload-failed');
  } finally {
    services('start-store');
  }

  await page.context().clearCookies();
  await page.getByLabel('标题', { exact: true }).fill('无会话');
  await page.getByLabel('开幕时间').fill('2030-01-01T09:00');
  await page.getByLabel('闭幕时间').fill('2030-02-01T09:00');
  await page.getByRole('button', { name: '创建展览' }).click();
  await page.waitForURL(/\/user\/login\?expired=1/);
  await page.getByText('登录已过期，请重新登录').waitFor();
  page.assertClean();
});

test('every console page holds together from 360 px to wide screens', async () => {
  for (const width of [360, 1440]) {
    const page = await guardedPage(browser, { viewport: { width, height: 800 } });
    await signIn(page, 'admin@venue.test');
    for (const [name, path] of [
      ['dashboard', '/manage/dashboard/users'],
      ['exhibitions', '/manage/manage_exhibitions?valid=1&index=1'],
      ['users', '/manage/manage_users?valid=1&index=1'],
      ['settings', '/manage/settings?valid=1&index=2'],
      ['new', '/manage/manage_exhibitions?valid=1&index=1#new'],
    ]) {
      await page.goto(venue.url(path));
      await page.waitForLoadState('networkidle');
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${name} at ${width}px overflows by ${overflow}px`);
      await page.shot(`console-${name}-${width}`);
    }
    // Keyboard: the settings form is reachable and savable without a pointer.
    await page.goto(venue.url('/manage/settings?valid=1&index=2'));
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'display_name');
    await page.keyboard.type('管理员');
    await page.keyboard.press('Enter');
    await page.getByText('已保存').waitFor();
    page.assertClean();
  }
});
