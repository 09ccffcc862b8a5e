// The page's modules are loaded by the web view only: a name one of them imports that its module
// does not export stops the whole page from starting (the window stays blank), and no unit test
// that loads a single module finds it. Every relative import of every page module is read here
// against the exports of the module it names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = join(dirname(fileURLToPath(import.meta.url)), '../../frontend');

function exportsOf(source) {
  const names = new Set();
  for (const m of source.matchAll(/^export\s+(?:async\s+)?(?:function\*?|const|let|class)\s+([A-Za-z_$][\w$]*)/gm)) names.add(m[1]);
  for (const m of source.matchAll(/^export\s*\{([^}]*)\}/gm)) {
    for (const part of m[1].split(',')) if (part.trim()) names.add(part.trim().split(/\s+as\s+/).pop());
  }
  return names;
}

test('every name a page module imports from another is exported there', () => {
  const files = readdirSync(dir).filter((f) => f.endsWith('.js'));
  const sources = new Map(files.map((f) => [f, readFileSync(join(dir, f), 'utf8')]));
  let checked = 0;
  for (const [file, source] of sources) {
    for (const m of source.matchAll(/^import\s*\{([^}]*)\}\s*from\s*'\.\/([^']+)'/gm)) {
      const from = m[2];
      assert.ok(sources.has(from), `${file} imports from ${from}, which is not there`);
      const have = exportsOf(sources.get(from));
      for (const part of m[1].split(',')) {
        const name = part.trim().split(/\s+as\s+/)[0];
        if (!name) continue;
        assert.ok(have.has(name), `${file} imports ${name} from ${from}, which does not export it`);
        checked++;
      }
    }
  }
  assert.ok(checked > 0, 'the imports were read');
});
