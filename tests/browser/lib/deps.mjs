// The browser tests' npm packages live with the pages' packages in web/node_modules.
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../../web/package.json', import.meta.url));
export const { chromium } = require('playwright-core');
export const mysql = require('mysql2/promise');
