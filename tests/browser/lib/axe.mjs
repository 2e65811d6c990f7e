// axe-core (npm, web/node_modules) run inside a page: serious and critical violations fail.
// The pages' policy refuses inline scripts, so axe is not added as a <script>: its source is
// evaluated through the DevTools protocol, which the policy does not govern.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT } from './venue.mjs';

const SOURCE = readFileSync(join(ROOT, 'web/node_modules/axe-core/axe.min.js'), 'utf8');
const FAILING = new Set(['serious', 'critical']);

/**
 * Runs axe on the page (or one frame) and answers the serious and critical violations, each as
 * "rule (impact): targets". options.exclude: selectors left out (e.g. a WebGL canvas).
 */
export async function axeViolations(target, { exclude = [] } = {}) {
  if (!(await target.evaluate(() => !!window.axe))) await target.evaluate(SOURCE);
  const result = await target.evaluate(async (ex) => window.axe.run(
    { include: [document], exclude: ex.map((s) => [s]) },
    {
      resultTypes: ['violations'],
      iframes: false,
      // Off by default as experimental; the name of a control must contain the text it shows.
      rules: { 'label-content-name-mismatch': { enabled: true } },
    },
  ), exclude);
  return result.violations
    .filter((v) => FAILING.has(v.impact))
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).slice(0, 6).join(', ')} — ${v.help}`);
}

/** Throws when axe finds serious or critical violations; `where` names the view in the message. */
export async function assertAccessible(target, where, options) {
  const found = await axeViolations(target, options);
  if (found.length) throw new Error(`axe on ${where}:\n${found.join('\n')}`);
}
