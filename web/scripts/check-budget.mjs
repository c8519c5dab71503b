// The build's size budget: the code a browser loads before the first view
// (the entry script, the chunks it preloads and the style sheets index.html
// links) must stay under 150 KiB gzipped; the consoles and the API document
// load only when opened and are reported, not counted. Exits 1 over budget.
//
//   node scripts/check-budget.mjs <dist>
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const BUDGET = 150 * 1024;
const dist = process.argv[2] ?? 'dist';
const html = readFileSync(join(dist, 'index.html'), 'utf8');

const initial = new Set();
for (const m of html.matchAll(/<(?:script|link)\b[^>]*?(?:src|href)="\/(assets\/[^"]+\.(?:js|css))"/g)) initial.add(m[1]);
if (![...initial].some((f) => f.endsWith('.js'))) {
  console.error(`budget: index.html in ${dist} loads no script from assets/`);
  process.exit(1);
}

const gz = (file) => gzipSync(readFileSync(join(dist, file)), { level: 9 }).length;
// What the daemon sends a browser that takes Brotli: the build's copy
// (scripts/compress.mjs), else the file itself.
const served = (file) => {
  const br = join(dist, `${file}.br`);
  return (existsSync(br) ? readFileSync(br) : readFileSync(join(dist, file))).length;
};
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;

let total = 0;
let sent = 0;
for (const f of [...initial].sort()) {
  const n = gz(f);
  total += n;
  sent += served(f);
  console.log(`budget: ${f} ${kib(n)} gzipped (loaded first)`);
}
for (const f of readdirSync(join(dist, 'assets')).sort()) {
  const rel = `assets/${f}`;
  if (initial.has(rel) || !/\.(js|css)$/.test(f)) continue;
  console.log(`budget: ${rel} ${kib(gz(rel))} gzipped (loaded when opened)`);
}
console.log(`budget: main bundle ${kib(total)} gzipped of ${kib(BUDGET)} (${kib(sent)} as served with Brotli)`);
if (total > BUDGET) {
  console.error(`budget: the main bundle is ${kib(total - BUDGET)} over its budget`);
  process.exit(1);
}
