// Uploads a file from the browser straight to the object store with the temporary
// credentials of /auth/sts: one PUT signed in the OSS header scheme (HMAC-SHA1 over the verb,
// content type, date, x-oss-* headers and /bucket/key) and carrying the security token. An
// XMLHttpRequest rather than fetch, because only it reports upload progress.
//
// Objects go under users/<user id>/<folder>/: the credentials' session policy allows writes
// there and nowhere else, and the service deletes only objects in its owner's folder.

import { consoleApi } from './api.js';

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
    throw new UploadError(`无法取得上传权限：${err.message}`);
  }
  if (!value || !value.access_key_id || !value.bucket || !value.endpoint) throw new UploadError('无法取得上传权限：回答不完整');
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
  if (!globalThis.crypto?.subtle) throw new UploadError('此页面不在安全连接（https）下，浏览器不允许签名上传');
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
  if (status === 403) return `存储服务拒绝了上传${code ? `（${code}）` : ''}`;
  if (status === 413 || code === 'EntityTooLarge') return '文件太大，存储服务不接受';
  return `存储服务出错（${status}${code ? ` ${code}` : ''}）`;
}

/**
 * Uploads `file` and answers its address. onProgress(fraction 0..1); signal cancels.
 * Fails with an UploadError whose message says why (or an expired-session ApiError).
 */
export async function uploadFile(file, { userId, folder, onProgress, signal } = {}) {
  if (!userId) throw new UploadError('无法确定当前账号，请重新登录后再上传');
  if (signal?.aborted) throw new UploadError('上传已取消', { cancelled: true });
  const cred = await credentials();
  const key = objectKey(userId, folder || 'media', file.name);
  const url = objectUrl(cred, key);
  const contentType = file.type || 'application/octet-stream';
  const date = new Date().toUTCString();
  const toSign = `PUT\n\n${contentType}\n${date}\nx-oss-date:${date}\nx-oss-security-token:${cred.sts_token}\n/${cred.bucket}/${key}`;
  const signature = await hmacSha1Base64(cred.access_key_secret, toSign);

  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('PUT', url);
    xhr.setRequestHeader('Content-Type', contentType);
    xhr.setRequestHeader('x-oss-date', date);
    xhr.setRequestHeader('x-oss-security-token', cred.sts_token);
    xhr.setRequestHeader('Authorization', `OSS ${cred.access_key_id}:${signature}`);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress?.(e.loaded / e.total);
    };
    const onAbort = () => xhr.abort();
    signal?.addEventListener('abort', onAbort, { once: true });
    const done = () => signal?.removeEventListener('abort', onAbort);
    xhr.onload = () => {
      done();
      if (xhr.status >= 200 && xhr.status < 300) {
        onProgress?.(1);
        resolve(url);
      } else {
        if (xhr.status === 403) cached = null;
        reject(new UploadError(storeMessage(xhr.status, xhr.responseText)));
      }
    };
    xhr.onerror = () => {
      done();
      reject(new UploadError('无法连接存储服务，文件未上传'));
    };
    xhr.onabort = () => {
      done();
      reject(new UploadError('上传已取消', { cancelled: true }));
    };
    xhr.send(file);
  });
}
