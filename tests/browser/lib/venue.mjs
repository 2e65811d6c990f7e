// Runs the real venue binary for browser tests: a scratch working directory with a copy of the
// page tree, its own database on the test MariaDB, the test Redis and mail catcher (addresses
// from the VENUE_* variables that scripts/services writes), a free port.
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync, rmSync, existsSync, readdirSync } from 'node:fs';
import { generateKeyPairSync } from 'node:crypto';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { mysql } from './deps.mjs';

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), '../../..');
export const BINARY = resolve(process.env.VENUE_BINARY || join(ROOT, 'build/venue'));
const env = process.env;

export const EXHIBITION_CONFIG = {
  styles: {
    1: [{ index: 1, number_of_position: 6 }, { index: 2, number_of_position: 12 }, { index: 3, number_of_position: 8 }],
    2: [{ index: 1, number_of_position: 6 }, { index: 2, number_of_position: 12 }, { index: 3, number_of_position: 10 }],
  },
  preview_page_size: 8,
  page_size: 12,
};

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function mysqlOptions(database) {
  return {
    host: env.VENUE_MYSQL_HOST || '127.0.0.1',
    port: Number(env.VENUE_MYSQL_PORT || 3306),
    user: env.VENUE_MYSQL_USER || 'venue',
    password: env.VENUE_MYSQL_PASSWORD || '',
    database,
    charset: 'utf8mb4',
    dateStrings: true,
  };
}

function deepMerge(base, over) {
  const out = structuredClone(base);
  for (const [k, v] of Object.entries(over || {})) {
    out[k] = v && typeof v === 'object' && !Array.isArray(v) && typeof out[k] === 'object' ? deepMerge(out[k], v) : v;
  }
  return out;
}

function baseConfig(port, dbname) {
  return {
    app: { appname: 'venue', issuer: 'venue-browser', httpport: String(port), net: 'http', mode: 'test' },
    mysql: {
      dbuser: env.VENUE_MYSQL_USER || 'venue', dbpwd: env.VENUE_MYSQL_PASSWORD || '', dbname,
      dbhost: `${env.VENUE_MYSQL_HOST || '127.0.0.1'}:${env.VENUE_MYSQL_PORT || 3306}`, maxidle: 4, maxconn: 16,
    },
    redis: {
      max_idle: 4, max_active: 16, idle_timeout: 60000, password: '', database: 0,
      address: `${env.VENUE_REDIS_HOST || '127.0.0.1'}:${env.VENUE_REDIS_PORT || 6379}`,
      dial_read_timeout: 2000, dial_write_timeout: 2000, dial_connect_timeout: 2000,
      // The sign-in request limits are switched off: the journeys sign in many times a minute.
      code_interval: 0, codes_per_hour: 0, client_tries_per_minute: 0, client_beacons_per_minute: 0,
      failed_tries_per_day: 0, sts_requests_per_minute: 0,
    },
    certificate: { server_crt: '', server_private_key: '', jwt_private_key: './config/jwt.pem' },
    log: { level: 'info' },
    role: { administrators: ['admin@venue.test'] },
    smtp: { fromemail: 'venue@venue.test', host: env.VENUE_SMTP_HOST || '127.0.0.1', port: Number(env.VENUE_SMTP_PORT || 25), username: '', password: '' },
    aliyun_oss: {
      region_id: 'cn-hangzhou', endpoint: 'oss-cn-hangzhou.aliyuncs.com', access_key_id: 'test-key-id',
      access_key_secret: 'test-key-secret', bucket: 'venue-test', arn: 'acs:ram::1:role/venue-test',
    },
    others: { manage_login_url: `http://127.0.0.1:${port}/user/login`, public_base_url: `http://127.0.0.1:${port}` },
  };
}

async function waitListening(port, proc, stderrPath) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error(`venue exited with ${proc.exitCode}:\n${readFileSync(stderrPath, 'utf8')}`);
    const ok = await new Promise((resolve) => {
      const s = connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`venue did not start listening:\n${readFileSync(stderrPath, 'utf8')}`);
}

const EXHIBITION_DEFAULTS = {
  style: 1, title: '展览', subtitle: '', cover: '', fine_work: 0, master: 0, classification: 1, published: 1,
  opening_ceremony_used: 1, exhibition_hall_used: 1, studio_used: 0, likes: 0, flowers: 0, applauses: 0, user_id: 1,
};
const EXHIBIT_DEFAULTS = {
  number: 1, width: 1, height: 1, offset_x: 0, offset_y: 0, url: '', title: '展品', audio: '', introduction: '',
  details: '', author_introduction: '', stay_time: 3, likes: 0, flowers: 0, applauses: 0, room_index: 2,
};

/**
 * Starts a venue on a database of its own. name labels the database and the folder.
 * viewTree: the served page tree to copy (another checkout's, to compare its bundles).
 * The returned object offers url(path), a mysql2 pool (db), seeding helpers and stop().
 */
export async function startVenue(name, { configOverrides, exhibitionConfig = EXHIBITION_CONFIG, viewTree = join(ROOT, 'view') } = {}) {
  const dbname = `venue_browser_${name.replace(/[^A-Za-z0-9]/g, '_').slice(-30)}_${process.pid}`;
  const admin = await mysql.createConnection(mysqlOptions(undefined));
  await admin.query(`DROP DATABASE IF EXISTS \`${dbname}\``);
  await admin.query(`CREATE DATABASE \`${dbname}\` CHARACTER SET utf8mb4`);
  await admin.end();

  const workdir = mkdtempSync(join(tmpdir(), `venue-browser-${name}-`));
  for (const [tree, from] of [['view', viewTree], ['resources', join(ROOT, 'resources')]]) {
    cpSync(from, join(workdir, tree), { recursive: true, preserveTimestamps: true, filter: (src) => !src.includes('node_modules') });
  }
  mkdirSync(join(workdir, 'config'));
  const port = await freePort();
  const config = deepMerge(baseConfig(port, dbname), configOverrides);
  writeFileSync(join(workdir, 'config/config.json'), JSON.stringify(config));
  writeFileSync(join(workdir, 'config/exhibition_config.json'), JSON.stringify(exhibitionConfig));
  const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  writeFileSync(join(workdir, 'config/jwt.pem'), privateKey.export({ type: 'pkcs1', format: 'pem' }));

  const stderrPath = join(workdir, 'stderr.txt');
  const { openSync } = await import('node:fs');
  const proc = spawn(BINARY, [], {
    cwd: workdir,
    stdio: ['ignore', openSync(join(workdir, 'stdout.txt'), 'w'), openSync(stderrPath, 'w')],
  });
  await waitListening(port, proc, stderrPath);
  const db = mysql.createPool({ ...mysqlOptions(dbname), connectionLimit: 4 });
  const origin = `http://127.0.0.1:${port}`;

  const insert = async (table, defaults, columns) => {
    const row = { ...defaults, ...columns };
    const names = Object.keys(row);
    const [res] = await db.execute(
      `INSERT INTO \`${table}\` (${names.map((n) => `\`${n}\``).join(', ')}, created_at, updated_at) VALUES (${names.map(() => '?').join(', ')}, NOW(3), NOW(3))`,
      names.map((n) => row[n]),
    );
    return res.insertId;
  };

  return {
    port, origin, workdir, db, config,
    url: (path) => origin + path,
    /** Rows: start_time / end_time as Date or 'YYYY-MM-DD hh:mm:ss' text, the rest as stored. */
    seedExhibition: (columns = {}) =>
      insert('exhibitions', {
        ...EXHIBITION_DEFAULTS,
        start_time: new Date(Date.now() - 86400000), end_time: new Date(Date.now() + 86400000 * 30),
      }, columns),
    seedExhibit: (exhibitionId, columns = {}) => insert('exhibits', EXHIBIT_DEFAULTS, { exhibition_id: exhibitionId, ...columns }),
    /** Writes a file into the served image folder and answers its absolute address. */
    addImage(fileName, bytes) {
      const dir = join(workdir, 'view/images/test');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, fileName), bytes);
      return `${origin}/view/images/test/${encodeURIComponent(fileName)}`;
    },
    logText() {
      const dir = join(workdir, 'logs');
      return existsSync(dir) ? readdirSync(dir).map((f) => readFileSync(join(dir, f), 'utf8')).join('') : '';
    },
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGKILL');
        await new Promise((r) => proc.once('exit', r));
      }
      await db.end();
      const c = await mysql.createConnection(mysqlOptions(undefined));
      await c.query(`DROP DATABASE IF EXISTS \`${dbname}\``);
      await c.end();
      if (!process.env.KEEP_WORKDIR) rmSync(workdir, { recursive: true, force: true });
    },
  };
}
