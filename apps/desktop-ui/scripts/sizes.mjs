// Prints the built page's files with their sizes as served and after gzip,
// and the totals for the script and the font.
//   node scripts/sizes.mjs [dist folder]
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { gzipSync } from 'node:zlib';

const dist = process.argv[2] ?? new URL('../dist', import.meta.url).pathname;

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
const totals = { script: [0, 0], font: [0, 0] };
const rows = files(dist)
  .sort()
  .map((path) => {
    const body = readFileSync(path);
    const gz = gzipSync(body, { level: 9 }).length;
    const kind = path.endsWith('.js') ? 'script' : path.endsWith('.woff2') ? 'font' : null;
    if (kind) {
      totals[kind][0] += body.length;
      totals[kind][1] += gz;
    }
    return `${relative(dist, path).padEnd(28)} ${kb(body.length).padStart(10)} ${kb(gz).padStart(10)} gzip`;
  });
console.log(`page files in ${dist}:`);
for (const row of rows) console.log(`  ${row}`);
for (const [kind, [raw, gz]] of Object.entries(totals)) console.log(`${kind}: ${kb(raw)}, ${kb(gz)} after gzip`);
