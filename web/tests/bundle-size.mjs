// The main bundle (what index.html loads before the first screen) stays within 300 KB
// gzipped; translations load as chunks of their own.
import { readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';

const dist = resolve(process.argv[2] ?? 'dist-desktop');
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const entries = [...html.matchAll(/<(?:script|link)[^>]+(?:src|href)="(\/assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
let total = 0;
for (const e of entries) total += gzipSync(readFileSync(join(dist, e))).length;
const limit = 300 * 1024;
const bundles = readdirSync(join(dist, 'assets')).filter((f) => /^(app|general)-.*\.js$/.test(f));
console.log(`main bundle: ${(total / 1024).toFixed(1)} KB gzip in ${entries.length} files (limit 300 KB); ${bundles.length} translation chunks`);
if (total > limit) {
  console.error('the main bundle is too large');
  process.exit(1);
}
if (bundles.length < 2) {
  console.error('translations are not split into their own chunks');
  process.exit(1);
}
