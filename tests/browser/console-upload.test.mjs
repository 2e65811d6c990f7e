// Large files from the exhibit form: a 12 MiB audio guide goes to the local store in parts (one
// part's first try fails and is retried) and ends up as one object with the file's bytes; a
// second upload cancelled while parts are on their way leaves no object, no parts in the store
// and the form as it was.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { launch, guardedPage } from './lib/browser.mjs';
import { painting } from './lib/png.mjs';
import { OPEN_UPLOADS, objectPath, signIn, startConsoleVenue, upload } from './lib/console.mjs';

const MIB = 1024 * 1024;
let venue;
let browser;

before(async () => {
  venue = await startConsoleVenue('console_upload');
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await venue?.stop();
});

// Large files are handed to the browser by path: passing their bytes through the protocol is slow.
const files = mkdtempSync(join(tmpdir(), 'venue-large-'));
after(() => rmSync(files, { recursive: true, force: true }));
function largeFile(name, size) {
  const bytes = randomBytes(size);
  writeFileSync(join(files, name), bytes);
  return { path: join(files, name), bytes };
}

const openUploads = () => (existsSync(OPEN_UPLOADS) ? readdirSync(OPEN_UPLOADS) : []);
const partOf = (request) => new URL(request.url()).searchParams.get('partNumber');

test('a large audio guide goes up in parts with progress, and a cancelled one leaves nothing behind', async () => {
  const page = await guardedPage(browser, {
    // The store "fails" one part on purpose below; the retry makes up for it.
    allow: [(p) => p.includes('status of 500') || (p.startsWith('HTTP 500') && p.includes('partNumber=2&'))],
  });
  await signIn(page, venue, 'admin@venue.test');
  const [[me]] = await venue.db.execute('SELECT id FROM users WHERE email = ?', ['admin@venue.test']);
  const id = await venue.seedExhibition({ title: '大文件展', user_id: me.id });
  const before = new Set(openUploads());

  // Part 2's first try answers 500 as a busy store would; every part request is counted.
  const tries = {};
  await page.route((url) => url.searchParams.has('partNumber'), async (route) => {
    const n = partOf(route.request());
    tries[n] = (tries[n] || 0) + 1;
    if (n === '2' && tries[n] === 1) {
      return route.fulfill({ status: 500, contentType: 'application/xml', body: '<Error><Code>InternalError</Code></Error>',
        headers: { 'Access-Control-Allow-Origin': venue.origin } });
    }
    return route.continue();
  });

  await page.goto(venue.url(`/manage/manage_exhibitions?valid=1&index=1#venue/${id}`));
  await page.getByRole('button', { name: '展位 1：空' }).click();
  await upload(page, '展品图片', 'work.png', painting(300, 200, 40));
  await page.getByText('已上传 work.png').waitFor();
  await page.getByLabel('标题', { exact: true }).fill('长导览');
  const guide = largeFile('guide.mp3', 12 * MIB);
  await page.getByLabel('语音导览', { exact: true }).setInputFiles(guide.path);
  await page.getByText('已上传 guide.mp3').waitFor();
  assert.deepEqual(tries, { 1: 1, 2: 2, 3: 1 }, 'three parts of 5, 5 and 2 MiB; the failed one sent twice');
  await page.getByRole('button', { name: '放置展品' }).click();
  await page.getByRole('button', { name: '展位 1：长导览' }).waitFor();
  const [[row]] = await venue.db.execute('SELECT audio FROM exhibits WHERE exhibition_id = ? AND deleted_at IS NULL', [id]);
  assert.match(row.audio, new RegExp(`/users/${me.id}/audio/[^/]+\\.mp3$`));
  assert.ok(readFileSync(objectPath(row.audio)).equals(guide.bytes), 'one object with the file\'s bytes');
  assert.deepEqual(openUploads().filter((u) => !before.has(u)), [], 'no parts left once completed');
  await page.unroute(() => true);

  // A second guide: parts 2 and 3 are held on their way, part 1 arrives; then cancel.
  await page.getByRole('button', { name: '展位 1：长导览' }).click();
  const held = [];
  await page.route((url) => url.searchParams.has('partNumber'), (route) => {
    if (partOf(route.request()) === '1') return route.continue();
    held.push(route);
  });
  const objects = readdirSync(dirname(objectPath(row.audio))).sort();
  const progress = page.getByRole('progressbar', { name: '语音导览上传进度' });
  await page.getByLabel('语音导览', { exact: true }).setInputFiles(largeFile('other.mp3', 12 * MIB).path);
  // Progress counts the whole file: part 1 of three is 5 of 12 MiB.
  await page.waitForFunction(() => {
    const bar = document.querySelector('progress[aria-label="语音导览上传进度"]');
    return bar && !bar.hidden && bar.value >= 5 / 12 - 0.01;
  });
  assert.ok(await progress.evaluate((bar) => bar.value < 1), 'not finished while parts are held');
  assert.equal(openUploads().filter((u) => !before.has(u)).length, 1, 'one open upload in the store');
  const aborted = page.waitForResponse((r) => r.request().method() === 'DELETE' && new URL(r.url()).searchParams.has('uploadId'));
  await page.getByRole('button', { name: '取消上传' }).click();
  assert.equal((await aborted).status(), 204, 'the upload is aborted at the store');
  await page.getByText('上传已取消').waitFor();
  for (const route of held) await route.abort().catch(() => {});
  assert.deepEqual(openUploads().filter((u) => !before.has(u)), [], 'the aborted upload\'s parts are gone');
  assert.deepEqual(readdirSync(dirname(objectPath(row.audio))).sort(), objects, 'no new object');
  assert.equal(await page.locator('.upload-preview.audio audio').getAttribute('src'), row.audio, 'the form keeps its guide');
  assert.equal(await progress.isHidden(), true);
  await page.shot('console-upload-cancelled');
  page.assertClean();
});
