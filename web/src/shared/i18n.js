// The pages' language: Chinese by default, English on request. Every interface text comes
// from the dictionary of the chosen language (i18n/zh-CN.js, i18n/en.js); what publishers
// wrote is shown as written.
//
// The language follows ?lang= (zh-CN or en, remembered from then on), then the visitor's
// earlier choice (kept in localStorage), then the browser's preferred languages.
import zhCN from './i18n/zh-CN.js';
import en from './i18n/en.js';
import answers from './i18n/answers.js';

export const LANGUAGES = { 'zh-CN': zhCN, en };
export const DEFAULT_LANGUAGE = 'zh-CN';
const STORE_KEY = 'venue.lang';

function normalise(tag) {
  if (typeof tag !== 'string') return null;
  const t = tag.trim().toLowerCase();
  if (t === 'en' || t.startsWith('en-')) return 'en';
  if (t === 'zh' || t.startsWith('zh-') || t === 'zh_cn') return 'zh-CN';
  return null;
}

function readStored() {
  try { return normalise(window.localStorage.getItem(STORE_KEY)); } catch { return null; }
}

/** The language of this page view, decided once. */
export function resolveLanguage(search = window.location.search, languages = navigator.languages || []) {
  const asked = normalise(new URLSearchParams(search).get('lang'));
  // A link that names its language is followed as a choice: the pages it leads to keep it,
  // so links between pages need not carry ?lang= themselves.
  if (asked) {
    try { window.localStorage.setItem(STORE_KEY, asked); } catch { /* this page only */ }
    return asked;
  }
  const stored = readStored();
  if (stored) return stored;
  for (const l of languages) {
    const n = normalise(l);
    if (n) return n;
  }
  return DEFAULT_LANGUAGE;
}

let current = typeof window === 'undefined' ? DEFAULT_LANGUAGE : resolveLanguage();

export function language() { return current; }

/** Chooses a language for this and later visits (the header's switch). */
export function setLanguage(lang) {
  const n = normalise(lang) || DEFAULT_LANGUAGE;
  try { window.localStorage.setItem(STORE_KEY, n); } catch { /* private mode: this visit only */ }
  current = n;
  return n;
}

/**
 * The text of `key` in the current language, with {name} placeholders filled from params.
 * A key missing from a language falls back to Chinese, then to the key itself.
 */
export function t(key, params) {
  const text = LANGUAGES[current]?.[key] ?? zhCN[key] ?? key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (m, name) => (name in params ? String(params[name]) : m));
}

/** The locale for Intl formatting. */
export function locale() { return current === 'en' ? 'en' : 'zh-CN'; }

/**
 * A route's own message, shown in the page's language: the known answer texts (the routes
 * answer in Chinese) through the dictionary, any other text as it came.
 */
export function translateAnswer(text) {
  // Chinese pages show the answer exactly as it came.
  if (typeof text !== 'string' || current === DEFAULT_LANGUAGE) return text;
  const key = answers.exact[text];
  if (key) return t(key);
  for (const [re, k] of answers.patterns) {
    const m = re.exec(text);
    if (m) return t(k, { value: m[1] });
  }
  return text;
}

/**
 * Sets <html lang> and fills the texts of a committed page's body: an element with
 * data-i18n="key" gets the text, data-i18n-attr="aria-label:key;title:key" its attributes.
 */
export function applyPage(root = document) {
  document.documentElement.lang = current;
  // A text already in the page's language is left as it is: replacing it would paint it anew.
  for (const el of root.querySelectorAll('[data-i18n]')) {
    const text = t(el.dataset.i18n);
    if (el.textContent !== text) el.textContent = text;
  }
  for (const el of root.querySelectorAll('[data-i18n-attr]')) {
    for (const pair of el.dataset.i18nAttr.split(';')) {
      const [attr, key] = pair.split(':').map((x) => x.trim());
      if (attr && key) el.setAttribute(attr, t(key));
    }
  }
}

/**
 * The header's language switch: a button naming the other language in that language. The
 * choice is remembered and the page reloads in it (an explicit ?lang= in the address follows).
 */
export function languageSwitch({ className = 'lang-switch' } = {}) {
  const other = current === 'en' ? 'zh-CN' : 'en';
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = className;
  btn.lang = other;
  btn.textContent = LANGUAGES[other]['lang.name'] ?? other;
  btn.setAttribute('aria-label', LANGUAGES[other]['lang.switch'] || other);
  btn.addEventListener('click', () => {
    setLanguage(other);
    const url = new URL(window.location.href);
    if (url.searchParams.has('lang')) {
      url.searchParams.set('lang', other);
      window.location.replace(url.href);
    } else {
      window.location.reload();
    }
  });
  return btn;
}
