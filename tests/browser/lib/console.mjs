// What the console's browser tests share: a venue whose uploads go to the local object store
// of scripts/services, sign-in with the mailed code, file uploads through a labelled field, and
// the store's files.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startVenue, ROOT } from './venue.mjs';

const env = process.env;
export const STORE = join(env.VENUE_OSS_DATA || '', 'objects', env.VENUE_OSS_BUCKET || 'venue-media');
/** Parts of multipart uploads that were neither completed nor aborted. */
export const OPEN_UPLOADS = join(env.VENUE_OSS_DATA || '', 'uploads');

/** A venue on its own database whose uploads go to the local store. */
export function startConsoleVenue(name) {
  return startVenue(name, {
    configOverrides: {
      aliyun_oss: {
        endpoint: `localhost:${env.VENUE_OSS_PORT}`, sts_endpoint: `http://127.0.0.1:${env.VENUE_STS_PORT}`,
        bucket: env.VENUE_OSS_BUCKET, access_key_id: env.VENUE_OSS_ACCESS_KEY_ID, access_key_secret: env.VENUE_OSS_ACCESS_KEY_SECRET,
      },
    },
  });
}

export const lastCode = (address) => execFileSync(join(ROOT, 'scripts/last-code'), [address], { env }).toString().trim();
/** The file in the store behind an object's address. */
export const objectPath = (url) => join(STORE, decodeURI(new URL(url).pathname));

export async function signIn(page, venue, email) {
  await page.goto(venue.url('/user/login'));
  await page.getByLabel('邮箱').fill(email);
  await page.getByRole('button', { name: '获取验证码' }).click();
  await page.getByText('验证码已发送').waitFor();
  await page.getByLabel('验证码', { exact: true }).fill(lastCode(email));
  await page.keyboard.press('Enter');
  await page.waitForURL(/\/manage\/dashboard\//);
}

export async function upload(scope, label, name, bytes, type = 'image/png') {
  await scope.getByLabel(label, { exact: true }).setInputFiles({ name, mimeType: type, buffer: bytes });
}
