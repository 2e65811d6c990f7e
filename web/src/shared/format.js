// Formatting shared by the pages: dates, counters, exhibition states, in the page's language.
import { locale, t } from './i18n.js';

const dateFormat = new Intl.DateTimeFormat(locale(), { year: 'numeric', month: 'long', day: 'numeric' });
const dateTimeFormat = new Intl.DateTimeFormat(locale(), {
  year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false,
});

export function formatDate(text) {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? '' : dateFormat.format(d);
}

export function formatDateTime(text) {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? '' : dateTimeFormat.format(d);
}

export function formatRange(start, end) {
  const a = formatDate(start);
  const b = formatDate(end);
  return a && b ? `${a} – ${b}` : a || b;
}

/** 'running' | 'past' | 'upcoming' by the visitor's clock. */
export function exhibitionState(e, now = Date.now()) {
  const start = Date.parse(e.start_time);
  const end = Date.parse(e.end_time);
  if (now < start) return 'upcoming';
  if (now > end) return 'past';
  return 'running';
}

export const STATE_LABELS = { running: t('state.running'), past: t('state.past'), upcoming: t('state.upcoming') };

const countFormat = new Intl.NumberFormat(locale(), { notation: 'compact', maximumFractionDigits: 1 });

export function formatCount(n) {
  const v = Number(n) || 0;
  // Compact from ten thousand on: 1.2万 / 1.2亿 in Chinese, 12.3K / 1.2M in English.
  return v >= 10000 ? countFormat.format(v) : String(v);
}

/** Only http(s) media addresses are ever handed to the DOM. */
export function safeMediaUrl(url) {
  if (typeof url !== 'string' || !url) return '';
  try {
    const u = new URL(url, window.location.href);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
  } catch {
    return '';
  }
}
