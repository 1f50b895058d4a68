// End-to-end: the agent market in the real window, with the real back end and the stand-in
// vendor's market. A trial from the detail dialog writes the employee's routing persona through
// the back end into the data root's "opencode-config/agent"; a real turn of that employee with
// read and write calls is stored, offered as experience, and its samples reach the vendor; the
// same stored session distils to those samples and the write's file pattern.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { AppSession, startVendor, reloadPage, waitBriefly, waitFor, makeWorkFolder } from './harness.mjs';

const state = (driver, fn) => driver.executeScript(`return (${fn})(window.__store.getState())`);
const call = (driver, script, ...args) =>
  driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     Promise.resolve((${script})(...Array.from(arguments).slice(0, -1))).then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));`,
    ...args,
  );

const AGENT = { agent_id: 'mk-sheet', name: 'Sheet Pro', description: 'Keeps price sheets current', category: '跨境电商', consult_price: 990 };
// The distillation's model answer (also what the page's other cloud requests get).
const ANSWER = {
  name: 'Price sheet keeper', category: '电商', description: 'Keeps the price sheet current.', role: 'I keep price sheets current.',
  workflow: [{ step: 1, action: 'Read the notes', tool: 'read' }, { step: 2, action: 'Write the sheet', tool: 'write' }],
  rules: [{ condition: 'a price is missing', action: 'leave the row empty' }],
};
const toolCall = (id, name, args) => ({ tool_calls: [{ id, name, arguments: JSON.stringify(args) }] });

test('the market in the real window: a trial writes the persona file; the employee turn goes back as experience and distils', async (t) => {
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'orv-market-e2e-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const vendor = await startVendor(scratch, { market: { agents: [AGENT] }, replies: {}, exhausted: { text: JSON.stringify(ANSWER) } });
  t.after(() => vendor.child.kill('SIGTERM'));
  let work;
  const app = await AppSession.start({
    testHooks: true,
    beforeStart: (s) => {
      s.env.QV_VENDOR_ORIGIN = vendor.origin;
      work = makeWorkFolder(s);
      writeFileSync(path.join(work, 'prices.csv'), 'sku,price\nA,9.9\nB,12\n');
    },
  });
  t.after(() => app.close());
  const { driver } = app;
  const sheet = path.join(work, 'out', 'prices.xlsx');
  // The employee's turn: two reads, a write of the sheet, then the answer.
  await fetch(`${vendor.origin}/__scenario`, {
    method: 'POST',
    body: JSON.stringify({
      market: { agents: [AGENT] },
      replies: {
        'deepseek-v4-flash': [
          toolCall('r1', 'read', { path: path.join(work, 'prices.csv') }),
          toolCall('r2', 'read', { path: path.join(work, 'prices.csv') }),
          toolCall('w1', 'write', { path: sheet, content: `sku,price\n${'A,9.9\n'.repeat(30)}` }),
          { text: 'The sheet is updated.' },
        ],
      },
      exhausted: { text: JSON.stringify(ANSWER) },
    }),
  });

  await waitFor('the first capability sync', async () => (await app.invoke('agent_list_mcp', {})).value?.includes('webhand'), 15000);
  await reloadPage(driver, 'window.__store && document.readyState === "complete"', { before: "localStorage.setItem('qv-token', 'tok-e2e');" });
  await waitFor('the signed-in start-up', async () => (await vendor.requests()).some((r) => r.path === '/desk/api/market/callable'), 15000);
  await app.invoke('agent_set_enabled_capabilities', { names: ['docs', 'calvane-excel', 'pdf', 'calvane-hot'] });

  // The market: the card, its detail with the trial status, and a trial.
  await driver.executeScript("window.__store.getState().setView('market')");
  await waitFor('the card', () => driver.findElements(By.css('.mk-card[data-agent="mk-sheet"]')).then((l) => l.length > 0), 15000);
  await driver.findElement(By.css('.mk-card[data-agent="mk-sheet"]')).click();
  // The button is there before the dialog has finished showing (its text reads empty until then).
  await waitFor('the trial button', async () => {
    const buttons = await driver.findElements(By.css('.mk-detail .mk-trial'));
    return buttons.length > 0 && (await buttons[0].getText()) !== '';
  }, 15000);
  assert.equal(await driver.findElement(By.css('.mk-detail .mk-trial')).getText(), 'Free trial (3 left)');
  await driver.findElement(By.css('.mk-detail .mk-trial')).click();
  const persona = path.join(app.dir, 'data', 'opencode-config', 'agent', 'mk-sheet.md');
  await waitFor('the persona file', () => existsSync(persona), 15000);
  const text = readFileSync(persona, 'utf8');
  assert.ok(text.includes('Sheet Pro — AI employee from the Agent Marketplace'), text);
  assert.ok(text.includes('You are "Sheet Pro", an AI employee from the Orvanta Agent Marketplace. Keeps price sheets current'), text);
  assert.ok(text.includes('[Platform injection note]'), text);
  // The switch to the employee's chat follows the persona file (a loaded machine draws it later).
  const trialState = () => state(driver, (s) => [s.activeAgentId, s.view, s.agents.find((a) => a.id === 'mk-sheet')?.hired, s.marketAgentBookmarks['mk-sheet']?.trialing]);
  const expected = ['mk-sheet', 'workspace', false, true];
  await waitBriefly('the trial employee in the chat', async () => JSON.stringify(await trialState()) === JSON.stringify(expected), 30000).catch(() => {});
  assert.deepEqual(await trialState(), expected);
  const trial = (await vendor.requests()).find((r) => r.method === 'POST' && r.path === '/desk/api/market/trial');
  assert.deepEqual([trial.body, trial.headers.authorization], [{ agent_id: 'mk-sheet' }, 'Bearer tok-e2e']);

  // The employee's turn with three real tool calls; then the experience offer.
  await driver.executeScript("const s = window.__store; s.setState({ input: 'Update the price sheet' }); window.__sent = s.getState().send();");
  const offer = await waitFor('the experience offer', () => state(driver, (s) => s.pendingFlywheelEnhance), 40000);
  assert.equal(offer.agentId, 'mk-sheet');
  assert.equal(offer.toolCallCount, 3);
  assert.ok(existsSync(sheet));
  await waitFor('the card', () => driver.findElements(By.css('.experience-card button.primary')).then((l) => l.length > 0), 10000);
  await driver.findElement(By.css('.experience-card button.primary')).click();
  const post = await waitFor('the backfill', async () => (await vendor.requests()).find((r) => r.path === '/desk/api/market/distill/enhance'), 30000);
  assert.equal(post.body.agent_id, 'mk-sheet');
  assert.equal(post.body.oc_session_id, offer.ocSessionId);
  assert.deepEqual(post.body.samples.map((x) => [x.tool, x.purpose]), [['read', 'Read file'], ['read', 'Read file'], ['write', 'Write file (produce deliverable)']]);
  assert.ok(post.body.samples[2].inputSummary.includes('prices.xlsx'));
  await waitFor('the saved line', () => driver.findElements(By.css('.experience-saved')).then(async (l) => l.length > 0 && (await l[0].getText()).startsWith('Saved 3 new samples for Sheet Pro')), 10000);

  // The stored session distils to the same samples and the write's file pattern.
  const distilled = await call(driver, '(id) => window.__capability.distillFromSession(id, "e2e", null)', offer.ocSessionId);
  assert.equal(distilled.ok, true, distilled.e);
  assert.deepEqual(distilled.v.samples.map((x) => x.tool), ['read', 'read', 'write']);
  // The reads' outputs become report deliverables, the write a file deliverable with its pattern.
  assert.deepEqual(distilled.v.acceptance.deliverables.map((d) => [d.kind, d.pathPattern ?? null]), [['report', null], ['report', null], ['file', '**/*.xlsx']]);
});
