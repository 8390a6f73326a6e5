// Prints the size of every file of the built interface, raw and as the shell
// embeds it (Brotli at its highest quality), and the totals.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const root = new URL('../dist/', import.meta.url).pathname;

function* files(dir) {
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else yield path;
  }
}

let raw = 0;
let brotli = 0;
for (const path of files(root)) {
  const bytes = readFileSync(path);
  const packed = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  }).length;
  raw += bytes.length;
  brotli += packed;
  console.log(`${relative(root, path).padEnd(20)} ${String(bytes.length).padStart(8)} B raw ${String(packed).padStart(8)} B brotli`);
}
console.log(`${'total'.padEnd(20)} ${String(raw).padStart(8)} B raw ${String(brotli).padStart(8)} B brotli`);
