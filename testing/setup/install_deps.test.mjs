// scripts/install-deps.sh in a copy of its folder tree: the npm packages are installed when a
// folder has none or its lock file changed, and a run with nothing changed calls npm not at all
// (a start of scripts/run.sh goes straight to the build's own up-to-date check).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const source = process.env.ORV_SOURCE_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// Stand-ins: npm records its calls and writes the hidden lock file as a real install does;
// dpkg-query reports every package installed and locale lists the comma-decimal locale.
function tree(t) {
  const root = mkdtempSync(path.join(os.tmpdir(), 'orv-setup-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  mkdirSync(path.join(root, 'scripts'));
  copyFileSync(path.join(source, 'scripts', 'install-deps.sh'), path.join(root, 'scripts', 'install-deps.sh'));
  copyFileSync(path.join(source, 'scripts', 'npm-packages.sh'), path.join(root, 'scripts', 'npm-packages.sh'));
  for (const dir of ['app/ui', 'testing']) {
    mkdirSync(path.join(root, dir), { recursive: true });
    writeFileSync(path.join(root, dir, 'package.json'), '{"name":"x","version":"1.0.0"}\n');
    writeFileSync(path.join(root, dir, 'package-lock.json'), '{"lockfileVersion":3}\n');
  }
  const bin = path.join(root, 'bin');
  mkdirSync(bin);
  const log = path.join(root, 'npm.log');
  const tool = (name, body) => writeFileSync(path.join(bin, name), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  tool('npm', `echo "\${PWD#'${root}/'} $1" >> '${log}'\nmkdir -p node_modules && echo '{}' > node_modules/.package-lock.json`);
  tool('dpkg-query', `echo 'install ok installed'`);
  tool('locale', `echo de_DE.utf8`);
  const run = () => {
    const r = spawnSync('bash', [path.join(root, 'scripts', 'install-deps.sh')], { env: { ...process.env, PATH: `${bin}:${process.env.PATH}` }, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    const calls = existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
    rmSync(log, { force: true });
    return calls;
  };
  return { root, run };
}

test('npm runs only for a folder without packages or with a changed lock file', (t) => {
  const { root, run } = tree(t);
  assert.deepEqual(run(), ['app/ui ci', 'testing ci']);
  // Nothing changed: no npm at all.
  assert.deepEqual(run(), []);
  // Touched but unchanged: still nothing.
  const later = new Date(Date.now() + 5000);
  utimesSync(path.join(root, 'app/ui/package-lock.json'), later, later);
  assert.deepEqual(run(), []);
  // A pulled lock change of the interface: only its folder again.
  writeFileSync(path.join(root, 'app/ui/package-lock.json'), '{"lockfileVersion":3,"packages":{}}\n');
  assert.deepEqual(run(), ['app/ui ci']);
  assert.deepEqual(run(), []);
  // Packages removed by hand: installed again.
  rmSync(path.join(root, 'testing/node_modules'), { recursive: true });
  assert.deepEqual(run(), ['testing ci']);
});
