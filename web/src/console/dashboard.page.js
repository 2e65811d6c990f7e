// The dashboard frame: the menu of the role loads its page into the frame; sign-out ends the
// session. Menu entries carry "javascript:…" links from the server; they are handled here by
// name, so the page needs no inline script.
import { consoleApi } from '../shared/api.js';
import { applyPage, languageSwitch, t, translateAnswer } from '../shared/i18n.js';

const frame = document.getElementById('content');
applyPage();
// The menu's names come from the server, in Chinese.
for (const span of document.querySelectorAll('.menu a > span')) span.textContent = translateAnswer(span.textContent);
document.querySelector('.menu .brand')?.after(languageSwitch());
document.title = `${t('dashboard.title')} · ${t('site.name')}`;
const PAGES = {
  manageExhibitions: '/manage/manage_exhibitions?valid=1&index=1',
  manageUsers: '/manage/manage_users?valid=1&index=1',
  settings: '/manage/settings?valid=1&index=2',
};

function entryName(link) {
  return /^javascript:(\w+)\(\);?$/.exec(link.getAttribute('href') || '')?.[1];
}

function markCurrent() {
  const path = frame.getAttribute('src') || '';
  for (const a of document.querySelectorAll('.menu ul a')) {
    const page = PAGES[entryName(a)];
    const current = page && path.split('?')[0] === page.split('?')[0];
    if (current) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
}

async function logout() {
  try {
    await consoleApi.logout();
  } catch {
    /* the cookie is cleared by the route; go to sign-in whatever happened */
  }
  window.location.assign('/user/login');
}

document.querySelector('.menu').addEventListener('click', (event) => {
  const link = event.target.closest('a');
  if (!link) return;
  const name = entryName(link);
  if (!name) return;
  event.preventDefault();
  if (name === 'logout') return logout();
  if (PAGES[name]) {
    frame.setAttribute('src', PAGES[name]);
    markCurrent();
  }
});

// A page inside the frame that lands on sign-in (its session expired) takes the whole window.
frame.addEventListener('load', () => {
  try {
    if (frame.contentWindow.location.pathname === '/user/login') window.location.assign('/user/login?expired=1');
    document.title = `${frame.contentDocument.title} · ${t('dashboard.title')}`;
  } catch {
    /* another origin: nothing to follow */
  }
});
markCurrent();
