// End-to-end: the work directory's project notes reach the interface through the shell's own
// file-system plugin in the real window.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { AppSession, waitFor, makeWorkFolder } from './harness.mjs';

const projectContext = (driver) => driver.executeScript('return window.__store ? window.__store.getState().projectContext : undefined');

test('the default work folder\'s README and, after a change of folder, the other folder\'s readme reach projectContext', async (t) => {
  const readme = `# Tea shop\n${'Loose-leaf tea, sold online. '.repeat(20)}`;
  const other = 'Notes of the second project, long enough to count.';
  let second;
  const app = await AppSession.start({
    testHooks: true,
    beforeStart: (s) => {
      const work = makeWorkFolder(s);
      writeFileSync(path.join(work, 'AGENTS.md'), 'tiny');
      writeFileSync(path.join(work, 'README.md'), readme);
      second = path.join(s.env.HOME, 'projects', 'second');
      mkdirSync(second, { recursive: true });
      // Found ignoring ASCII case, as on the file systems the notes were written for.
      writeFileSync(path.join(second, 'Readme.md'), other);
    },
  });
  t.after(() => app.close());
  const { driver } = app;

  await waitFor('the project notes', async () => (await projectContext(driver)) === readme.trim(), 15000);
  await driver.executeScript('window.__store.getState().setWorkDir(arguments[0])', second);
  await waitFor('the second folder\'s notes', async () => (await projectContext(driver)) === other, 15000);
  assert.equal(await driver.executeScript('return window.__store.getState().workDir'), second);
});
