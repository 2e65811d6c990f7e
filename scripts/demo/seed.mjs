// Seeds a demo into a running venue that holds no exhibitions yet: a demo publisher, five
// exhibitions (running, past and upcoming; a fine work and a master among them; every scene and
// both studio looks), each with exhibits whose pictures are painted here and uploaded to the
// object store the way the console uploads them (temporary credentials from /auth/sts, a signed
// PUT), some visits and offers. Everything goes through the venue's own routes, except the visit
// counts of earlier days, which no route can write.
//
//   node scripts/demo/seed.mjs <venue address> <administrator address>
// The database, mail catcher and store come from the VENUE_* variables of scripts/services.
import { createHmac } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { paint, chime } from './paint.mjs';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const mysql = require('mysql2/promise');

const [origin, adminEmail] = process.argv.slice(2);
const env = process.env;
const PUBLISHER = env.VENUE_DEMO_PUBLISHER || 'curator@venue.local';
const DAY = 86400000;

const say = (text) => console.log(`demo: ${text}`);

// ---------------------------------------------------------------- sessions

function newestCode(address, since) {
  const dir = join(env.VENUE_MAILDIR, 'new');
  const mails = readdirSync(dir).map((f) => join(dir, f)).filter((p) => statSync(p).mtimeMs >= since)
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  for (const path of mails) {
    const text = readFileSync(path, 'utf8');
    if (!new RegExp(`^To: .*${address.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`, 'mi').test(text)) continue;
    // The body is quoted-printable; the code stands alone between tags.
    const m = text.replace(/=\r?\n/g, '').match(/>\s*(\d{6})\s*</);
    if (m) return m[1];
  }
  return null;
}

class Session {
  constructor(email) { this.email = email; this.cookie = ''; }

  async call(path, body) {
    const res = await fetch(origin + path, {
      method: 'POST', redirect: 'manual',
      headers: { 'Content-Type': 'application/json', ...(this.cookie ? { Cookie: this.cookie } : {}) },
      body: JSON.stringify(body ?? {}),
    });
    const text = await res.text();
    if (res.status !== 200) throw new Error(`${path} answered ${res.status} ${text.slice(0, 200)}`);
    const set = res.headers.get('set-cookie');
    const token = set && /(?:^|,\s*)token=([^;]*)/.exec(set);
    if (token) this.cookie = `token=${token[1]}`;
    return text ? JSON.parse(text) : {};
  }

  async signIn() {
    const since = Date.now() - 1000;
    await this.call('/user/get_verification_code', { email: this.email });
    let code = null;
    for (let i = 0; i < 100 && !code; i++) {
      code = newestCode(this.email, since);
      if (!code) await new Promise((r) => setTimeout(r, 100));
    }
    if (!code) throw new Error(`no sign-in mail arrived for ${this.email}`);
    await this.call('/user/login', { email: this.email, code });
    if (!this.cookie) throw new Error(`signing in as ${this.email} gave no session`);
  }
}

// ---------------------------------------------------------------- uploads

function objectUrl({ endpoint, bucket }, key) {
  const m = /^(https?):\/\/(.*?)\/?$/i.exec(endpoint);
  const host = m ? m[2] : endpoint;
  const scheme = m ? m[1] : /^(localhost|127\.)/.test(host) ? 'http' : 'https';
  return /^\d+\.\d+\.\d+\.\d+(:\d+)?$/.test(host) ? `${scheme}://${host}/${bucket}/${key}` : `${scheme}://${bucket}.${host}/${key}`;
}

let uploads = 0;
async function upload(session, userId, folder, name, bytes, contentType) {
  session.credentials ??= await session.call('/auth/sts');
  const cred = session.credentials;
  const key = `users/${userId}/${folder}/demo-${String(++uploads).padStart(3, '0')}-${name}`;
  const url = objectUrl(cred, key);
  const date = new Date().toUTCString();
  const toSign = `PUT\n\n${contentType}\n${date}\nx-oss-date:${date}\nx-oss-security-token:${cred.sts_token}\n/${cred.bucket}/${key}`;
  const signature = createHmac('sha1', cred.access_key_secret).update(toSign).digest('base64');
  // Node does not resolve *.localhost as browsers do, so the local store is written in path style
  // (same object, same signature); pages read it at its virtual-host address.
  const target = new URL(url);
  const direct = target.hostname.endsWith('.localhost') ? `${target.protocol}//127.0.0.1:${target.port}/${cred.bucket}${target.pathname}` : url;
  const res = await fetch(direct, {
    method: 'PUT', body: bytes,
    headers: {
      'Content-Type': contentType, 'x-oss-date': date, 'x-oss-security-token': cred.sts_token,
      Authorization: `OSS ${cred.access_key_id}:${signature}`,
    },
  });
  if (!res.ok) throw new Error(`upload of ${key} answered ${res.status} ${await res.text()}`);
  return url;
}

// ---------------------------------------------------------------- the demo

const local = (t) => {
  const d = new Date(t);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:00`;
};

const now = Date.now();
const EXHIBITIONS = [
  {
    title: '山水清音 · 当代水墨展', subtitle: '十二位艺术家的山水新境', classification: 1, fine_work: true,
    start: now - 12 * DAY, end: now + 40 * DAY, opening: true, room: 'hall', style: 1, paint: 'shanshui', works: 9,
    names: ['春山晓雾', '松壑鸣泉', '云起时', '远岫', '溪山行旅新篇', '雨后', '秋岭', '寒江独钓', '万壑松风'],
  },
  {
    title: '光与色 · 抽象绘画联展', subtitle: '色域、几何与节奏', classification: 2, master: true,
    start: now - 5 * DAY, end: now + 25 * DAY, opening: false, room: 'studio', style: 1, paint: ['field', 'grid', 'waves'], works: 7,
    names: ['暮色之域', '红黄蓝构成', '回响', '深蓝之上', '构成第七号', '涟漪', '温度'],
  },
  {
    title: '古韵 · 书画名家特展', subtitle: '笔墨之间的千年雅意', classification: 1, master: true, fine_work: true,
    start: now - 20 * DAY, end: now + 10 * DAY, opening: true, room: 'studio', style: 2, paint: ['shanshui', 'bloom'], works: 6,
    names: ['墨梅图', '山居图', '牡丹', '江帆楼阁', '兰亭意', '秋菊'],
  },
  {
    title: '海与城 · 摄影展', subtitle: '海岸线上的光', classification: 4,
    start: now - 60 * DAY, end: now - 8 * DAY, opening: false, room: 'hall', style: 1, paint: 'sea', works: 5,
    names: ['黄昏渡口', '潮汐', '灯塔', '远航', '归港'],
  },
  {
    title: '未来花园 · 数字艺术展', subtitle: '算法生长出的花', classification: 5, fine_work: true,
    start: now + 6 * DAY, end: now + 60 * DAY, opening: true, room: 'hall', style: 1, paint: ['bloom', 'waves'], works: 6,
    names: ['第一朵', '夜放', '共振', '花序', '蔓延', '晨光'],
  },
];

const INTRO = [
  '作品以层层晕染的笔触构成画面，远近之间留出大量空白，让观者的目光在其中游走。',
  '艺术家在创作中反复推敲色彩之间的关系，力求在安静的画面中保留一丝张力。',
  '画面的节奏来自重复与变化：相似的形状在不同的位置上获得了新的意义。',
];

async function main() {
  const db = await mysql.createConnection({
    host: env.VENUE_MYSQL_HOST, port: Number(env.VENUE_MYSQL_PORT), user: env.VENUE_MYSQL_USER,
    password: env.VENUE_MYSQL_PASSWORD, database: env.VENUE_MYSQL_DATABASE, charset: 'utf8mb4',
  });
  try {
    const [[{ n }]] = await db.execute('SELECT COUNT(*) AS n FROM exhibitions');
    if (Number(n) > 0) {
      say('the database already holds exhibitions; nothing seeded');
      return;
    }
    const admin = new Session(adminEmail);
    await admin.signIn();
    // Whole records come with their member names as keys (Email, ID, Title).
    const users = await admin.call('/manage/get_users');
    if (!users.some((u) => u.Email === PUBLISHER)) {
      await admin.call('/manage_users/add', { email: PUBLISHER, role: '1', display_name: '示例策展人' });
    }
    const publisherId = (await admin.call('/manage/get_users')).find((u) => u.Email === PUBLISHER)?.ID;
    if (!publisherId) throw new Error('the demo publisher was not created');
    const curator = new Session(PUBLISHER);
    await curator.signIn();

    let seed = 1;
    for (const spec of EXHIBITIONS) {
      const styles = [spec.paint].flat();
      const cover = await upload(curator, publisherId, 'covers', 'cover.png', paint(styles[0], 720, 960, seed++), 'image/png');
      await curator.call('/manage_exhibitions/create', {
        title: spec.title, subtitle: spec.subtitle, start_time: local(spec.start), end_time: local(spec.end), cover,
        fine_work: !!spec.fine_work, master: !!spec.master, classification: spec.classification, style: spec.style,
      });
      const id = (await curator.call('/manage/get_exhibitions')).find((e) => e.Title === spec.title)?.ID;
      if (spec.opening) await curator.call('/manage_exhibitions/use_opening_ceremony', { id });
      await curator.call(spec.room === 'hall' ? '/manage_exhibitions/use_exhibition_hall' : '/manage_exhibitions/use_studio', { id, style: spec.style });
      const roomIndex = spec.room === 'hall' ? 2 : 3;

      for (let i = 0; i < spec.works; i++) {
        const style = styles[i % styles.length];
        const [w, h] = i % 3 === 1 ? [600, 800] : [800, 600];
        const url = await upload(curator, publisherId, 'works', `work-${i + 1}.png`, paint(style, w, h, seed++), 'image/png');
        const detail = await upload(curator, publisherId, 'details', `detail-${i + 1}.png`, paint(style, 480, 480, seed++), 'image/png');
        const audio = i % 3 === 0 ? await upload(curator, publisherId, 'audio', `guide-${i + 1}.wav`, chime(seed++), 'audio/wav') : '';
        const aspect = w / h;
        await curator.call('/manage_exhibits/update', {
          exhibition_id: id, room_index: roomIndex, number: i + 1, url,
          width: aspect >= 1 ? 1.6 : 1.2, height: aspect >= 1 ? 1.2 : 1.6, offset_x: 0, offset_y: 0, stay_time: 6,
          title: spec.names[i] || `作品 ${i + 1}`, audio,
          introduction: `《${spec.names[i]}》${INTRO[i % INTRO.length]}`,
          author_introduction: '艺术家长期生活和工作在江南，作品曾在多地展出。',
          details: JSON.stringify([{ media: detail, detail: `《${spec.names[i]}》局部` }]),
        });
      }
      if (spec.opening) {
        const welcome = await upload(curator, publisherId, 'works', 'welcome.png', paint(styles[0], 600, 800, seed++), 'image/png');
        await curator.call('/manage_exhibits/update', {
          exhibition_id: id, room_index: 1, number: 1, url: welcome, width: 1.2, height: 1.6, stay_time: 5,
          title: '开幕作品', introduction: `欢迎来到「${spec.title}」。`, details: '[]',
        });
      }
      await curator.call('/manage_exhibitions/publish', { id });

      if (spec.start < now) {
        // Today's visits through the route a scene page uses; earlier days straight into the table.
        const visits = 3 + (id % 4);
        for (let v = 0; v < visits; v++) await fetch(`${origin}/exhibition/detail?id=${id}&number=${roomIndex}`);
        for (let d = 1; d <= 14; d++) {
          const day = new Date(now - d * DAY);
          if (day.getTime() < spec.start || day.getTime() > spec.end) continue;
          await db.execute('INSERT INTO visit_statistics (exhibition_id, `count`, created_at, updated_at) VALUES (?, ?, ?, ?)',
            [id, 5 + ((id * 7 + d * 13) % 40), day, day]);
        }
        const [rows] = await db.execute('SELECT id FROM exhibits WHERE exhibition_id = ? AND room_index = ? AND deleted_at IS NULL ORDER BY number', [id, roomIndex]);
        const bidders = [['王女士', '13800000001'], ['陈先生', '13900000002'], ['林女士', '13700000003']];
        for (const [k, row] of rows.slice(0, 3).entries()) {
          const [name, phone] = bidders[k % bidders.length];
          await fetch(`${origin}/exhibit/offer`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ id: row.id, username: name, phone, bid: 8000 + k * 3500 }) });
          for (let r = 0; r < 2 + k; r++) await fetch(`${origin}/exhibit/like?id=${row.id}`);
        }
      }
      say(`${spec.title}: ${spec.works} works`);
    }
    say(`seeded ${EXHIBITIONS.length} exhibitions for ${PUBLISHER}`);
  } finally {
    await db.end();
  }
}

main().catch((err) => {
  console.error(`demo: ${err.message}`);
  process.exit(1);
});
