// Procedural paintings for the demo exhibitions, made on this machine: ink landscapes, colour
// fields, geometric compositions, blossoms, seascapes and wave studies. Each is a pure function
// of its seed, so a demo looks the same on every machine.
import { png } from './png.mjs';

function rng(seed) {
  let s = (seed * 2654435761) >>> 0 || 1;
  return () => {
    s ^= s << 13; s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5; s >>>= 0;
    return s / 4294967296;
  };
}

// Smooth 1-D value noise from a table of random heights.
function noise1(rand, n = 64) {
  const t = Array.from({ length: n + 1 }, rand);
  return (x) => {
    const f = ((x % 1) + 1) % 1 * n;
    const i = Math.floor(f);
    const u = f - i;
    const w = u * u * (3 - 2 * u);
    return t[i] * (1 - w) + t[i + 1] * w;
  };
}

const mix = (a, b, t) => a + (b - a) * t;
const mixRgb = (a, b, t) => [mix(a[0], b[0], t), mix(a[1], b[1], t), mix(a[2], b[2], t)];
const clamp = (v) => Math.max(0, Math.min(255, Math.round(v)));
function hsl(h, s, l) {
  const k = (n) => (n + h / 30) % 12;
  const a = s * Math.min(l, 1 - l);
  const f = (n) => l - a * Math.max(-1, Math.min(k(n) - 3, 9 - k(n), 1));
  return [f(0) * 255, f(8) * 255, f(4) * 255];
}

function canvas(w, h, fill) {
  const px = new Float32Array(w * h * 3);
  for (let i = 0; i < w * h; i++) px.set(fill, i * 3);
  return {
    w, h, px,
    get: (x, y) => px.subarray((y * w + x) * 3, (y * w + x) * 3 + 3),
    blend(x, y, c, a) {
      if (x < 0 || y < 0 || x >= w || y >= h || a <= 0) return;
      const i = (y * w + x) * 3;
      px[i] = mix(px[i], c[0], a); px[i + 1] = mix(px[i + 1], c[1], a); px[i + 2] = mix(px[i + 2], c[2], a);
    },
    encode(grain, rand) {
      return png(w, h, (x, y) => {
        const i = (y * w + x) * 3;
        const g = grain ? (rand() - 0.5) * grain : 0;
        return [clamp(px[i] + g), clamp(px[i + 1] + g), clamp(px[i + 2] + g)];
      });
    },
  };
}

const STYLES = {
  // Layers of mountains fading into mist, on rice paper, with a red seal.
  shanshui(w, h, rand) {
    const paper = [236, 228, 210];
    const c = canvas(w, h, paper);
    const layers = 5;
    for (let l = 0; l < layers; l++) {
      const n = noise1(rand, 24);
      const n2 = noise1(rand, 96);
      const base = h * (0.35 + l * 0.12);
      const amp = h * (0.28 - l * 0.03);
      const ink = mix(170, 30, l / (layers - 1));
      for (let x = 0; x < w; x++) {
        const top = base - amp * n(x / w) - amp * 0.25 * n2(x / w);
        for (let y = Math.max(0, Math.floor(top)); y < h; y++) {
          const depth = (y - top) / (h * 0.25);
          const a = Math.min(1, 0.25 + depth) * (0.55 + l * 0.1) * (1 - Math.min(1, Math.max(0, (y - base) / (h * 0.35))) * 0.6);
          c.blend(x, y, [ink, ink + 4, ink + 2], a * 0.5);
        }
      }
      // mist between ridges
      const m0 = base - amp * 0.2; const m1 = base + h * 0.08; const mid = (m0 + m1) / 2;
      for (let y = Math.max(0, Math.floor(m0)); y < Math.min(h, m1); y++) {
        const a = 0.3 * (1 - Math.abs(y - mid) / ((m1 - m0) / 2));
        for (let x = 0; x < w; x++) c.blend(x, y, paper, a);
      }
    }
    const s = Math.round(w * 0.06);
    const sx = Math.round(w * 0.84);
    const sy = Math.round(h * 0.1);
    for (let y = sy; y < sy + s; y++) for (let x = sx; x < sx + s; x++) {
      const edge = x - sx < 3 || y - sy < 3 || sx + s - x < 4 || sy + s - y < 4 || Math.abs(x - sx - s / 2) < 2;
      c.blend(x, y, [178, 34, 34], edge ? 0.95 : 0.1);
    }
    return c;
  },
  // Two or three soft-edged colour fields floating on a ground.
  field(w, h, rand) {
    const hue = rand() * 360;
    const c = canvas(w, h, hsl(hue, 0.45, 0.28));
    const bands = 2 + Math.floor(rand() * 2);
    const colours = Array.from({ length: bands }, (_, i) => hsl((hue + 20 + i * 35 + rand() * 40) % 360, 0.6, 0.4 + rand() * 0.2));
    const n = noise1(rand, 128);
    for (let b = 0; b < bands; b++) {
      const y0 = h * (0.08 + (b * 0.84) / bands);
      const y1 = h * (0.08 + ((b + 1) * 0.84) / bands) - h * 0.04;
      for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
        const wob = n((x + y * 3.1) / (w * 2)) * 10;
        const dx = Math.min(x - w * 0.08, w * 0.92 - x) - wob;
        const dy = Math.min(y - y0, y1 - y) - wob;
        const a = Math.max(0, Math.min(1, Math.min(dx, dy) / 14));
        if (a > 0) c.blend(x, y, colours[b], a * 0.92);
      }
    }
    return c;
  },
  // Rectangles cut by black lines, a few in primary colours.
  grid(w, h, rand) {
    const c = canvas(w, h, [240, 236, 226]);
    const palette = [[200, 40, 35], [30, 60, 150], [235, 190, 40], [240, 236, 226], [240, 236, 226], [20, 20, 20]];
    const split = (x0, y0, x1, y1, depth) => {
      if (depth > 4 || (x1 - x0) * (y1 - y0) < w * h * 0.02 || (depth > 1 && rand() < 0.25)) {
        const col = palette[Math.floor(rand() * palette.length)];
        for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) c.blend(x, y, col, 1);
        return;
      }
      const line = Math.max(4, Math.round(w * 0.012));
      if (x1 - x0 > y1 - y0) {
        const m = Math.round(mix(x0, x1, 0.3 + rand() * 0.4));
        split(x0, y0, m, y1, depth + 1); split(m + line, y0, x1, y1, depth + 1);
        for (let y = y0; y < y1; y++) for (let x = m; x < m + line; x++) c.blend(x, y, [15, 15, 15], 1);
      } else {
        const m = Math.round(mix(y0, y1, 0.3 + rand() * 0.4));
        split(x0, y0, x1, m, depth + 1); split(x0, m + line, x1, y1, depth + 1);
        for (let y = m; y < m + line; y++) for (let x = x0; x < x1; x++) c.blend(x, y, [15, 15, 15], 1);
      }
    };
    split(0, 0, w, h, 0);
    return c;
  },
  // A blossom: petals around a centre, on a dark ground.
  bloom(w, h, rand) {
    const hue = 300 + rand() * 80;
    const c = canvas(w, h, hsl(hue + 180, 0.25, 0.12));
    const petals = 5 + Math.floor(rand() * 4);
    const cx = w / 2; const cy = h / 2; const r = Math.min(w, h) * 0.38;
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      const dx = x - cx; const dy = y - cy;
      const d = Math.hypot(dx, dy); const a = Math.atan2(dy, dx);
      const shape = r * (0.55 + 0.45 * Math.abs(Math.cos((a * petals) / 2)));
      if (d < shape) {
        const t = d / shape;
        c.blend(x, y, mixRgb(hsl(hue % 360, 0.7, 0.85), hsl((hue + 20) % 360, 0.75, 0.45), t), 0.95);
      }
      if (d < r * 0.14) c.blend(x, y, [250, 210, 80], 1 - d / (r * 0.14) * 0.5);
      const glow = Math.exp(-((d - r) ** 2) / (2 * (r * 0.3) ** 2)) * 0.12;
      c.blend(x, y, hsl(hue % 360, 0.6, 0.6), glow);
    }
    return c;
  },
  // A sea at dusk: graded sky, sun, glittering water.
  sea(w, h, rand) {
    const c = canvas(w, h, [0, 0, 0]);
    const hz = h * (0.5 + rand() * 0.12);
    const sky0 = hsl(210 + rand() * 30, 0.5, 0.25); const sky1 = hsl(20 + rand() * 20, 0.8, 0.65);
    const sx = w * (0.3 + rand() * 0.4); const sr = h * 0.07;
    const n = noise1(rand, 256);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      if (y < hz) {
        c.blend(x, y, mixRgb(sky0, sky1, (y / hz) ** 1.6), 1);
        const d = Math.hypot(x - sx, y - (hz - sr * 1.2));
        if (d < sr) c.blend(x, y, [255, 236, 190], 1);
        else c.blend(x, y, [255, 200, 140], Math.max(0, 0.35 - (d - sr) / (h * 0.5)));
      } else {
        const t = (y - hz) / (h - hz);
        c.blend(x, y, mixRgb(mixRgb(sky1, sky0, 0.5), [10, 25, 45], t), 1);
        const glitter = Math.abs(x - sx) < (w * 0.05 + t * w * 0.2) && n((x * 7 + y * 13) / w) > 0.62 ? 0.7 * (1 - t) : 0;
        c.blend(x, y, [255, 225, 170], glitter);
      }
    }
    return c;
  },
  // Interfering waves in two colours.
  waves(w, h, rand) {
    const h0 = rand() * 360;
    const c = canvas(w, h, [0, 0, 0]);
    const f1 = 6 + rand() * 8; const f2 = 5 + rand() * 9; const ph = rand() * 6;
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      const u = x / w; const v = y / h;
      const s = Math.sin(u * f1 + Math.sin(v * f2 + ph) * 2) * Math.cos(v * f1 * 0.7 - u * 3);
      c.blend(x, y, hsl((h0 + s * 40 + 360) % 360, 0.65, 0.35 + s * 0.2), 1);
    }
    return c;
  },
};

export const PAINTING_STYLES = Object.keys(STYLES);

/** A PNG of the given style, size and seed. */
export function paint(style, width, height, seed) {
  const rand = rng(seed);
  return STYLES[style](width, height, rand).encode(style === 'shanshui' ? 10 : 6, rand);
}

/** A short, quiet WAV: a pentatonic arpeggio that fades, for an audio guide's place-holder. */
export function chime(seed, seconds = 6) {
  const rand = rng(seed);
  const rate = 22050;
  const n = rate * seconds;
  const data = Buffer.alloc(44 + n * 2);
  const scale = [0, 2, 4, 7, 9, 12, 14];
  const base = 220 * 2 ** (Math.floor(rand() * 5) / 12);
  const notes = Array.from({ length: seconds * 2 }, (_, i) => ({ at: i * 0.5, f: base * 2 ** (scale[Math.floor(rand() * scale.length)] / 12) }));
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    let v = 0;
    for (const note of notes) {
      const d = t - note.at;
      if (d >= 0 && d < 2.5) v += Math.sin(2 * Math.PI * note.f * d) * Math.exp(-d * 2.2) * 0.22;
    }
    data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, v)) * 32000 * Math.min(1, (n - i) / rate)), 44 + i * 2);
  }
  data.write('RIFF', 0); data.writeUInt32LE(36 + n * 2, 4); data.write('WAVE', 8);
  data.write('fmt ', 12); data.writeUInt32LE(16, 16); data.writeUInt16LE(1, 20); data.writeUInt16LE(1, 22);
  data.writeUInt32LE(rate, 24); data.writeUInt32LE(rate * 2, 28); data.writeUInt16LE(2, 32); data.writeUInt16LE(16, 34);
  data.write('data', 36); data.writeUInt32LE(n * 2, 40);
  return data;
}
