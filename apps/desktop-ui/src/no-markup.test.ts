import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, test } from 'vitest';

// Text from devices and the network is drawn as text only: no source of the
// page or its kit may hand markup to the browser. The names are spelt in
// parts so that this file does not find itself.
const FORBIDDEN = ['inner' + 'HTML', 'dangerously' + 'SetInnerHTML', 'insertAdjacent' + 'HTML', 'document' + '.write', 'outer' + 'HTML'];

const repo = fileURLToPath(new URL('../../../', import.meta.url));
const ROOTS = ['apps/desktop-ui/src', 'apps/desktop-ui/e2e', 'apps/desktop-ui/index.html', 'packages/ui/src', 'packages/ui/build'];

function sources(path: string): string[] {
  const full = join(repo, path);
  if (statSync(full).isFile()) return [full];
  return readdirSync(full).flatMap((entry) => sources(join(path, entry)));
}

test('no source inserts markup', () => {
  const files = ROOTS.flatMap(sources).filter((f) => /\.(tsx?|html|css)$/.test(f));
  expect(files.length).toBeGreaterThan(10);
  const found = files.flatMap((file) => {
    const text = readFileSync(file, 'utf8');
    return FORBIDDEN.filter((name) => text.includes(name)).map((name) => `${relative(repo, file)}: ${name}`);
  });
  expect(found).toEqual([]);
});
