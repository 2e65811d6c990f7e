// The one module that talks to the venue's routes. Pages call these functions and never build
// route URLs or read answers by hand; every failure arrives as an ApiError carrying the route's
// own message (in the page's language when it is a known one), so a page can show it where it
// belongs.
import { t, translateAnswer } from './i18n.js';

export class ApiError extends Error {
  constructor(status, message, { network = false } = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.network = network;
  }
}


function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}

// Sends one request and reads its JSON answer; a failure becomes an ApiError with the route's
// own message. `check(res)` may refuse an answer before its body is read. `sent`: the same
// request already sent by the page's first script (its fetch promise), read instead of a new one.
async function send(path, { sent, ...init }, check) {
  let res;
  try {
    res = await (sent ?? fetch(path, { credentials: 'same-origin', ...init }));
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new ApiError(0, t('api.network'), { network: true });
  }
  check?.(res);
  let data = null;
  const text = await res.text();
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!res.ok) {
    const message = data && typeof data.error === 'string' && data.error ? translateAnswer(data.error) : t('api.failed', { status: res.status });
    throw new ApiError(res.status, message);
  }
  return data;
}

async function request(path, { method = 'GET', body, signal, sent } = {}) {
  const data = await send(path, {
    sent,
    method,
    signal,
    headers: body === undefined ? { Accept: 'application/json' } : { Accept: 'application/json', 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return data ?? {};
}

export const get = (path, params, opts) => request(path + query(params || {}), opts);
export const post = (path, body, opts) => request(path, { ...opts, method: 'POST', body });

// ---------------------------------------------------------------- visitors

/** The three front-page lists: { type, all, fine_works, masters }. */
export const exhibitions = (type = 0, opts) => get('/exhibitions', { type }, opts);

/**
 * One page of one list. filter: 0 all, 1 fine works, 2 masters; state: 0 any, 1 running,
 * 2 ended, 3 upcoming. Answers { type, filter, state_filter, page, page_size, exhibitions }.
 */
export const moreExhibitions = ({ type = 0, filter = 0, state = 0, page = 1, pageSize } = {}, opts) =>
  get('/exhibitions/more', { type, filter, state_filter: state, page, page_size: pageSize }, opts);

/** An exhibition with its rooms; room 0 lists every room. Loading room 2 or 3 counts a visit. */
export const exhibitionDetail = (id, room = 0, { countVisit = true, ...opts } = {}) =>
  get('/exhibition/detail', { id, number: room, ignore_visit: countVisit ? undefined : 1 }, opts);

/** An exhibit's texts, media list, audio guide and counters. */
export const exhibitDetail = (id, opts) => get('/exhibit/detail', { id }, opts);

const REACTIONS = { like: 'like', flower: 'send_flower', applause: 'give_applause' };

/** Raises one counter of an exhibition; answers the new value. kind: like, flower, applause. */
export async function reactToExhibition(id, kind) {
  const r = await get(`/exhibition/${REACTIONS[kind]}`, { id });
  return r.count;
}

/** Raises one counter of an exhibit (and of its exhibition); answers the exhibit's new value. */
export async function reactToExhibit(id, kind) {
  const r = await get(`/exhibit/${REACTIONS[kind]}`, { id });
  return r.count;
}

/** A price offer on an exhibit. */
export const offer = ({ id, username, phone, bid }) => post('/exhibit/offer', { id, username, phone, bid });

/**
 * Sends the page's engagement entries ([{ id, kind, seconds? }]) as one small report that
 * survives the page being left (sendBeacon; a keep-alive fetch where there is none). The
 * answer is never read: a lost report loses figures, never the visit.
 */
export function reportEngagement(entries) {
  if (!entries.length) return;
  const body = JSON.stringify({ entries });
  if (navigator.sendBeacon?.('/exhibit/engagement', new Blob([body], { type: 'application/json' }))) return;
  fetch('/exhibit/engagement', { method: 'POST', body, keepalive: true, headers: { 'Content-Type': 'application/json' } }).catch(() => {});
}

/**
 * Where a card or a link enters an exhibition; enter skips the opening ceremony, work names
 * the exhibit the scene opens at.
 */
export const exhibitionHref = (id, { enter = false, work } = {}) =>
  `/exhibition${query({ id, enter: enter ? 1 : undefined, work })}`;

/** The link to share for one work (or, without one, the exhibition): nothing of the visitor. */
export const shareUrl = (id, work) => new URL(exhibitionHref(id, { work }), window.location.origin).href;

// ---------------------------------------------------------------- console
//
// Console routes answer a request without a valid session with a redirect to the sign-in
// page. Followed silently, that would turn every call into "the login page as JSON"; here it
// becomes an ApiError with `expired` set, which the console pages turn into a trip to sign-in.

export const SESSION_EXPIRED_MESSAGE = t('api.expired');

async function consoleRequest(path, body) {
  return send(path, {
    method: 'POST',
    redirect: 'manual',
    headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
    body: JSON.stringify(body ?? {}),
  }, (res) => {
    if (res.type === 'opaqueredirect' || res.status === 302) {
      const err = new ApiError(401, SESSION_EXPIRED_MESSAGE);
      err.expired = true;
      throw err;
    }
  });
}

export const consoleApi = {
  /** Mails a six-digit sign-in code. */
  sendCode: (email) => consoleRequest('/user/get_verification_code', { email }),
  login: (email, code) => consoleRequest('/user/login', { email, code }),
  logout: () => consoleRequest('/user/logout'),

  /** The caller's exhibitions (Exhibition records), newest first. */
  myExhibitions: async () => (await consoleRequest('/manage/get_exhibitions')) ?? [],
  /** One user's exhibitions; publishers may name only themselves. */
  userExhibitions: async (userId) => (await consoleRequest('/manage/get_publisher_exhibitions', { user_id: userId })) ?? [],
  exhibition: (id) => consoleRequest('/manage_exhibitions/edit', { id }),
  /** fields: title, subtitle, start_time, end_time ('YYYY-MM-DD hh:mm:ss'), cover, fine_work, master, classification. */
  createExhibition: (fields) => consoleRequest('/manage_exhibitions/create', fields),
  updateExhibition: (id, fields) => consoleRequest('/manage_exhibitions/update', { id, ...fields }),
  deleteExhibition: (id) => consoleRequest('/manage_exhibitions/delete', { id }),
  /** flag: publish, opening_ceremony, exhibition_hall, studio. */
  setSwitch: (flag, id, on, style) => {
    const path = {
      publish: on ? 'publish' : 'cancel_publish',
      opening_ceremony: on ? 'use_opening_ceremony' : 'cancel_use_opening_ceremony',
      exhibition_hall: on ? 'use_exhibition_hall' : 'cancel_use_exhibition_hall',
      studio: on ? 'use_studio' : 'cancel_use_studio',
    }[flag];
    return consoleRequest(`/manage_exhibitions/${path}`, style === undefined ? { id } : { id, style });
  },

  /** { number_of_position, exhibits } of one room. */
  room: (exhibitionId, roomIndex) => consoleRequest('/manage_exhibitions/edit_venue', { id: exhibitionId, room_index: roomIndex }),
  exhibit: (id) => consoleRequest('/manage_exhibits/edit', { id }),
  /** Places or replaces the exhibit at (exhibition_id, room_index, number). */
  saveExhibit: (fields) => consoleRequest('/manage_exhibits/update', fields),
  deleteExhibit: (id) => consoleRequest('/manage_exhibits/delete', { id }),

  visits: (exhibitionId) => consoleRequest('/manage_exhibitions/visit_statistics', { id: exhibitionId }),
  exhibitsWithOrders: (exhibitionId) => consoleRequest('/manage_exhibitions/exhibits_with_orders', { id: exhibitionId }),
  orders: (exhibitId) => consoleRequest('/manage_exhibitions/orders', { id: exhibitId }),
  /** { id, from, to, works: [...] }: each live exhibit's figures over the days from..to ('YYYY-MM-DD', both included). */
  works: (exhibitionId, from, to) => consoleRequest('/manage_exhibitions/exhibit_engagement', { id: exhibitionId, from, to }),
  /** The address of the same rows as a CSV download. */
  worksCsvHref: (exhibitionId, from, to) => `/manage_exhibitions/exhibit_engagement/csv${query({ id: exhibitionId, from, to })}`,

  users: async () => (await consoleRequest('/manage/get_users')) ?? [],
  /** The signed-in caller's own { ID, Email, Role, DisplayName }. */
  me: () => consoleRequest('/manage/me'),
  /** role: '1' publisher, '2' administrator. Answers the new User, or { error } when re-invited. */
  addUser: ({ email, role, displayName }) => consoleRequest('/manage_users/add', { email, role: String(role), display_name: displayName }),
  deleteUser: (email) => consoleRequest('/manage_users/delete', { email }),
  updateSettings: (displayName) => consoleRequest('/settings/update', { display_name: displayName }),

  /** Temporary upload credentials: { region, endpoint, access_key_id, access_key_secret, sts_token, bucket }. */
  uploadCredentials: () => consoleRequest('/auth/sts'),
};
