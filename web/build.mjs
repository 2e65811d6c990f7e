// Bundles the pages' scripts and styles into the served tree.
//
// Every `*.page.js` under src/ becomes view/js/dist/<name>.js (ES modules with shared chunks,
// so three.js is loaded once by whichever pages use it) and every `*.page.css` becomes
// view/css/dist/<name>.css (fonts it references land beside it). Output folders are
// rebuilt from scratch each time, so no stale chunk is ever served.
import * as esbuild from 'esbuild';
import { readdirSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { join, relative, basename, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..');
const jsOut = join(root, 'view/js/dist');
const cssOut = join(root, 'view/css/dist');

function entries(suffix) {
  const found = [];
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith(suffix)) found.push({ in: p, out: basename(e.name, suffix) });
    }
  };
  walk(join(here, 'src'));
  return found;
}

const production = process.env.VENUE_WEB_DEV !== '1';
const common = {
  bundle: true,
  minify: production,
  sourcemap: 'linked',
  legalComments: 'linked',
  logLevel: 'warning',
  target: ['chrome100', 'firefox100', 'safari15'],
  define: { 'process.env.NODE_ENV': production ? '"production"' : '"development"' },
};

rmSync(jsOut, { recursive: true, force: true });
rmSync(cssOut, { recursive: true, force: true });
mkdirSync(jsOut, { recursive: true });
mkdirSync(cssOut, { recursive: true });

const [js, css] = await Promise.all([
  esbuild.build({
    ...common,
    entryPoints: entries('.page.js'),
    outdir: jsOut,
    format: 'esm',
    splitting: true,
    chunkNames: 'chunks/[name]-[hash]',
    metafile: true,
  }),
  esbuild.build({
    ...common,
    entryPoints: entries('.page.css'),
    outdir: cssOut,
    assetNames: 'assets/[name]-[hash]',
    loader: { '.woff2': 'file', '.woff': 'file', '.ttf': 'file', '.svg': 'file', '.png': 'file' },
    metafile: true,
  }),
]);

// Sizes of what each page loads, for the benchmark and for a glance after a build.
const sizes = {};
for (const meta of [js.metafile, css.metafile]) {
  for (const [file, info] of Object.entries(meta.outputs)) {
    if (!file.endsWith('.map') && !file.endsWith('.LEGAL.txt')) sizes[relative(root, join(process.cwd(), file))] = info.bytes;
  }
}
writeFileSync(join(jsOut, 'sizes.json'), JSON.stringify(sizes, null, 2) + '\n');
