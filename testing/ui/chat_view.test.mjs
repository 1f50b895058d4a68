// The conversation view in Chromium under the shell's policy: hostile content stays text, the
// heavy libraries load only when an answer or attachment needs them, and the actions call the
// back end as they should.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import * as fixtures from './attachment_fixtures.mjs';
import { openInterface, sharedRig, waitFor } from './chat_rig.mjs';
import { startVendor } from './rig.mjs';

const DIST = process.env.ORV_UI_DIST;
// A fake microphone that needs no permission prompt (voice input).
const rig = sharedRig({
  vendor: true,
  browserArgs: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
});

// The built chunks holding a library, found by a text only that library's code contains.
function chunksWith(marker) {
  const dir = path.join(DIST, 'assets');
  return readdirSync(dir).filter((f) => f.endsWith('.js') && readFileSync(path.join(dir, f), 'utf8').includes(marker));
}

const CANARY = `
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI + ' ' + e.sourceFile));
  window.__QV_E2E__ = true;
`;

async function openChat({ answers, init = '' } = {}) {
  const requests = [];
  const dialogs = [];
  const opened = await openInterface(rig, {
    answers: { ...PICK_ANSWERS, ...answers },
    init: `${CANARY} window.__ORV_VENDOR_ORIGIN__ = ${JSON.stringify(rig.vendor.origin)}; ${init}`,
    onPage: (page, failures) => {
      // A render error takes the screen down to the crash screen: count it as a failure.
      page.on('console', (m) => {
        if (m.type() === 'error' && /Maximum update depth|The above error occurred/.test(m.text())) failures.push(`render: ${m.text().slice(0, 200)}`);
      });
      page.on('request', (r) => requests.push(new URL(r.url()).pathname));
      page.on('dialog', (d) => {
        dialogs.push(d.message());
        d.dismiss().catch(() => {});
      });
    },
  });
  await opened.page.waitForSelector('.composer textarea');
  return { ...opened, requests, dialogs };
}

const loaded = (requests, chunks) => requests.some((r) => chunks.some((c) => r.endsWith(`/${c}`)));

const XSS = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=1</script>';
const ANSWER = [
  `# Report ${XSS}`,
  '[bad](javascript:window.__pwned=1) [data](data:text/html,<script>window.__pwned=1</script>) [good](https://example.com/ok)',
  '```ts\nconst a: number = 1; // <script>window.__pwned=1</script>\n```',
  '```mermaid\nflowchart TD\n  A["<img src=x onerror=window.__pwned=1>"] --> B\n  click A "javascript:window.__pwned=1"\n  click B call alert(1)\n```',
  `\`\`\`mindmap\n- Root ${XSS}\n  - <b onmouseover=window.__pwned=1>child</b>\n\`\`\``,
].join('\n\n');

function hostileTask() {
  const now = Date.now();
  return {
    id: 'task_hostile', sessionId: 's-hostile', agentId: 'general', streaming: false, lastResult: 'done', createdAt: now, updatedAt: now,
    ocSessionId: null, goal: '', longTaskId: null, deliverables: [],
    messages: [
      { id: 'u1', role: 'user', content: `hi ${XSS}`, timestamp: now, images: [{ url: 'javascript:window.__pwned=1' }] },
      {
        id: 'a1', role: 'assistant', content: ANSWER, timestamp: now, reasoning: `thinking ${XSS}`,
        citations: [{ source: XSS, heading: XSS, page: 2, fileType: 'pdf', snippet: XSS, score: 0.5 }],
      },
    ],
    timeline: [
      { id: 'plan', kind: 'plan', label: 'Thinking about a plan…', status: 'done', at: now },
      { id: 'call_1', kind: 'tool', label: XSS, status: 'done', at: now, agentName: XSS, href: 'javascript:window.__pwned=1', detail: JSON.stringify({ tool: 'bash', input: XSS, output: XSS }) },
    ],
    tickets: [{ id: 't1', agentName: XSS, description: XSS, status: 'failed', report: `report ${XSS}`, error: XSS, steps: [] }],
    flow: [{ kind: 'text', upto: 10 }, { kind: 'ticket', ticketId: 't1' }],
  };
}

test('hostile content in every field shows as text, under the policy, with nothing run', async () => {
  const { context, page, failures, requests, dialogs } = await openChat({ answers: { agent_get_feedback: null } });
  try {
    const heavy = {
      mermaid: chunksWith('securityLevel'), mind: chunksWith('me-tpc'), shiki: chunksWith('ShikiError'), pdf: chunksWith('PDFDocumentProxy'),
      docx: chunksWith('mammoth'), zip: chunksWith('JSZip'), psd: chunksWith('8BPS'),
    };
    for (const [name, list] of Object.entries(heavy)) assert.ok(list.length, `no chunk found for ${name}`);
    // Nothing heavy before an answer needs it.
    for (const [name, list] of Object.entries(heavy)) assert.equal(loaded(requests, list), false, `${name} loaded at start`);

    await page.evaluate((task) => {
      const s = window.__store.getState();
      s.patch({
        tasks: [task], activeTaskId: task.id, detailLevel: 'detailed', rightPanelOpen: true,
        agents: s.agents.map((a) => ({ ...a, name: `${a.name} <img src=x onerror="window.__pwned=1">` })),
        appliedDiffs: [{ path: '<img src=x onerror="window.__pwned=1">.ts', patch: '@@ -1 +1 @@\n-a\n+<script>window.__pwned=1</script>' }],
        pendingImages: [{ base64: 'AA==', mimeType: 'image/png', name: '<img src=x onerror=window.__pwned=1>', previewUrl: 'data:image/png;base64,AA==' }],
      });
    }, hostileTask());
    await page.waitForSelector('.diagram-image', { timeout: 15000 });
    await page.waitForSelector('.mindmap-host me-tpc', { timeout: 15000 });
    // Code is highlighted once it comes into view.
    await page.locator('.code-block').first().scrollIntoViewIfNeeded();
    await page.waitForSelector('.code-block pre.highlighted', { timeout: 15000 });
    await page.click('text=View reasoning');
    await page.click('text=Sources · 1');
    await page.click('.ctx-tabs [data-tab="changes"]');
    await page.click('.diff-head');

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const hrefs = await page.evaluate(() => [...document.querySelectorAll('a[href]')].map((a) => a.getAttribute('href')));
    assert.deepEqual(hrefs.filter((h) => /^\s*(javascript|data|vbscript):/i.test(h)), []);
    assert.ok(hrefs.includes('https://example.com/ok'));
    assert.equal(await page.evaluate(() => document.querySelectorAll('.chat-screen script, .chat-screen [onerror], .chat-screen [onmouseover]').length), 0);
    // The texts are there, as text.
    const text = await page.evaluate(() => document.querySelector('.chat-screen').textContent);
    for (const piece of ['thinking <img src=x', 'report <img src=x', 'Root <img src=x']) assert.ok(text.includes(piece), piece);
    // The diagram is an image: nothing in it can run or be clicked through.
    assert.match(await page.getAttribute('.diagram-image', 'src'), /^data:image\/svg\+xml/);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(failures, []);

    // Only the grammar the answer used was fetched.
    assert.ok(loaded(requests, chunksWith('"displayName":"TypeScript"')), 'typescript grammar');
    for (const lang of ['Python', 'Rust', 'Go', 'SQL']) assert.equal(loaded(requests, chunksWith(`"displayName":"${lang}"`)), false, lang);
    for (const lib of ['pdf', 'docx', 'zip', 'psd']) assert.equal(loaded(requests, heavy[lib]), false, `${lib} without an attachment`);

    // A theme switch draws the diagram again in the other theme.
    const before = await page.getAttribute('.diagram-image', 'src');
    await page.click('button[title="Switch to light"]');
    await page.waitForFunction((b) => document.querySelector('.diagram-image')?.getAttribute('src') !== b, before, { timeout: 15000 });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  } finally {
    await context.close();
  }
});

test('a saved conversation title and the home screen stay text', async () => {
  const { context, page, failures, calls } = await openChat();
  try {
    // Start-up has opened the database once it sent the capability list.
    await waitFor('the capability list', () => calls.some((c) => c.name === 'agent_set_enabled_capabilities'));
    await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const open = indexedDB.open('calvane');
          open.onupgradeneeded = () => reject(new Error('the interface has not made its database'));
          open.onsuccess = () => {
            const tx = open.result.transaction('sessions', 'readwrite');
            tx.objectStore('sessions').put({
              id: 'sess-x', title: '<img src=x onerror="window.__pwned=1">', messages: [], agentId: 'general', createdAt: Date.now(), updatedAt: Date.now(),
              titleSource: 'manual', ocSessionId: null, timeline: [],
            });
            tx.oncomplete = () => resolve();
            tx.onerror = () => reject(tx.error);
          };
          open.onerror = () => reject(open.error);
        }),
    );
    await page.reload();
    await page.waitForSelector('.home.returning .continue');
    assert.equal(await page.textContent('.continue-title'), '<img src=x onerror="window.__pwned=1">');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

// The turn driver's send, as the composer sees it: what was in the box when Send ran.
const CAPTURE_SEND = `
  window.__sent = [];
  const hook = () => {
    const s = window.__store;
    if (!s) return setTimeout(hook, 10);
    s.setState({
      send: async () => { window.__sent.push({ text: s.getState().input, images: s.getState().pendingImages }); s.setState({ input: '', pendingImages: [] }); },
      sendDirect: async (text, images) => { window.__sent.push({ text, images: images ?? [], direct: true }); },
    });
  };
  hook();
`;

async function type(page, text) {
  await page.fill('.composer textarea', text);
}

test('a "!" line runs as a command: approval asked once, Cancel leaves nothing, OK runs it approved', async () => {
  let dialogAnswer = 'Cancel';
  const { context, page, failures, calls } = await openChat({
    answers: {
      run_bang_command: (a) => (a.approved ? { status: 'done', stdout: 'hi\n', stderr: '', exit_code: 0, reason: null, cmd: 'echo hi' } : { status: 'need_approval', reason: 'mode' }),
      'plugin:dialog|message': () => dialogAnswer,
    },
    init: CAPTURE_SEND,
  });
  try {
    await page.evaluate(() => window.__store.getState().setPermissionMode('ask'));
    await type(page, '!echo hi');
    await page.waitForSelector('text=Running a command directly — no AI involved. Same safety rules as the AI\'s terminal.');
    assert.equal(await page.textContent('.composer-row button.primary'), 'Run');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => true);
    await waitFor('the confirmation', () => calls.some((c) => c.name === 'plugin:dialog|message'));
    const asked = calls.filter((c) => c.name === 'plugin:dialog|message');
    assert.equal(asked.length, 1);
    assert.match(asked[0].args.message, /^Run this command\? It needs confirmation under your current permission mode\.\n\necho hi$/);
    // A refused command leaves no card and runs nothing more; the answer to the dialog has no
    // sign to wait for, so this gives it a moment.
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await page.$('.bang-card'), null);
    assert.deepEqual(calls.filter((c) => c.name === 'run_bang_command').map((c) => c.args), [{ cmd: 'echo hi', workDir: '/tmp/orv-rig-work', permissionMode: 'ask', approved: false }]);

    dialogAnswer = 'OK';
    await page.click('.composer-row button.primary');
    await page.waitForSelector('.bang-card');
    assert.equal(await page.textContent('.bang-card .badge'), 'exit 0');
    assert.equal(await page.textContent('.bang-out'), 'hi\n');
    assert.deepEqual(calls.filter((c) => c.name === 'run_bang_command').map((c) => c.args.approved), [false, false, true]);
    assert.equal(await page.inputValue('.composer textarea'), '');
    // Two exclamation marks are a message to the AI.
    await type(page, '!!not a command');
    assert.equal(await page.textContent('.composer-row button.primary'), 'Send');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__sent.length === 1);
    assert.equal(await page.evaluate(() => window.__sent[0].text), '!!not a command');
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

// The shell's native open dialog and file reads: the next pick answers the path of a file the
// test placed; the file-system plugin answers its bytes as the shell does (a list of byte values).
const picks = { next: [], files: new Map(), filters: [] };
const PICK_ANSWERS = {
  'plugin:dialog|open': ({ options }) => {
    picks.filters.push(options?.filters ?? null);
    const file = picks.next.shift();
    if (!file) return null;
    const p = `/home/user/picked/${file.name}`;
    picks.files.set(p, file.buffer);
    return p;
  },
  'plugin:fs|read_file': ({ path: p }) => {
    const b = picks.files.get(p);
    if (!b) throw `failed to open file at path: ${p}`;
    return Array.from(b);
  },
};

async function attach(page, menuTitle, itemText, file) {
  picks.next.push(file);
  await page.click(`button[title="${menuTitle}"]`);
  if (itemText) await page.click(`text=${itemText}`);
}

test('images: exactly 5 MB is taken and sent as Base64 with its type, one byte more is refused; recognition keeps the draft', async () => {
  const { context, page, failures } = await openChat({ init: CAPTURE_SEND });
  try {
    const limit = 5_242_880;
    await attach(page, 'Image (upload / AI generate / OCR)', 'Upload image (let AI see it)', { name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(limit, 7) });
    await page.waitForSelector('.composer-images .thumb');
    const img = await page.evaluate(() => { const i = window.__store.getState().pendingImages[0]; return { type: i.mimeType, len: i.base64.length, head: i.base64.slice(0, 8) }; });
    assert.deepEqual(img, { type: 'image/png', len: Buffer.alloc(limit, 7).toString('base64').length, head: Buffer.alloc(6, 7).toString('base64') });
    await attach(page, 'Image (upload / AI generate / OCR)', 'Upload image (let AI see it)', { name: 'bigger.png', mimeType: 'image/png', buffer: Buffer.alloc(limit + 1, 7) });
    await page.waitForSelector('text=Image too large (5.0MB). Please choose an image smaller than 5MB');
    assert.equal(await page.evaluate(() => window.__store.getState().pendingImages.length), 1);
    // The shell's own dialog picked them, filtered to images.
    assert.deepEqual(picks.filters.at(-1), [{ name: 'Images', extensions: ['jpg', 'jpeg', 'png', 'webp', 'gif'] }]);

    // Recognition sends its own text with its one image; the draft and the pending image stay.
    await type(page, 'my draft');
    await attach(page, 'Image (upload / AI generate / OCR)', 'Recognize image text', { name: 'scan.webp', mimeType: 'image/webp', buffer: Buffer.from('RIFF....WEBP') });
    await page.waitForFunction(() => window.__sent.length === 1);
    const sent = await page.evaluate(() => window.__sent[0]);
    assert.equal(sent.direct, true);
    assert.equal(sent.text, 'Please recognize all text in this image and output it in the original format (use OCR).');
    assert.deepEqual(sent.images.map((i) => [i.name, i.mimeType]), [['scan.webp', 'image/webp']]);
    assert.equal(await page.inputValue('.composer textarea'), 'my draft');
    assert.equal(await page.evaluate(() => window.__store.getState().pendingImages.length), 1);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('attached documents become the texts the AI is sent, cut at 8,000 characters with the full size shown', async () => {
  const { context, page, failures, requests } = await openChat({ init: CAPTURE_SEND });
  try {
    const cases = [
      ['notes.txt', Buffer.from('x'.repeat(30_000)), (t) => t === 'x'.repeat(8000), '29.3 KB'],
      ['q.pdf', fixtures.textPdf(), (t) => t === '[Page 1]\nQuarterly figures', null],
      ['scan.pdf', fixtures.imagePdf(), (t) => t === '(scan.pdf is an image-based PDF or contains no extractable text; OCR is required)', null],
      ['memo.docx', await fixtures.docx(['First para', 'Second para']), (t) => t.includes('First para') && t.includes('Second para'), null],
      ['deck.pptx', await fixtures.pptx([['Title', 'A &amp; B'], [], ['Last']]), (t) => t === '[Slide 1]\nTitle\nA & B\n\n[Slide 2]\nLast', null],
      ['book.xlsx', await fixtures.xlsx(), (t) => t === '[Sheet1]\nName & Co\t42', null],
      ['design.psd', fixtures.psd(), (t) => t.startsWith('[PSD Design] design.psd\nSize: 64 × 32 px\nLayers: 4\n\nLayer structure:\n📁 Header\n  🖼️ Logo\n  🖼️ Old logo (hidden)\n🖼️ Background\n'), null],
      ['plan.dxf', fixtures.dxf(), (t) => t.startsWith('[CAD Drawing] plan.dxf\nVersion: AutoCAD AC1032\nEntities: 3  Layers: 2') && t.includes('· DOOR: 2'), null],
    ];
    for (const [name, buffer, check, size] of cases) {
      await attach(page, 'Attach local file', null, { name, mimeType: 'application/octet-stream', buffer });
      await page.waitForSelector(`.attachment-chip >> text=${name}`, { timeout: 15000 });
      if (size) assert.equal(await page.textContent('.attachment-chip .muted'), size);
      await type(page, `about ${name}`);
      await page.keyboard.press('Enter');
      await page.waitForFunction((n) => window.__sent.length === n, cases.indexOf(cases.find((c) => c[0] === name)) + 1);
      const text = await page.evaluate(() => window.__sent.at(-1).text);
      const m = /^about (.*)\n\n\[User-provided file: \1\]\n([\s\S]*)\n\[\/End of file\]\n$/.exec(text);
      assert.ok(m, `${name}: ${text.slice(0, 200)}`);
      assert.ok(check(m[2]), `${name}: ${m[2].slice(0, 300)}`);
      assert.equal(await page.$('.attachment-chip'), null);
    }
    assert.deepEqual(picks.filters.at(-1).map((f) => [f.name, f.extensions.includes('dxf'), f.extensions.includes('dwg')]), [['Documents', true, true]]);
    const cad = (await rig.vendor.requests()).filter((r) => r.path === '/desk/api/ai/cad');
    assert.equal(cad.length, 1);
    assert.deepEqual(cad[0].form.map((p) => [p.name, p.filename, p.content_type]), [['file', 'plan.dxf', 'application/dxf']]);
    // The PDF worker came from the page's own origin.
    assert.ok(requests.some((r) => /\/assets\/pdf\.worker\.min-[^/]+\.mjs$/.test(r)));
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('@file: references are read through the back end; pickers open only after white space', async () => {
  const { context, page, failures, calls } = await openChat({
    answers: { preview_read_file: (a) => (a.path.endsWith('notes.md') ? Array.from(Buffer.from('# Notes\nhello')) : Promise.reject('文件不存在或不可读: x')) },
    init: CAPTURE_SEND,
  });
  try {
    await type(page, 'see @file:notes.md and @file:/abs/missing.txt');
    await page.waitForSelector('text=@file: references will be attached when sent (relative to your work folder)');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__sent.length === 1);
    assert.equal(
      await page.evaluate(() => window.__sent[0].text),
      'see @file:notes.md and @file:/abs/missing.txt\n\n\n--- Attached file references ---\n[Referenced file: notes.md]\n# Notes\nhello',
    );
    assert.deepEqual(calls.filter((c) => c.name === 'preview_read_file').map((c) => c.args), [
      { path: '/tmp/orv-rig-work/notes.md', workDir: '/tmp/orv-rig-work' },
      { path: '/abs/missing.txt', workDir: '/tmp/orv-rig-work' },
    ]);
    await page.waitForSelector('text=1 file reference attached');

    await page.click('.composer textarea');
    await page.keyboard.type('a/b');
    assert.equal(await page.$('.picker'), null);
    await page.keyboard.type(' /un');
    await page.waitForSelector('.picker >> text=Undo last turn');
    await page.keyboard.press('Escape');
    assert.equal(await page.$('.picker'), null);
    await type(page, '');
    await page.keyboard.type('@fi');
    await page.waitForSelector('.picker');
    assert.equal(await page.textContent('.picker-item.selected .picker-label'), 'Add local file…');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.textContent('.picker-item.selected .picker-label'), 'Add local file…');
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('voice input posts the recording and appends the text; read aloud plays the answer', async () => {
  const { context, page, failures } = await openChat({ init: CAPTURE_SEND });
  try {
    await type(page, 'draft');
    await page.click('button[title="Voice input"]');
    await page.waitForSelector('button[title="Stop & recognize"]');
    // Chromium's fake microphone records on real time: a moment of it to send.
    await new Promise((r) => setTimeout(r, 300));
    await page.click('button[title="Stop & recognize"]');
    await page.waitForFunction(() => document.querySelector('.composer textarea').value === 'draft stand-in speech');
    const asr = (await rig.vendor.requests()).filter((r) => r.path === '/api/orvanta/asr');
    assert.equal(asr.length, 1);
    assert.deepEqual(asr[0].form.map((p) => [p.name, p.filename]), [['audio', 'voice.webm']]);
    assert.ok(asr[0].form[0].size > 0);

    await page.evaluate(() => {
      const now = Date.now();
      const s = window.__store.getState();
      s.patch({ tasks: [{ ...s.tasks[0], messages: [{ id: 'u', role: 'user', content: 'q', timestamp: now }, { id: 'a', role: 'assistant', content: 'Read me.', timestamp: now }] }] });
    });
    await page.hover('.answer-card');
    await page.click('text=Read aloud');
    await waitFor('the speech request', async () => (await rig.vendor.requests()).some((r) => r.path === '/api/orvanta/tts'));
    const tts = (await rig.vendor.requests()).filter((r) => r.path === '/api/orvanta/tts');
    assert.deepEqual(tts.map((r) => r.body), [{ text: 'Read me.' }]);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

function answeredTask(extra = {}) {
  const now = Date.now();
  return {
    id: 'task_rate', sessionId: 'local-1', ocSessionId: 'oc-1', agentId: 'general', streaming: false, lastResult: 'done', createdAt: now, updatedAt: now,
    goal: '', longTaskId: null, deliverables: [], timeline: [],
    messages: [
      { id: 'u1', role: 'user', content: 'question', timestamp: now },
      { id: 'a1', role: 'assistant', content: 'first answer', timestamp: now },
      { id: 'u2', role: 'user', content: 'again', timestamp: now },
      { id: 'a2', role: 'assistant', content: 'Answer with [a link](https://example.com/x).', timestamp: now },
    ],
    ...extra,
  };
}

const show = (page, task) => page.evaluate((t) => window.__store.getState().patch({ tasks: [t], activeTaskId: t.id }), task);

test('ratings come back from the back end, Helpful counts once, the form sends its texts, Verify shows the report', async () => {
  const { context, page, failures, calls } = await openChat({
    answers: {
      agent_get_feedback: (a) => (a.messageId === 'a1' ? { rating: 'down', reasons: 'Too verbose' } : null),
      agent_submit_feedback: () => 'fb_1',
      agent_deep_verify: () => ({ verdict: 'flagged', summary: 'One claim is off.', points: [{ level: 'error', text: 'Wrong year' }, { level: 'info', text: 'Fine otherwise' }], model: 'reviewer-1' }),
    },
  });
  try {
    await show(page, answeredTask());
    await waitFor('feedback rows', () => calls.filter((c) => c.name === 'agent_get_feedback').length >= 2);
    const cards = page.locator('.answer-card');
    // The first answer was rated down earlier: its Helpful does nothing.
    await cards.nth(0).hover();
    await cards.nth(0).locator('button:text-is("Helpful")').click();
    // The last answer: Helpful once.
    await cards.nth(1).hover();
    await cards.nth(1).locator('button:text-is("Helpful")').click();
    await cards.nth(1).locator('button:text-is("Helpful")').click();
    await page.waitForSelector('text=Thanks for the encouragement!');
    await waitFor('the rating', () => calls.some((c) => c.name === 'agent_submit_feedback'));
    assert.deepEqual(calls.filter((c) => c.name === 'agent_submit_feedback').map((c) => c.args), [{ messageId: 'a2', sessionId: 'oc-1', rating: 'up', reasons: null, detail: null }]);

    // Verify: the report of the back end, named by the back-end session.
    await cards.nth(1).locator('button:text-is("Verify answer")').click();
    await page.waitForSelector('.verify-report');
    assert.deepEqual(calls.find((c) => c.name === 'agent_deep_verify').args, { sessionId: 'oc-1', messageId: 'a2' });
    assert.equal(await page.textContent('.verify-title'), 'Verification found issues · reviewer-1');
    assert.deepEqual(await page.locator('.verify-report li').allTextContents(), ['● Wrong year', '· Fine otherwise']);

    // Not helpful on a fresh answer: the form's reasons and detail.
    await show(page, answeredTask({ id: 'task_rate2', messages: answeredTask().messages.map((m) => ({ ...m, id: `${m.id}b` })) }));
    const last = page.locator('.answer-card').nth(1);
    await last.hover();
    await last.locator('button:text-is("Not helpful")').click();
    await page.click('.chip:text-is("Too verbose")');
    await page.click('.chip:text-is("Inaccurate")');
    await page.fill('.feedback-form textarea', 'dates wrong');
    await page.click('text=Submit feedback');
    await page.waitForSelector('.answer-card >> text=Thanks for the feedback — this helps me improve');
    await waitFor('the down rating', () => calls.filter((c) => c.name === 'agent_submit_feedback').length === 2);
    assert.deepEqual(calls.filter((c) => c.name === 'agent_submit_feedback')[1].args, {
      messageId: 'a2b', sessionId: 'oc-1', rating: 'down', reasons: 'Too verbose, Inaccurate', detail: 'Reasons: Too verbose, Inaccurate; dates wrong',
    });
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('a long conversation draws its last messages first and the rest as they come near; long answers parse in the worker under the policy', async () => {
  const { context, page, failures } = await openChat({ answers: { agent_get_feedback: null } });
  try {
    const now = Date.now();
    const long = `# Long answer\n\n${Array.from({ length: 400 }, (_, i) => `Line ${i} with **bold** and [a link][ref].`).join('\n\n')}\n\n[ref]: https://example.com/ref\n`;
    const messages = Array.from({ length: 300 }, (_, i) => ({
      id: `m${i}`, role: i % 2 ? 'assistant' : 'user', timestamp: now - (300 - i) * 1000,
      content: i === 299 ? long : i % 2 ? `Answer ${i}: see **this**.` : `Question ${i}`,
    }));
    await page.evaluate((task) => window.__store.getState().patch({ tasks: [task], activeTaskId: task.id }), {
      id: 'task_long', sessionId: null, agentId: 'general', streaming: false, lastResult: 'done', createdAt: now, updatedAt: now,
      ocSessionId: null, goal: '', longTaskId: null, deliverables: [], timeline: [], messages,
    });
    // The last answer (20 KB: the worker's) is drawn whole, its reference link resolved.
    await page.waitForFunction(() => [...document.querySelectorAll('.message')].pop()?.textContent.includes('Line 399 with bold'), null, { timeout: 30000 });
    assert.ok(await page.locator('.message:last-child a[href="https://example.com/ref"]').count() >= 400);
    assert.ok(page.workers().length >= 1, 'the Markdown worker started');
    const placeholders = await page.locator('.message-placeholder').count();
    assert.ok(placeholders > 200, `${placeholders} placeholders`);
    assert.equal(await page.locator('.message', { hasText: 'Question 0' }).count(), 0);
    // Scrolled to the top, the first messages are drawn.
    await page.evaluate(() => { document.querySelector('.conversation').scrollTop = 0; });
    await page.locator('.message', { hasText: 'Question 0' }).waitFor({ timeout: 15000 });
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('Verify without a session calls nothing; the agent tab asks for tool servers every 5 s only while it shows', async () => {
  const { context, page, failures, calls } = await openChat({
    answers: { agent_get_feedback: null, agent_list_mcp: [{ name: 'docs' }] },
    init: `(() => { const si = window.setInterval; window.setInterval = (f, ms, ...a) => si(f, ms === 5000 ? 250 : ms, ...a); })();`,
  });
  try {
    await show(page, answeredTask({ sessionId: null, ocSessionId: null }));
    const last = page.locator('.answer-card').nth(1);
    await last.hover();
    await last.locator('button:text-is("Verify answer")').click();
    await page.waitForSelector('text=No active conversation');
    assert.equal(calls.filter((c) => c.name === 'agent_deep_verify').length, 0);
    assert.equal(calls.filter((c) => c.name === 'agent_get_feedback').length, 0);

    assert.equal(calls.filter((c) => c.name === 'agent_list_mcp').length, 0);
    await page.click('.chat-header button[title^="Context panel"]');
    // The answer's link is an artifact, so not a reference as well.
    assert.equal(await page.textContent('.ctx-body a.ctx-item'), '🔗 a link');
    assert.equal(await page.getAttribute('.ctx-body a.ctx-item', 'target'), '_blank');
    await page.click('.ctx-tabs [data-tab="refs"]');
    await page.waitForSelector('.ctx-body >> text=No references yet');
    await page.click('.ctx-tabs [data-tab="agent"]');
    await page.waitForSelector('.ctx-agent >> text=Built-in tools: 7 · 1 extensions');
    assert.equal(await page.getAttribute('.ctx-agent .chip[title^="MCP"]', 'title'), 'MCP server: docs (connected)');
    await waitFor('polling', () => calls.filter((c) => c.name === 'agent_list_mcp').length >= 3);
    await page.click('.ctx-tabs [data-tab="artifacts"]');
    const n = calls.filter((c) => c.name === 'agent_list_mcp').length;
    // Three of the shortened poll intervals: a poll still running would have asked again.
    await new Promise((r) => setTimeout(r, 800));
    assert.equal(calls.filter((c) => c.name === 'agent_list_mcp').length, n);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('the cards around the conversation: collaboration strip, workflow delivery, file cards, memory tip, pending changes, e-mail draft, experience offer, dividers', async () => {
  const memoryVendor = await startVendor({ routes: { 'POST /engine/memory/mine': { body: { memories: [{ memory: `Prefers PDF ${XSS}` }] } } } });
  const { context, page, failures, calls, dialogs } = await openChat({
    answers: { agent_get_feedback: null, agent_permission_reply: null },
    init: `window.__ORV_VENDOR_ORIGIN__ = ${JSON.stringify(memoryVendor.origin)}; localStorage.setItem('qv-token', 'tok-1');`,
  });
  try {
    // The built-in workflows are in place once the start-up has merged the vendor's list.
    await page.waitForFunction(() => window.__store.getState().workflows.some((w) => w.id === 'wf-market-research'));
    // Room for the conversation beside four cards above the composer.
    await page.setViewportSize({ width: 1280, height: 1600 });
    const now = Date.now();
    await page.evaluate(({ now, XSS }) => {
      const s = window.__store.getState();
      s.patch({
        user: { id: 'u-1', email: 'a@b.c', name: 'A', plan: 'free', token_balance: 0 },
        activeWorkflowId: 'wf-market-research',
        tasks: [{
          id: 't-cards', sessionId: 's-cards', agentId: 'general', streaming: false, lastResult: 'done', createdAt: now, updatedAt: now, ocSessionId: null, goal: '', longTaskId: null,
          deliverables: [], collabTemplateId: 'multi-expert-review',
          messages: [
            { id: 'u1', role: 'user', content: 'review it', timestamp: now },
            { id: 'a1', role: 'assistant', content: `Saved /home/me/out/report.docx ${XSS} and /home/me/out/plan.pdf and /home/me/out/plan.pdf`, timestamp: now },
          ],
          timeline: [{ id: 'e1', kind: 'tool', label: 'bash', status: 'done', at: now }],
          tickets: [{ id: 'k1', agentName: 'Legal', status: 'completed', scriptNode: 'legal-review', steps: [] }],
        }],
        activeTaskId: 't-cards', rightPanelOpen: true,
        pendingPermission: { taskId: 't-cards', requestId: 'req-1', permission: 'edit', patterns: [`/w/${XSS}.ts`], tool: null, metadata: { files: [{ path: `/w/${XSS}.ts`, patch: '@@ -1 +1 @@\n-a\n+b', type: 'update' }] } },
        pendingEmailDraft: { to: `x@y.z ${XSS}`, subject: XSS, from: 'me@y.z', bodyPreview: `line1\n${XSS}` },
        pendingFlywheelEnhance: { ocSessionId: 's-cards', agentId: 'mkt-1', agentName: XSS, toolCallCount: 4 },
      });
    }, { now, XSS });

    // The collaboration strip: the script's nodes, the legal node done from its ticket.
    await page.waitForSelector('.collab-strip');
    const states = await page.$$eval('.collab-node', (b) => b.map((x) => x.dataset.state));
    assert.ok(states.includes('done') && states.includes('pending'), JSON.stringify(states));
    // The workflow's progress card stands in for the step list; its delivery card lists the files.
    await page.waitForSelector('.workflow-progress');
    assert.equal(await page.$$eval('.workflow-delivery .file-card', (c) => c.length), 2, await page.innerHTML('.conversation-inner'));
    // File cards under the answer (the repeated PDF once), each with its label and Preview.
    assert.deepEqual(await page.$$eval('.answer-card .file-card .file-kind', (c) => c.map((x) => x.textContent)), ['Word document', 'PDF document']);
    await page.click('.answer-card .file-card >> text=Preview');
    await page.waitForSelector('[role="dialog"][aria-label="File preview"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[role="dialog"]', { state: 'detached' });
    // Artifacts: document entries with their list labels.
    assert.deepEqual(await page.$$eval('.ctx-doc .small', (c) => c.map((x) => x.textContent)), ['PDF 文档', 'Word 文档']);

    // The memory tip 3 s after the conversation appears, from the vendor's memory.
    await page.waitForSelector('.memory-tip', { timeout: 30_000 });
    assert.equal(await page.textContent('.memory-tip-text'), `I remember: Prefers PDF ${XSS}`);
    const asked = (await memoryVendor.requests()).filter((r) => r.path === '/engine/memory/mine');
    assert.equal(asked.length, 1);
    assert.deepEqual(asked[0].body, { user_id: 'u-1', query: '' });
    assert.equal(asked[0].headers.authorization, 'Bearer tok-1');
    await page.click('button[title="Dismiss this memory"]');
    assert.equal(await page.$('.memory-tip'), null);

    // The e-mail card closes on either button and sends nothing.
    assert.ok((await page.textContent('.email-draft-card')).includes(`To${'x@y.z ' + XSS}`));
    await page.click('.email-draft-card >> text=Reviewed — send it');
    assert.equal(await page.$('.email-draft-card'), null);
    assert.equal(await page.evaluate(() => window.__store.getState().pendingEmailDraft), null);

    // The experience offer: Save of a session the back end cannot read shows the failure with Retry;
    // Later closes it.
    await page.click('.experience-card >> text=Save experience');
    await page.waitForSelector('.experience-card >> text=Retry');
    await page.click('.experience-card >> text=Later');
    assert.equal(await page.$('.experience-card'), null);

    // The pending change above the permission bar: Accept answers "once" for the shown request.
    await page.waitForSelector('.pending-changes .diff-card');
    await page.click('.pending-changes >> text=Accept changes');
    await page.waitForFunction(() => !window.__store.getState().pendingPermission);
    const replies = calls.filter((c) => c.name === 'agent_permission_reply').map((c) => c.args);
    assert.deepEqual(replies, [{ requestId: 'req-1', reply: 'once' }]);
    assert.equal(await page.$('.pending-changes'), null);

    // The context panel's divider: a drag left widens it, bounded at 400 px.
    const divider = await page.$('[role="separator"][aria-label="Resize context panel"]');
    const box = await divider.boundingBox();
    await page.mouse.move(box.x + 2, box.y + 50);
    await page.mouse.down();
    await page.mouse.move(box.x - 60, box.y + 50, { steps: 3 });
    await page.mouse.up();
    assert.equal(Math.round((await (await page.$('.context-panel')).boundingBox()).width), 318);
    await divider.focus();
    for (let i = 0; i < 10; i++) await page.keyboard.press('ArrowLeft');
    assert.equal(Math.round((await (await page.$('.context-panel')).boundingBox()).width), 400);

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
    await memoryVendor.stop();
  }
});
