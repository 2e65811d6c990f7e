// ESLint's settings for every script of the repository: the pages' sources, the bundler, the
// browser tests and the Node scripts of scripts/ and bench/. Only the recommended rules, which
// find mistakes (unused or undefined names, unreachable code); layout is left as it is written.
// The packages live in web/node_modules (web/package.json), not beside this file.
import { createRequire } from "node:module";

const require = createRequire(new URL("./web/package.json", import.meta.url));
const js = require("@eslint/js");
const globals = require("globals");

export default [
  {
    ignores: ["web/node_modules/", "view/", "resources/", "build*/", ".state/", "tests/browser/out/"],
  },
  js.configs.recommended,
  { files: ["**/*.js", "**/*.mjs"], languageOptions: { ecmaVersion: "latest", sourceType: "module" } },
  // The pages run in the browser.
  { files: ["web/src/**"], languageOptions: { globals: globals.browser } },
  // Node scripts.
  { files: ["eslint.config.mjs", "web/build.mjs", "scripts/**"], languageOptions: { globals: globals.node } },
  // Node scripts that also hand functions to the page they drive (page.evaluate and the like),
  // which run in the browser.
  { files: ["tests/browser/**", "bench/**"], languageOptions: { globals: { ...globals.node, ...globals.browser } } },
];
