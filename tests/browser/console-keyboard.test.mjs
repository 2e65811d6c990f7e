// The console without a pointer: sign-in, the exhibitions list, the create form, the venue
// switches, the venue editor's slot and the exhibit form, with Tab, Enter, Space and typing
// only. Every focus stop on the way must be in view and carry a visible focus ring.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, guardedPage } from './lib/browser.mjs';
import { painting } from './lib/png.mjs';
import { lastCode, startConsoleVenue } from './lib/console.mjs';

let venue;
let browser;

before(async () => {
  venue = await startConsoleVenue('console_keyboard');
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await venue?.stop();
});

/**
 * The focused element, looked for through the dashboard's frame, and how it shows its focus;
 * given `want` ({ name, inView }), whether the focus matches it instead. It travels to the page
 * as a function (not as text to evaluate), which the pages' policy allows.
 */
function focusedInPage(want) {
  let doc = document;
  let el = doc.activeElement;
  while (el && el.tagName === 'IFRAME' && el.contentDocument) {
    doc = el.contentDocument;
    el = doc.activeElement;
  }
  if (!el || el === doc.body) return want ? false : null;
  const style = doc.defaultView.getComputedStyle(el);
  const r = el.getBoundingClientRect();
  const view = doc.defaultView;
  const label = el.getAttribute('aria-label') || (el.labels && el.labels[0]?.textContent) || el.textContent || '';
  const f = {
    name: label.replace(/\s+/g, ' ').trim(),
    tag: el.tagName.toLowerCase(),
    ring: (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2) || style.boxShadow !== 'none',
    inView: r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < view.innerHeight && r.left < view.innerWidth,
  };
  if (!want) return f;
  return (!want.name || f.name.startsWith(want.name)) && (!want.inView || f.inView);
}
const focused = (page) => page.evaluate(focusedInPage);

/** Tabs (Shift+Tab when back) until the focused control's name starts with `name`. */
async function tabTo(page, name, { back = false, most = 40 } = {}) {
  const seen = [];
  for (let i = 0; i < most; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    let f = await focused(page);
    if (!f) continue;
    // The browser scrolls a newly focused control into view; a smooth scroll may still be running.
    if (!f.inView) {
      await page.waitForFunction(focusedInPage, { inView: true }, { timeout: 5000 }).catch(() => {});
      f = await focused(page);
    }
    seen.push(f.name);
    assert.ok(f.ring, `focus on "${f.name}" (${f.tag}) is visible`);
    assert.ok(f.inView, `focus on "${f.name}" (${f.tag}) is in view`);
    if (f.name.startsWith(name)) return f;
  }
  throw new Error(`"${name}" is not reachable by ${back ? 'Shift+Tab' : 'Tab'}; passed: ${seen.join(' | ')}`);
}

/** Focus was moved by the page (a form opened): it lands on `name`, in view once any scroll ends. */
async function focusIs(page, name) {
  await page.waitForFunction(focusedInPage, { name });
  await page.waitForFunction(focusedInPage, { inView: true });
  const f = await focused(page);
  assert.ok(f.ring, `focus on "${name}" is visible`);
}

test('sign-in to a placed exhibit with the keyboard alone', async () => {
  // A publisher, as the invitation would have made him.
  await venue.db.execute('INSERT INTO users (email, role, display_name, created_at, updated_at) VALUES (?, 1, ?, NOW(3), NOW(3))',
    ['keys@venue.test', '键盘']);
  const page = await guardedPage(browser);
  const frame = page.frameLocator('#content');
  await page.goto(venue.url('/user/login'));
  await tabTo(page, '邮箱');
  await page.keyboard.type('keys@venue.test');
  await tabTo(page, '获取验证码');
  await page.keyboard.press('Enter');
  await page.getByText('验证码已发送').waitFor();
  await focusIs(page, '验证码');
  await page.keyboard.type(lastCode('keys@venue.test'));
  await page.keyboard.press('Enter');
  await page.waitForURL(/\/manage\/dashboard\//);

  // The menu opens the exhibitions in the frame; the list's create link opens the form.
  await tabTo(page, '展览');
  await page.keyboard.press('Enter');
  await frame.getByRole('link', { name: '创建展览' }).waitFor();
  await tabTo(page, '创建展览');
  await page.keyboard.press('Enter');
  await frame.getByRole('button', { name: '创建展览' }).waitFor();
  await focusIs(page, '标题');
  await page.keyboard.type('键盘展');
  // Typed segment by segment as the picker lays them out in this Chromium (mm/dd/yyyy, hh:mm
  // AM/PM; the year takes more digits, so an arrow leaves it); the database row below shows
  // whether they landed where meant.
  for (const [field, date, time] of [['开幕时间', '01012030', '0900AM'], ['闭幕时间', '03012030', '0600PM']]) {
    await tabTo(page, field);
    await page.keyboard.type(date);
    await page.keyboard.press('ArrowRight');
    await page.keyboard.type(time);
  }
  await tabTo(page, '创建展览');
  await page.keyboard.press('Enter');
  await frame.getByRole('switch', { name: /^展厅/ }).waitFor();
  const [[row]] = await venue.db.execute('SELECT id, start_time, end_time FROM exhibitions WHERE title = ?', ['键盘展']);
  assert.deepEqual([row.start_time.slice(0, 16), row.end_time.slice(0, 16)], ['2030-01-01 09:00', '2030-03-01 18:00']);

  // Switch the hall on with Space, then into the venue editor.
  await tabTo(page, '展厅');
  await page.keyboard.press('Space');
  await frame.locator('input.switch:disabled').waitFor({ state: 'detached' });
  assert.equal(await frame.getByRole('switch', { name: /^展厅/ }).isChecked(), true);
  await tabTo(page, '布置展品');
  await page.keyboard.press('Enter');
  // The editor loads its room first; tabbing before it arrives would walk the old form.
  await frame.getByRole('button', { name: '展位 1：空' }).waitFor();
  await tabTo(page, '展位 1：空');
  await page.keyboard.press('Enter');
  await focusIs(page, '标题');
  await page.keyboard.type('键盘作品');

  // The picture: the file input opens the system's chooser, which the test answers.
  await tabTo(page, '展品图片', { back: true });
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press('Space')]);
  await chooser.setFiles({ name: 'keys.png', mimeType: 'image/png', buffer: painting(300, 200, 120) });
  await frame.getByText('已上传 keys.png').waitFor();
  await tabTo(page, '放置展品');
  await page.keyboard.press('Enter');
  await frame.getByRole('button', { name: '展位 1：键盘作品' }).waitFor();
  const [[placed]] = await venue.db.execute('SELECT title, url FROM exhibits WHERE exhibition_id = ? AND deleted_at IS NULL', [row.id]);
  assert.equal(placed.title, '键盘作品');
  assert.match(placed.url, /\/exhibits\/[^/]+\.png$/);
  await page.shot('console-keyboard');
  page.assertClean();
});
