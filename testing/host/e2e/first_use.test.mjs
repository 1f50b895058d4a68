// End-to-end: the program as a new user meets it in the real window. Chinese text and emoji draw
// with real glyphs (set-up installs the Noto fonts; fontconfig falls back to them), and the
// README's recipe holds a five-message conversation with the shipped stand-in scenario: sign-in
// through the dialog, the account answered, each turn its own reply, the title its own.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { By } from 'selenium-webdriver';
import { AppSession, makeWorkFolder, startVendor, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// Draws each text alone in the page's own font stack and compares the pixels: two different
// ideographs drawn as the missing-glyph box look alike, and so does a code point no font has
// (U+10FFFD); a colour emoji has coloured pixels. The emoji are ones only the emoji font has (the
// interface's 🤖 employee icon, 🚀): 😀 would also come from DejaVu Sans, in black.
const GLYPHS = `
  const family = getComputedStyle(document.body).fontFamily;
  const draw = (text) => {
    const c = document.createElement('canvas');
    c.width = 80; c.height = 80;
    const g = c.getContext('2d');
    g.font = '56px ' + family;
    g.fillStyle = '#000';
    g.textBaseline = 'top';
    g.fillText(text, 8, 8);
    return { width: g.measureText(text).width, pixels: g.getImageData(0, 0, 80, 80).data };
  };
  const same = (a, b) => a.pixels.every((v, i) => v === b.pixels[i]);
  const inked = (a) => { let n = 0; for (let i = 3; i < a.pixels.length; i += 4) if (a.pixels[i] > 0) n++; return n; };
  const coloured = (a) => { let n = 0; for (let i = 0; i < a.pixels.length; i += 4) { const [r, g, b, al] = [a.pixels[i], a.pixels[i + 1], a.pixels[i + 2], a.pixels[i + 3]]; if (al > 0 && Math.max(r, g, b) - Math.min(r, g, b) > 60) n++; } return n; };
  const zhong = draw('中'), wen = draw('文'), missing = draw('\\u{10FFFD}'), robot = draw('🤖'), rocket = draw('🚀');
  return {
    family,
    ideographsDiffer: !same(zhong, wen),
    ideographUnlikeMissing: !same(zhong, missing),
    ideographInked: inked(zhong),
    emojiUnlikeMissing: !same(robot, missing),
    emojiDiffer: !same(robot, rocket),
    emojiColoured: coloured(robot),
    widths: { zhong: zhong.width, missing: missing.width, robot: robot.width },
  };`;

test('Chinese text and emoji draw with real glyphs: fontconfig names Noto for them', async (t) => {
  const zh = execFileSync('fc-match', ['-f', '%{family}', ':lang=zh-cn'], { encoding: 'utf8' });
  const ideograph = execFileSync('fc-match', ['-f', '%{family}', ':charset=4e2d'], { encoding: 'utf8' });
  const emoji = execFileSync('fc-match', ['-f', '%{family}', 'emoji'], { encoding: 'utf8' });
  assert.match(zh, /Noto Sans CJK/, zh);
  assert.match(ideograph, /Noto Sans CJK/, ideograph);
  assert.match(emoji, /Noto Color Emoji/, emoji);

  const app = await AppSession.start();
  t.after(() => app.close());
  const { driver } = app;
  await waitFor('the interface', () => driver.executeScript("return !!document.querySelector('.rail')"));
  const g = await driver.executeScript(GLYPHS);
  assert.match(g.family, /Noto Sans SC/, 'the page keeps its own font stack');
  assert.ok(g.ideographsDiffer, `中 and 文 draw alike (missing-glyph boxes): ${JSON.stringify(g)}`);
  assert.ok(g.ideographUnlikeMissing, `中 draws as the missing-glyph box: ${JSON.stringify(g)}`);
  assert.ok(g.ideographInked > 100, JSON.stringify(g));
  assert.ok(g.emojiUnlikeMissing && g.emojiDiffer, `the emoji draw as missing-glyph boxes: ${JSON.stringify(g)}`);
  assert.ok(g.emojiColoured > 50, `the emoji is not drawn in colour: ${JSON.stringify(g)}`);
});

// The shipped scenario's texts.
const scenario = JSON.parse(readFileSync(path.join(here, '..', '..', 'standins', 'vendor', 'scenarios', 'conversation.json'), 'utf8'));
const REPLIES = [...scenario.replies['*'].map((r) => r.text), scenario.exhausted.text, scenario.exhausted.text];

const state = (driver, fn) => driver.executeScript(`return (${fn})(window.__store.getState())`);
const activeTask = (driver) =>
  state(driver, (s) => {
    const t = s.tasks.find((x) => x.id === s.activeTaskId);
    return JSON.parse(JSON.stringify({ ...t, cancel: undefined }));
  });

async function clickText(driver, scope, text) {
  const el = await waitFor(`"${text}"`, async () => {
    const found = await driver.findElements(By.xpath(`//*[contains(@class, "${scope}")]//*[self::button or self::a][normalize-space(.)="${text}"]`));
    return found[0];
  }, 15000);
  await el.click();
}

test('the README recipe: sign in through the dialog, then five messages each get their own reply and the title its own', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-recipe-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const vendor = await startVendor(dir, scenario);
  t.after(() => vendor.child.kill('SIGTERM'));
  const app = await AppSession.start({ testHooks: true, vendorOrigin: vendor.origin, beforeStart: makeWorkFolder });
  t.after(() => app.close());
  const { driver } = app;
  await waitFor('the composer', () => driver.findElements(By.css('.composer textarea')).then((l) => l.length > 0), 30000);

  // Typed again when the composer was drawn anew under the keys (a loaded start-up re-renders it).
  const send = async (text) => {
    await waitFor('the typed text', async () => {
      if ((await state(driver, (s) => s.input)) === text) return true;
      await driver.executeScript("window.__store.setState({ input: '' })");
      await (await driver.findElement(By.css('.composer textarea'))).sendKeys(text);
      return (await state(driver, (s) => s.input)) === text;
    });
    await waitFor('the Send click', async () => (await (await driver.findElement(By.css('.composer button[title="Send (Enter)"]'))).click(), true));
  };

  // A first Send while signed out opens the sign-in dialog on its QR-code tab.
  await send('你好');
  await waitFor('the sign-in dialog', () => state(driver, (s) => s.loginOpen), 15000);
  // The e-mail form, asked for again while it is missing: a loaded start-up can open the dialog
  // anew on its QR-code tab after the first click.
  const emailField = '.login-dialog input[aria-label="Email address"]';
  await waitFor('the e-mail form', async () => {
    if ((await driver.findElements(By.css(emailField))).length > 0) return true;
    const link = await driver.findElements(By.xpath('//*[contains(@class, "login-dialog")]//button[normalize-space(.)="Use email instead"]'));
    if (link[0]) await link[0].click();
    return false;
  });
  const typeInto = (css, text) => waitFor(css, async () => (await (await driver.findElement(By.css(css))).sendKeys(text), true));
  await typeInto(emailField, 'me@example.com');
  await typeInto('.login-dialog input[aria-label="Password"]', 'secret-pass');
  await clickText(driver, 'login-dialog', 'Sign in');
  const user = await waitFor('the signed-in account', () => state(driver, (s) => s.user), 20000);
  assert.equal(user.name, 'Stand-in user');
  await waitFor('the rail to leave "Sign in"', async () => !(await driver.findElement(By.css('.rail')).getText()).includes('Sign in'), 10000);
  const toasts = await driver.executeScript("return [...document.querySelectorAll('.toast')].map((t) => t.textContent)");
  assert.ok(!toasts.some((x) => /failed to load your account info/i.test(x)), toasts.join(' | '));

  // Five messages: three scripted replies, then the stand-in's default answer, each turn its own.
  await driver.executeScript("window.__store.setState({ input: '' })");
  for (let i = 0; i < 5; i++) {
    await send(`message ${i + 1}`);
    const task = await waitFor(`the answer to message ${i + 1}`, async () => {
      const x = await activeTask(driver);
      const answers = x.messages.filter((m) => m.role === 'assistant');
      return !x.streaming && x.lastResult !== null && answers.length === i + 1 && x;
    }, 60000);
    const answer = task.messages.filter((m) => m.role === 'assistant').at(-1);
    assert.equal(answer.content, REPLIES[i], `message ${i + 1}: ${JSON.stringify(answer)}`);
    assert.equal(answer.error, undefined);
  }

  // The finished turns asked for titles, each answered from the scenario's title list: the title
  // bar shows it without the "AI will summarize" note.
  const requests = await vendor.requests();
  const titleBar = () => driver.executeScript("return document.querySelector('.titlebar .tb-title')?.textContent ?? null");
  await waitFor('the generated title', async () => (await titleBar()) === 'Chat with the stand-in', 30000).catch(async (e) => {
    const stored = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      const r = indexedDB.open('calvane'); r.onsuccess = () => { const q = r.result.transaction('sessions').objectStore('sessions').getAll(); q.onsuccess = () => done(JSON.stringify(q.result.map((x) => [x.id, x.title, x.titleSource]))); };`);
    console.log(await titleBar(), stored);
    throw e;
  });
  const chats = requests.filter((r) => r.path === '/desk/api/llm/v1/chat/completions');
  assert.deepEqual(chats.map((r) => r.index), [0, 1, 2, 3, 4]);
  assert.ok(requests.some((r) => r.key === 'title'));
  assert.ok(!requests.some((r) => r.key === '*' && r.path === '/desk/api/ai/chat/stream'), 'title requests took no reply of the conversation');
});
