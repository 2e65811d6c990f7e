// Per-work engagement in real Chromium, with the page's clock in the test's hands: standing in
// front of a work is reported as its dwell (and not its neighbours'), the panel and the audio
// guide count once each, and the figures reach the console's works view and its CSV.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startVenue } from './lib/venue.mjs';
import { launch, guardedPage } from './lib/browser.mjs';
import { signIn } from './lib/console.mjs';
import { painting } from './lib/png.mjs';

let venue;
let browser;
let exhibitionId;
const ids = [];

// A short tone as a 16-bit mono WAV file.
function tone(seconds = 0.6, rate = 8000) {
  const n = Math.round(seconds * rate);
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + n * 2, 4); buf.write('WAVE', 8);
  buf.write('fmt ', 12); buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24); buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return buf;
}

before(async () => {
  venue = await startVenue('engagement');
  browser = await launch();
  exhibitionId = await venue.seedExhibition({ title: '驻足之处', exhibition_hall_used: 1 });
  const audio = venue.addImage('guide.wav', tone());
  for (const number of [1, 2, 3]) {
    const url = venue.addImage(`work-${number}.png`, painting(320, 240, number * 70));
    ids.push(await venue.seedExhibit(exhibitionId, {
      room_index: 2, number, title: `作品 ${number}`, url, width: 1.4, height: 1.05, audio: number === 1 ? audio : '',
    }));
  }
});

after(async () => {
  await browser?.close();
  await venue?.stop();
});

const totals = async (id) => {
  const [rows] = await venue.db.execute(
    'SELECT views, dwell_seconds, panel_opens, audio_starts, audio_completions, media_opens FROM exhibit_engagements WHERE exhibit_id = ? AND deleted_at IS NULL', [id]);
  return rows[0] ? Object.values(rows[0]).map(Number) : [0, 0, 0, 0, 0, 0];
};

async function until(check) {
  for (let i = 0; i < 100; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('standing before a work, opening it and hearing its guide are counted for that work alone', async () => {
  const page = await guardedPage(browser, { reducedMotion: 'reduce' });
  await page.clock.install();
  await page.goto(venue.url(`/exhibition?id=${exhibitionId}&enter=1`));
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));

  // The first work by position, faced from its viewing spot; then 30 seconds pass.
  await page.locator('.stage canvas').focus();
  await page.keyboard.press(']');
  await page.locator('.focus-note').filter({ hasText: '作品 1' }).waitFor();
  await page.clock.runFor(30000);

  await page.keyboard.press('Enter');
  const guide = page.locator('.audio-guide audio');
  await guide.waitFor();
  await guide.evaluate((a) => new Promise((done) => { a.addEventListener('ended', done, { once: true }); a.play(); }));
  await page.keyboard.press('Escape');
  // Leaving the page sends what is left.
  await page.goto('about:blank');
  await until(async () => (await totals(ids[0]))[4] === 1);

  const [views, dwell, opens, starts, ends, media] = await totals(ids[0]);
  assert.equal(views, 1);
  assert.ok(Math.abs(dwell - 30) <= 2, `dwell ${dwell} s`);
  assert.deepEqual([opens, starts, ends, media], [1, 1, 1, 0]);
  assert.deepEqual(await totals(ids[1]), [0, 0, 0, 0, 0, 0]);
  assert.deepEqual(await totals(ids[2]), [0, 0, 0, 0, 0, 0]);
  page.assertClean();
});

test('in the catalogue, a work at least half in view counts as seen for as long as it stays', async () => {
  const page = await guardedPage(browser, { reducedMotion: 'reduce', viewport: { width: 390, height: 844 } });
  await page.clock.install();
  await page.goto(venue.url(`/exhibition?id=${exhibitionId}&enter=1`));
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  // The clock stops before the catalogue opens: the works at its top are in view only until the
  // scroll, however long a busy machine takes between the two, and must not count as seen.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
  await page.getByRole('button', { name: '目录模式' }).click();
  await page.locator(`li[data-exhibit-id="${ids[2]}"]`).evaluate((el) => el.scrollIntoView({ block: 'center' }));
  // The browser reports what is in view when it draws: one drawn frame before the clock runs.
  await page.evaluate(() => new Promise((drawn) => { new IntersectionObserver((_, o) => { o.disconnect(); drawn(); }).observe(document.body); }));
  await page.clock.runFor(10000);
  await page.goto('about:blank');
  await until(async () => (await totals(ids[2]))[0] === 1);
  const [views, dwell] = await totals(ids[2]);
  assert.equal(views, 1);
  assert.ok(Math.abs(dwell - 10) <= 2, `dwell ${dwell} s`);
  page.assertClean();
});

test('a visitor with Global Privacy Control is not measured', async () => {
  const page = await guardedPage(browser, { reducedMotion: 'reduce' });
  await page.addInitScript(() => Object.defineProperty(Navigator.prototype, 'globalPrivacyControl', { get: () => true }));
  const sent = [];
  page.on('request', (r) => { if (r.url().includes('/exhibit/engagement')) sent.push(r.url()); });
  await page.clock.install();
  await page.goto(venue.url(`/exhibition?id=${exhibitionId}&enter=1`));
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  await page.locator('.stage canvas').focus();
  await page.keyboard.press(']');
  await page.clock.runFor(20000);
  await page.goto('about:blank');
  assert.deepEqual(sent, []);
  page.assertClean();
});

test('the works view shows the figures, sorts by any column and downloads them as CSV', async () => {
  const page = await guardedPage(browser);
  await signIn(page, venue, 'admin@venue.test');
  const [[admin]] = await venue.db.execute("SELECT id FROM users WHERE email = 'admin@venue.test'");
  await venue.db.execute('UPDATE exhibitions SET user_id = ? WHERE id = ?', [admin.id, exhibitionId]);
  await page.goto(venue.url(`/manage/manage_exhibitions?valid=1&index=1#stats/${exhibitionId}`));
  const table = page.locator('table.works');
  await table.waitFor();
  const first = table.locator('tbody tr').first();
  assert.equal(await first.getAttribute('data-exhibit-id'), String(ids[0]));
  const cells = await first.locator('td').allTextContents();
  assert.equal(cells[1], '作品 1');
  assert.equal(cells[2], '1');
  assert.match(cells[3], /^(2[89]|3[012])(\.\d)? 秒$/);
  assert.deepEqual(cells.slice(5, 8), ['1', '1', '1']);
  assert.equal(await page.locator('th[data-key="dwell_seconds"]').getAttribute('aria-sort'), 'descending');

  // Sorting from the keyboard: the position column, ascending.
  await page.locator('th[data-key="position"] button').focus();
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('th[data-key="position"]').getAttribute('aria-sort'), 'ascending');
  assert.deepEqual(await table.locator('tbody td.work-title').allTextContents(), ['作品 1', '作品 2', '作品 3']);
  assert.equal(await page.locator('svg.works-plan').count(), 1);
  assert.match(await page.locator('svg.works-plan').getAttribute('aria-label'), /作品 1/);
  await page.shot('console-works');

  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#works-csv').click()]);
  const text = await new Promise((resolve, reject) => {
    download.createReadStream().then((s) => {
      const parts = [];
      s.on('data', (c) => parts.push(c));
      s.on('end', () => resolve(Buffer.concat(parts)));
      s.on('error', reject);
    }, reject);
  });
  assert.deepEqual([...text.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  const line = text.toString('utf8').slice(1).split('\r\n').find((l) => l.startsWith('展厅,1,'));
  const fields = line.split(',');
  assert.equal(fields[2], '作品 1');
  assert.equal(fields[4], '1');
  assert.ok(Math.abs(Number(fields[5]) - 30) <= 2);
  assert.deepEqual(fields.slice(7, 10), ['1', '1', '1']);

  await page.setViewportSize({ width: 390, height: 844 });
  await page.locator('.works-view').scrollIntoViewIfNeeded();
  await page.shot('console-works-phone');
  page.assertClean();
});
