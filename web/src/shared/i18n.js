// The pages' language: Chinese by default, English on request. Every interface text comes
// from the dictionary of the chosen language (i18n/zh-CN.js, i18n/en.js); what publishers
// wrote is shown as written.
//
// The language follows ?lang= (zh-CN or en), then the visitor's earlier choice (kept in
// localStorage), then the browser's preferred languages.
import zhCN from './i18n/zh-CN.js';
import en from './i18n/en.js';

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
  if (asked) return asked;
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
