// Test pictures: diagonal bands in a hue of their own, easy to tell apart on a wall.
import { png } from '../../../scripts/demo/png.mjs';

export { png };

/** A recognisable test painting: diagonal bands in a hue of its own. */
export function painting(width, height, hue) {
  const rgb = (h, s, l) => {
    const k = (n) => (n + h / 30) % 12;
    const a = s * Math.min(l, 1 - l);
    const f = (n) => l - a * Math.max(-1, Math.min(k(n) - 3, 9 - k(n), 1));
    return [Math.round(f(0) * 255), Math.round(f(8) * 255), Math.round(f(4) * 255)];
  };
  return png(width, height, (x, y) => {
    const band = Math.floor((x + y) / 16) % 4;
    return rgb((hue + band * 25) % 360, 0.6, 0.35 + band * 0.1);
  });
}
