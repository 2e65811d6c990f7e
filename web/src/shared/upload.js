// Uploads a file from the browser straight to the object store with the temporary
// credentials of /auth/sts, every request signed in the OSS header scheme (HMAC-SHA1 over the
// verb, content type, date, x-oss-* headers and /bucket/key with its sub-resources) and
// carrying the security token: one PUT for a small file, a multipart upload for a large one.
// XMLHttpRequest rather than fetch, because only it reports upload progress.
//
// Objects go under users/<user id>/<folder>/: the credentials' session policy allows writes
// there and nowhere else, and the service deletes only objects in its owner's folder.

import { consoleApi } from './api.js';
import { t } from './i18n.js';

export class UploadError extends Error {
  constructor(message, { cancelled = false } = {}) {
    super(message);
    this.name = 'UploadError';
    this.cancelled = cancelled;
  }
}

// Credentials live an hour at the store; take new ones well before that.
const CREDENTIAL_LIFE_MS = 15 * 60 * 1000;
let cached = null;

async function credentials() {
  if (cached && Date.now() - cached.at < CREDENTIAL_LIFE_MS) return cached.value;
  let value;
  try {
    value = await consoleApi.uploadCredentials();
  } catch (err) {
    if (err.expired) throw err;
    throw new UploadError(t('upload.noCredentials', { message: err.message }));
  }
  if (!value || !value.access_key_id || !value.bucket || !value.endpoint) throw new UploadError(t('upload.noCredentials', { message: t('upload.incomplete') }));
  cached = { at: Date.now(), value };
  return value;
}

function isLoopback(host) {
  const h = host.replace(/:\d+$/, '').toLowerCase();
  return h === 'localhost' || h.endsWith('.localhost') || /^127\.\d+\.\d+\.\d+$/.test(h) || h === '[::1]';
}

function isIpAddress(host) {
  const h = host.replace(/:\d+$/, '');
  return /^\d+\.\d+\.\d+\.\d+$/.test(h) || h.startsWith('[');
}

/**
 * Where an object of the bucket is written and read. An endpoint with a scheme keeps it; a bare
 * one is https, except on this machine's own addresses, where the local store speaks http.
 */
export function objectUrl({ endpoint, bucket }, key) {
  const m = /^(https?):\/\/(.*?)\/?$/i.exec(endpoint);
  const host = m ? m[2] : endpoint.replace(/\/$/, '');
  const scheme = m ? m[1].toLowerCase() : isLoopback(host) ? 'http' : 'https';
  const path = key.split('/').map(encodeURIComponent).join('/');
  return isIpAddress(host) ? `${scheme}://${host}/${bucket}/${path}` : `${scheme}://${bucket}.${host}/${path}`;
}

async function hmacSha1Base64(secret, text) {
  if (!globalThis.crypto?.subtle) throw new UploadError(t('upload.insecure'));
  const enc = new TextEncoder();
  const key = await crypto.subtle.importKey('raw', enc.encode(secret), { name: 'HMAC', hash: 'SHA-1' }, false, ['sign']);
  const sig = new Uint8Array(await crypto.subtle.sign('HMAC', key, enc.encode(text)));
  let bin = '';
  for (const b of sig) bin += String.fromCharCode(b);
  return btoa(bin);
}

function randomName() {
  const b = crypto.getRandomValues(new Uint8Array(8));
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

/** users/<id>/<folder>/<date>-<random>.<ext>: unique, and free of the user's own file name. */
export function objectKey(userId, folder, fileName) {
  const ext = (/\.([A-Za-z0-9]{1,8})$/.exec(fileName || '') || [])[1];
  const d = new Date();
  const day = `${d.getFullYear()}${String(d.getMonth() + 1).padStart(2, '0')}${String(d.getDate()).padStart(2, '0')}`;
  return `users/${userId}/${folder}/${day}-${randomName()}${ext ? `.${ext.toLowerCase()}` : ''}`;
}

function storeMessage(status, xml) {
  const code = /<Code>([^<]*)<\/Code>/.exec(xml || '')?.[1];
  if (status === 403) return code ? t('upload.refusedCode', { code }) : t('upload.refused');
  if (status === 413 || code === 'EntityTooLarge') return t('upload.tooLarge');
  return t('upload.storeError', { status: code ? `${status} ${code}` : status });
}

// Files above this size go in parts: a lost connection then costs one part, not the file,
// and several parts travel at once. Parts are 5 MiB or more (the store takes 100 KB at least
// and at most 10000 of them); three are in flight at a time.
export const MULTIPART_THRESHOLD = 8 * 1024 * 1024;
const PART_SIZE = 5 * 1024 * 1024;
const MAX_PARTS = 10000;
const PARTS_IN_FLIGHT = 3;

const cancelled = () => new UploadError(t('upload.cancelled'), { cancelled: true });

/** The Authorization, date and token headers of one request to the bucket. */
async function signedHeaders(cred, method, contentType, resource) {
  const date = new Date().toUTCString();
  const toSign = `${method}\n\n${contentType}\n${date}\nx-oss-date:${date}\nx-oss-security-token:${cred.sts_token}\n${resource}`;
  const signature = await hmacSha1Base64(cred.access_key_secret, toSign);
  const headers = { 'x-oss-date': date, 'x-oss-security-token': cred.sts_token, Authorization: `OSS ${cred.access_key_id}:${signature}` };
  if (contentType) headers['Content-Type'] = contentType;
  return headers;
}

/**
 * One signed request over XMLHttpRequest. sub: the sub-resources ("uploads",
 * "partNumber=2&uploadId=…"), signed with the key as the store requires. onSent(bytes) reports
 * the body's progress. Answers the XMLHttpRequest once it has a 2xx answer.
 */
async function send(cred, { method, key, sub = '', contentType = '', body = null, signal, onSent }) {
  if (signal?.aborted) throw cancelled();
  const resource = `/${cred.bucket}/${key}${sub ? `?${sub}` : ''}`;
  const headers = await signedHeaders(cred, method, contentType, resource);
  if (signal?.aborted) throw cancelled();
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, objectUrl(cred, key) + (sub ? `?${sub}` : ''));
    for (const [name, value] of Object.entries(headers)) xhr.setRequestHeader(name, value);
    if (onSent) xhr.upload.onprogress = (e) => onSent(e.loaded);
    const onAbort = () => xhr.abort();
    signal?.addEventListener('abort', onAbort, { once: true });
    const done = () => signal?.removeEventListener('abort', onAbort);
    xhr.onload = () => {
      done();
      if (xhr.status >= 200 && xhr.status < 300) return resolve(xhr);
      if (xhr.status === 403) cached = null;
      const err = new UploadError(storeMessage(xhr.status, xhr.responseText));
      err.status = xhr.status;
      reject(err);
    };
    xhr.onerror = () => {
      done();
      reject(new UploadError(t('upload.unreachable')));
    };
    xhr.onabort = () => {
      done();
      reject(cancelled());
    };
    xhr.send(body);
  });
}

const xmlText = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/**
 * A large file in parts: initiate, send the parts a few at a time (each retried once), then
 * complete with the parts' ETags. Cancelling or a part failing twice aborts the upload, so the
 * store keeps no stray parts and no object appears.
 */
async function uploadInParts(cred, file, key, contentType, { onProgress, signal }) {
  const partSize = Math.max(PART_SIZE, Math.ceil(file.size / MAX_PARTS));
  const count = Math.ceil(file.size / partSize);
  const started = await send(cred, { method: 'POST', key, sub: 'uploads', contentType, signal });
  const uploadId = started.responseXML?.querySelector('UploadId')?.textContent
    || /<UploadId>([^<]+)<\/UploadId>/.exec(started.responseText || '')?.[1];
  if (!uploadId) throw new UploadError(t('upload.incompleteAnswer'));

  // Progress over the whole file: what every part has sent so far.
  const sent = new Array(count).fill(0);
  const report = () => onProgress?.(Math.min(0.99, sent.reduce((a, b) => a + b, 0) / file.size));
  // One controller for the parts: the user's cancel and a part's final failure both stop them.
  const parts = new AbortController();
  const stop = () => parts.abort();
  signal?.addEventListener('abort', stop, { once: true });

  const etags = new Array(count);
  const sendPart = async (i) => {
    const body = file.slice(i * partSize, Math.min(file.size, (i + 1) * partSize));
    const sub = `partNumber=${i + 1}&uploadId=${uploadId}`;
    for (let attempt = 1; ; attempt++) {
      try {
        const xhr = await send(cred, { method: 'PUT', key, sub, contentType: 'application/octet-stream', body, signal: parts.signal,
          onSent: (n) => { sent[i] = n; report(); } });
        etags[i] = xhr.getResponseHeader('ETag');
        if (!etags[i]) throw new UploadError(t('upload.noEtag'));
        sent[i] = body.size;
        report();
        return;
      } catch (err) {
        sent[i] = 0;
        if (err.cancelled || parts.signal.aborted || attempt >= 2) throw err;
      }
    }
  };
  let next = 0;
  let failure = null;
  const worker = async () => {
    while (next < count && !failure) {
      try {
        await sendPart(next++);
      } catch (err) {
        // The first failure stops the parts still on their way; theirs are only echoes.
        failure ??= err;
        stop();
      }
    }
  };

  try {
    await Promise.all(Array.from({ length: Math.min(PARTS_IN_FLIGHT, count) }, worker));
    if (failure) throw signal?.aborted ? cancelled() : failure;
    const list = etags.map((etag, i) => `<Part><PartNumber>${i + 1}</PartNumber><ETag>${xmlText(etag)}</ETag></Part>`).join('');
    await send(cred, { method: 'POST', key, sub: `uploadId=${uploadId}`, contentType: 'application/xml',
      body: `<CompleteMultipartUpload>${list}</CompleteMultipartUpload>`, signal });
  } catch (err) {
    stop();
    // The parts sent so far are removed; if even that fails the store expires them itself.
    await send(cred, { method: 'DELETE', key, sub: `uploadId=${uploadId}` }).catch(() => {});
    throw err;
  } finally {
    signal?.removeEventListener('abort', stop);
  }
}

/**
 * Uploads `file` and answers its address. onProgress(fraction 0..1); signal cancels.
 * Small files go in one PUT, large ones in parts. Fails with an UploadError whose message says
 * why (or an expired-session ApiError).
 */
export async function uploadFile(file, { userId, folder, onProgress, signal } = {}) {
  if (!userId) throw new UploadError(t('upload.noAccount'));
  if (signal?.aborted) throw cancelled();
  const cred = await credentials();
  const key = objectKey(userId, folder || 'media', file.name);
  const contentType = file.type || 'application/octet-stream';
  if (file.size > MULTIPART_THRESHOLD) {
    await uploadInParts(cred, file, key, contentType, { onProgress, signal });
  } else {
    await send(cred, { method: 'PUT', key, contentType, body: file, signal, onSent: (n) => onProgress?.(file.size ? n / file.size : 1) });
  }
  onProgress?.(1);
  return objectUrl(cred, key);
}
