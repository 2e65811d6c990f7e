// The first run: the demo seeding fills an empty venue through its own routes and the local
// object store, visitors see it, and a second run adds nothing. With VENUE_UPDATE_DOCS=1 the
// screenshots in docs/screenshots are taken anew from what this test shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startVenue, ROOT } from './lib/venue.mjs';
import { launch, guardedPage } from './lib/browser.mjs';

const run = promisify(execFile);
const env = process.env;
const DOCS = join(ROOT, 'docs/screenshots');
let venue;
let browser;

before(async () => {
  venue = await startVenue('demo', {
    configOverrides: {
      aliyun_oss: {
        endpoint: `localhost:${env.VENUE_OSS_PORT}`, sts_endpoint: `http://127.0.0.1:${env.VENUE_STS_PORT}`,
        bucket: env.VENUE_OSS_BUCKET, access_key_id: env.VENUE_OSS_ACCESS_KEY_ID, access_key_secret: env.VENUE_OSS_ACCESS_KEY_SECRET,
      },
    },
  });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await venue?.stop();
});

const seed = () => run(process.execPath, [join(ROOT, 'scripts/demo/seed.mjs'), venue.origin, 'admin@venue.test'], {
  env: { ...env, VENUE_MYSQL_DATABASE: venue.config.mysql.dbname }, timeout: 240000,
});
const count = async (sql) => Number(Object.values((await venue.db.execute(sql))[0][0])[0]);
const docShot = async (page, name) => {
  await page.shot(name);
  if (env.VENUE_UPDATE_DOCS === '1') {
    mkdirSync(DOCS, { recursive: true });
    await page.screenshot({ path: join(DOCS, `${name}.jpg`), type: 'jpeg', quality: 82 });
  }
};

test('a first run seeds a demo that visitors see; a second run adds nothing', async () => {
  const first = await seed();
  assert.match(first.stdout, /seeded 5 exhibitions/);
  assert.equal(await count('SELECT COUNT(*) FROM exhibitions WHERE published = 1 AND deleted_at IS NULL'), 5);
  const exhibits = await count('SELECT COUNT(*) FROM exhibits WHERE deleted_at IS NULL');
  assert.ok(exhibits >= 30, `${exhibits} exhibits`);
  assert.equal(await count("SELECT COUNT(*) FROM exhibits WHERE url NOT LIKE 'http://venue-media.localhost:%/users/%'"), 0,
    'every picture lies in the store, under its publisher');
  assert.ok(await count('SELECT COUNT(*) FROM orders') > 0);
  assert.ok(await count('SELECT COUNT(*) FROM visit_statistics') > 5);

  // Visitors: every cover of the home page and every picture of a room arrive from the store.
  const page = await guardedPage(browser, { viewport: { width: 1280, height: 800 } });
  await page.goto(venue.url('/'));
  await page.locator('.list-section:nth-of-type(2) .cards').waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('img.cover')].every((i) => i.complete));
  const covers = await page.locator('img.cover').evaluateAll((imgs) => imgs.map((i) => i.naturalWidth));
  assert.ok(covers.length >= 5 && covers.every((w) => w > 0), `covers ${covers}`);
  await docShot(page, 'home');

  const [{ id }] = (await venue.db.execute("SELECT id FROM exhibitions WHERE title LIKE '山水清音%'"))[0];
  await page.goto(venue.url(`/exhibition?id=${id}&enter=1`));
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  await page.waitForFunction(() => document.querySelector('.progress')?.hidden !== false);
  await page.waitForTimeout(500);
  await docShot(page, 'hall');
  await page.goto(venue.url(`/exhibition?id=${id}`));
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  await page.waitForTimeout(500);
  await docShot(page, 'opening');
  page.assertClean();
  await page.context().close();

  // The demo publisher signs in like anyone else and finds the hall furnished in the editor.
  const curator = await guardedPage(browser, { viewport: { width: 1280, height: 860 } });
  await curator.goto(venue.url('/user/login'));
  await curator.getByLabel('邮箱').fill('curator@venue.local');
  await curator.getByRole('button', { name: '获取验证码' }).click();
  await curator.getByText('验证码已发送').waitFor();
  const code = execFileSync(join(ROOT, 'scripts/last-code'), ['curator@venue.local'], { env }).toString().trim();
  await curator.getByLabel('验证码', { exact: true }).fill(code);
  await curator.keyboard.press('Enter');
  await curator.waitForURL(/\/manage\/dashboard\//);
  await curator.goto(venue.url(`/manage/manage_exhibitions?valid=1&index=1#venue/${id}`));
  await curator.getByRole('button', { name: /^展位 1：/ }).first().waitFor();
  await curator.waitForTimeout(1500);
  await docShot(curator, 'editor');
  curator.assertClean();
  await curator.context().close();

  const second = await seed();
  assert.match(second.stdout, /already holds exhibitions; nothing seeded/);
  assert.equal(await count('SELECT COUNT(*) FROM exhibitions'), 5);
  assert.equal(await count('SELECT COUNT(*) FROM exhibits'), exhibits);
});
