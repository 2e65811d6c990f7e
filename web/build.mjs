// Bundles the pages' scripts and styles into the served tree.
//
// Every `*.page.js` under src/ becomes view/js/dist/<name>.js, every `*.worker.js` (module workers)
// view/js/dist/<name>-worker.js (ES modules with shared chunks:
// chunks/<name>-<hash>.js, cached for good) and every `*.page.css` becomes
// view/css/dist/<name>.css (fonts it references land beside it). The scene kit with three.js is
// only ever imported on demand (src/shared/scene/scene-kit.js), so it is one hashed chunk of its
// own, a single request once a page asks for it.
// Output folders are rebuilt from scratch each time, so no stale chunk is ever served. Every script, style sheet
// and source map also gets a Brotli and a gzip copy beside it (x.js.br, x.js.gz), written after
// it and so never older: the file server sends the best copy a browser accepts.
import * as esbuild from 'esbuild';
import { readdirSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { brotliCompressSync, gzipSync, constants as zlib } from 'node:zlib';
import { join, relative, basename, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..');
const jsOut = join(root, 'view/js/dist');
const cssOut = join(root, 'view/css/dist');

function entries(suffix, tail = '') {
  const found = [];
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith(suffix)) found.push({ in: p, out: basename(e.name, suffix) + tail });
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
  // The Chinese texts as they are (three bytes a character) rather than as \uXXXX escapes (six):
  // the file server declares every script and style sheet UTF-8.
  charset: 'utf8',
  define: { 'process.env.NODE_ENV': production ? '"production"' : '"development"' },
};

rmSync(jsOut, { recursive: true, force: true });
rmSync(cssOut, { recursive: true, force: true });
mkdirSync(jsOut, { recursive: true });
mkdirSync(cssOut, { recursive: true });

const [js, css] = await Promise.all([
  esbuild.build({
    ...common,
    // Module workers (`*.worker.js` -> view/js/dist/<name>-worker.js) share the pages' chunks.
    entryPoints: [...entries('.page.js'), ...entries('.worker.js', '-worker')],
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

// Compressed once here, at the highest levels, so that serving costs nothing per request. A copy
// that would not be smaller is not written, and the file goes out as it is.
const compressible = /\.(js|css|map|svg|txt)$/;
function compress(path) {
  const raw = readFileSync(path);
  const out = { br: null, gzip: null };
  const br = brotliCompressSync(raw, {
    params: {
      [zlib.BROTLI_PARAM_QUALITY]: zlib.BROTLI_MAX_QUALITY,
      [zlib.BROTLI_PARAM_SIZE_HINT]: raw.length,
      [zlib.BROTLI_PARAM_MODE]: zlib.BROTLI_MODE_TEXT,
    },
  });
  if (br.length < raw.length) writeFileSync(path + '.br', br), (out.br = br.length);
  const gz = gzipSync(raw, { level: zlib.Z_BEST_COMPRESSION });
  if (gz.length < raw.length) writeFileSync(path + '.gz', gz), (out.gzip = gz.length);
  return out;
}

// Sizes of what each page loads (raw, and as sent to a browser that takes Brotli or gzip),
// for the benchmark and for a glance after a build.
const sizes = {};
for (const meta of [js.metafile, css.metafile]) {
  for (const [file, info] of Object.entries(meta.outputs)) {
    const path = join(process.cwd(), file);
    const packed = compressible.test(file) ? compress(path) : { br: null, gzip: null };
    if (!file.endsWith('.map') && !file.endsWith('.LEGAL.txt')) {
      sizes[relative(root, path)] = { bytes: info.bytes, br: packed.br, gzip: packed.gzip };
    }
  }
}
writeFileSync(join(jsOut, 'sizes.json'), JSON.stringify(sizes, null, 2) + '\n');

// What a scene page loads before its room can be drawn, named in its <head> (the page handler
// reads this file and writes a preload link per line), so that every download starts while the
// HTML is parsed: the scene kit's chunk (three.js) and the dictionary's, which the worker that
// draws imports (it would ask for them only once the page's first script had started it), then
// the chunks that they and the page's own script import (each found only once its importer had
// arrived). The kit comes first.
const outputs = js.metafile.outputs;
const address = (file) => '/' + relative(root, join(process.cwd(), file)).split('\\').join('/');
const output = (entry) => {
  const found = Object.keys(outputs).filter((file) => outputs[file].entryPoint?.endsWith(entry));
  if (found.length !== 1) throw new Error(`${entry}: ${found.length} outputs`);
  return found[0];
};
const preloads = [];
const add = (file) => {
  if (preloads.includes(file)) return;
  preloads.push(file);
  for (const i of outputs[file].imports) if (i.kind === 'import-statement' && !i.external) add(i.path);
};
add(output('src/shared/scene/scene-kit.js'));
for (const i of outputs[output('src/visitor/scene.worker.js')].imports) if (i.kind === 'dynamic-import') add(i.path);
for (const i of outputs[output('src/visitor/scene.page.js')].imports) if (i.kind === 'import-statement') add(i.path);
writeFileSync(join(jsOut, 'scene-preload.txt'), preloads.map(address).join('\n') + '\n');
