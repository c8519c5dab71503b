// Writes the compressed copies the daemon serves in place of the build's
// text files: "<file>.br" (Brotli, best quality) and "<file>.gz" (gzip,
// best level) beside each, when they are smaller. A copy is written under a
// temporary name and renamed, so an interrupted build leaves none half
// written. Copies left from an earlier build are removed first.
//
//   node scripts/compress.mjs <dist>
import { readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const dist = process.argv[2] ?? 'dist';
const text = /\.(html|js|mjs|css|svg|json|webmanifest|txt|map)$/;

function* files(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* files(path);
    else if (entry.isFile()) yield path;
  }
}

const all = [];
for (const f of files(dist)) {
  if (/\.(br|gz)$/.test(f)) rmSync(f);
  else all.push(f);
}

let count = 0;
for (const f of all) {
  if (!text.test(f)) continue;
  const data = readFileSync(f);
  const copies = {
    '.br': brotliCompressSync(data, {
      params: {
        [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
      },
    }),
    '.gz': gzipSync(data, { level: 9 }),
  };
  for (const [suffix, bytes] of Object.entries(copies)) {
    // A copy that saves little costs a decompression for nothing.
    if (bytes.length >= data.length * 0.9) continue;
    const tmp = `${f}${suffix}.tmp`;
    writeFileSync(tmp, bytes);
    renameSync(tmp, `${f}${suffix}`);
    count++;
  }
}
console.log(`compress: ${count} compressed copies of ${all.length} files in ${dist}`);
