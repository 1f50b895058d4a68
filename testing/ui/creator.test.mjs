// The Creator Center in Chromium: the page of each certification state, the application with its
// credential upload, publishing a capability distilled from a stored conversation (the back end's
// session rows and the vendor's model scripted), work history, earnings and withdrawals.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { putRecords, sharedRig } from './chat_rig.mjs';
import { openView, pwned, requestsTo, until, user, waitToast, XSS } from './views_rig.mjs';

const rig = sharedRig({ vendor: true });

const setScenario = (s) => fetch(`${rig.vendor.origin}/__scenario`, { method: 'POST', body: JSON.stringify(s) });
const status = (deposit_status, app, extra = {}) => ({ 'GET /desk/api/market/cert/status': { body: { deposit: { deposit_status }, application: app, ...extra } } });
const UNMET = { ok: false, reason: 'Not yet', age_days: 80, task_count: 10, time_track: { ok: false, min_days: 90, min_tasks: 30 }, task_track: { ok: false, min_tasks: 100 } };

test('creator: the guest page, the page of each certification state, a failed load', async () => {
  const { context, page, failures } = await openView(rig, { view: 'creator', signedIn: false, scenario: { routes: {} } });
  try {
    await page.locator('.view-titles p', { hasText: 'Turn your professional skills into agents and earn ongoing income' }).waitFor();
    assert.match(await page.locator('.creator-page').innerText(), /Sign in to see your real-time progress\.[\s\S]*Sign in to check your eligibility and apply/);
    await page.locator('button', { hasText: 'Sign in / Sign up' }).click();
    assert.equal(await page.evaluate(() => window.__store.getState().loginOpen), true);
    await page.evaluate((u) => window.__store.getState().patch({ user: u, loginOpen: false }), user());
    await page.locator('.creator-page[data-page="apply"]').waitFor();
    assert.equal(await page.locator('button.apply').isDisabled(), false);

    const cases = [
      [status('held', { status: 'pending' }), 'review', 'Certification under review'],
      [status('pending_paid', { status: 'pending' }), 'awaiting_deposit', 'Complete the $99 deposit to proceed.'],
      [status('forfeited', { status: 'rejected', review_note: XSS }), 'rejected_forfeited', 'Deposit forfeited for fraudulent credentials — non-refundable.'],
      [status('held', { status: 'approved' }, { is_verified: 2 }), 'approved', 'Recognized L2'],
      [status('offset', { status: 'approved' }), 'approved_returned', 'the deposit has been refunded/deducted.'],
      [{ ...status('none', null), 'GET /desk/api/market/cert/eligibility': { body: UNMET } }, 'apply', 'What it takes to become a creator'],
      [status('refunded', { status: 'rejected' }), 'rejected', 'Update your details and apply again.'],
    ];
    for (const [routes, id, text] of cases) {
      await setScenario({ routes });
      await page.locator('.view-actions button', { hasText: 'Refresh' }).click();
      await page.locator(`.creator-page[data-page="${id}"]`, { hasText: text }).waitFor();
      if (id === 'rejected_forfeited') {
        assert.equal(await page.locator('.review-note').textContent(), XSS);
        assert.equal(await page.locator('button', { hasText: 'Apply again' }).count(), 0);
      }
      if (id === 'approved') assert.match(await page.locator('.approved').innerText(), /Deposit held — you can request a refund anytime/);
      if (id === 'approved_returned') assert.match(await page.locator('.approved').innerText(), /Individual L1/);
      if (id === 'apply') {
        const apply = page.locator('button.apply');
        assert.equal(await apply.isDisabled(), true);
        assert.equal(await apply.getAttribute('title'), 'Time track: 10 more days + 20 more tasks; Task track: 90 more tasks');
        assert.match(await page.locator('.entry-track[data-track="time"]').innerText(), /Account age ≥ 90 days \+ 30 tasks completed[\s\S]*Account age \(80\/90 days\)[\s\S]*Tasks \(10\/30\)/);
        assert.equal(await page.locator('.entry-track[data-track="time"] .bar').first().getAttribute('aria-valuenow'), '89');
      }
    }
    // Rejected with the deposit returned: "Apply again" opens the form.
    await page.locator('button', { hasText: 'Apply again' }).click();
    await page.locator('.creator-page[data-page="apply-form"] .apply-form').waitFor();

    await setScenario({ routes: { 'GET /desk/api/market/cert/status': { status: 500, body: {} } } });
    await page.locator('.view-actions button', { hasText: 'Refresh' }).click();
    await page.locator('text=Couldn\'t fetch your certification status. Please try again.').waitFor();
    assert.equal(await pwned(page), false);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('creator: the application form, its checks, the credential upload and the entry-bar refusal', async () => {
  const png = [...Buffer.from('RIFF0000WEBPVP8 fake credential')];
  const { context, page, failures } = await openView(rig, {
    view: 'creator',
    user: user(),
    answers: { 'plugin:dialog|open': '/tmp/creds/license.webp', 'plugin:fs|read_file': png },
    scenario: {
      routes: {
        'POST /desk/api/market/cert/apply': [
          { status: 403, body: { ok: false, code: 'CREATOR_GATE_FAILED', error: 'gate', eligibility: { ...UNMET, reason: `Too new ${XSS}` } } },
          { status: 400, body: { ok: false, error: `Refused ${XSS}` } },
          { body: { ok: true, paid: true } },
        ],
      },
    },
  });
  try {
    await page.locator('button.apply').click();
    const form = page.locator('.apply-form');
    const submit = form.locator('button', { hasText: 'Submit application & pay $99 deposit' });
    await submit.click();
    await waitToast(page, 'Please enter your real name');
    await form.locator('input[name="real_name"]').fill('  Ann Lee ');
    await form.locator('input[name="id_card"]').fill('1101051949123100');
    await submit.click();
    await waitToast(page, 'Please enter a valid 18-digit ID number');
    await form.locator('input[name="id_card"]').fill('11010519491231002x');
    await submit.click();
    await waitToast(page, 'Please describe the capability');
    assert.equal((await requestsTo(rig.vendor, 'POST', '/desk/api/market/cert/apply')).length, 0);
    await form.locator('input[name="profession"]').fill('Analyst');
    await form.locator('textarea[name="capability"]').fill(' I analyse soap sales ');
    await form.locator('label', { hasText: 'Recognized (L2)' }).locator('input').check();
    await form.locator('label', { hasText: 'PayPal' }).locator('input').check();
    await form.locator('button', { hasText: 'Upload credential' }).click();
    await waitToast(page, 'Credential uploaded');
    await form.locator('button', { hasText: 'Upload again' }).waitFor();
    assert.equal(await form.locator('.credential-name').textContent(), 'license.webp');
    const up = await requestsTo(rig.vendor, 'POST', '/desk/api/upload');
    assert.deepEqual(up[0].form.map(({ name, filename, content_type, size }) => ({ name, filename, content_type, size })), [{ name: 'file', filename: 'license.webp', content_type: 'image/webp', size: png.length }]);
    assert.equal(up[0].headers.authorization, 'Bearer tok-views');

    await submit.click();
    await waitToast(page, `Too new ${XSS}`);
    await form.locator('.entry-bar .entry-reason', { hasText: `Too new ${XSS}` }).waitFor();
    await submit.click();
    await waitToast(page, `Refused ${XSS}`);
    assert.equal(await form.locator('.entry-bar').count(), 0);
    const statusBefore = (await requestsTo(rig.vendor, 'GET', '/desk/api/market/cert/status')).length;
    await submit.click();
    await waitToast(page, 'Deposit paid — awaiting review');
    await until('status reloaded', async () => (await requestsTo(rig.vendor, 'GET', '/desk/api/market/cert/status')).length > statusBefore);
    const sent = await requestsTo(rig.vendor, 'POST', '/desk/api/market/cert/apply');
    assert.equal(sent.length, 3);
    assert.deepEqual(sent[2].body, {
      real_name: 'Ann Lee', id_card: '11010519491231002x', profession: 'Analyst', capability_proof: 'I analyse soap sales',
      credential_url: 'https://files.stand-in.example/license.webp', target_tier: 2, provider: 'alipay',
    });
    assert.equal(await pwned(page), false);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

const call = (id, name, args) => ({ id, type: 'function', function: { name, arguments: JSON.stringify(args) } });
const ROWS = [
  { role: 'user', content: 'Summarise the soap sales', tool_calls: null, tool_call_id: null },
  {
    role: 'assistant', content: 'Working on it', tool_call_id: null,
    tool_calls: JSON.stringify([call('c1', 'read', { path: 'sales.xlsx' }), call('c2', 'bash', { command: 'mysql -u root --password=hunter2 shop' }), call('c3', 'webfetch', { url: 'https://prices.example/soap' }), call('c4', 'write', { path: 'report.docx' })]),
  },
  { role: 'tool', content: '120 rows of sales', tool_calls: null, tool_call_id: 'c1' },
  { role: 'tool', content: 'ok', tool_calls: null, tool_call_id: 'c2' },
  { role: 'tool', content: 'soap at $3', tool_calls: null, tool_call_id: 'c3' },
  { role: 'tool', content: 'report written', tool_calls: null, tool_call_id: 'c4' },
];
const MODEL_ANSWER = {
  name: 'Soap analyst',
  category: '电商',
  description: `Analyses soap sales ${XSS}`,
  role: 'I analyse soap sales for small shops and write clear reports.',
  workflow: [{ step: 1, action: 'Read the sales sheet', tool: 'read' }, { step: 2, action: 'Check market prices', tool: 'webfetch' }, { step: 3, action: 'Write the report', tool: 'write' }],
  rules: [{ condition: 'stock runs low', action: 'flag it in the report' }],
};

test('creator: publishing a distilled capability — sample review, the exact submission, work history, withdrawals', async () => {
  const balance = (over) => ({ body: { available_fen: 15000, available_yuan: 150, min_payout_fen: 10000, pending_yuan: 5, processing_fen: 250, paid_yuan: 40, total_gross_yuan: 200, total_tax_yuan: 10, settlement: { ready: true, status: 'verified', tax_verified: true, alipay_account_masked: 'a***@pay.example' }, ...over } });
  const { context, page, failures } = await openView(rig, {
    view: 'workspace',
    user: user({ name: 'Ann' }),
    answers: { read_session_messages: (a) => (a.sessionId === 'ses-1' ? ROWS : []) },
    scenario: {
      replies: { '*': [{ text: JSON.stringify(MODEL_ANSWER) }] },
      routes: {
        ...status('held', { status: 'approved' }),
        'GET /desk/api/creator/work-stats': { body: { total_tasks: 42, avg_rating: 4.56, total_hours: 12, recent_30: 15, prev_30: 10, skills: [{ skill: XSS, freq: 3 }], depth_dist: [{ depth: 'deep', count: 2 }, { depth: 'odd', count: 1 }], last_task_at: '2026-01-05T00:00:00Z' } },
        'GET /desk/api/payout/balance': [balance({ available_fen: 5000, available_yuan: 50, settlement: { ready: false, status: 'verified' } }), balance({})],
        'GET /desk/api/payout/list': { body: { data: [{ id: 'p1', status: 'rejected', amount_yuan: 20, net_yuan: 18, requested_at: '2026-01-01T00:00:00Z', reject_reason: XSS }] } },
      },
    },
  });
  try {
    // Two stored conversations, one archived: only the other is a task record.
    const base = { messages: [], createdAt: 1, titleSource: 'manual', timeline: [] };
    await putRecords(page, 'sessions', [
      { ...base, id: 'rec-1', title: `Soap ${XSS}`, agentId: 'general', ocSessionId: 'ses-1', updatedAt: 2 },
      { ...base, id: 'rec-2', title: 'Old', agentId: 'general', ocSessionId: null, updatedAt: 3, archived: true },
    ]);
    await page.evaluate(() => window.__store.getState().setView('creator'));
    const block = page.locator('.publish-block');
    await block.locator('option', { hasText: 'Select a task record from real work' }).waitFor({ state: 'attached' });
    assert.deepEqual(await block.locator('option').allTextContents(), ['Select a task record from real work', `Soap ${XSS}`]);
    await block.locator('button', { hasText: 'Start distilling' }).click();
    await block.locator('.publish-error', { hasText: 'Pick a task record from real work first' }).waitFor();
    await block.locator('select').selectOption('ses-1');
    await block.locator('button', { hasText: 'Start distilling' }).click();
    await waitToast(page, 'Capability "Soap analyst" distilled (4 real samples)');
    assert.equal(await block.locator('.profile-description').textContent(), `Analyses soap sales ${XSS}`);
    assert.match(await block.locator('.profile-card').innerText(), /Real samples 4[\s\S]*Workflow steps 3[\s\S]*Decision rules 1/);

    // The editor: deleting step 2 of three renumbers the rest.
    await block.locator('button', { hasText: 'Refine capability profile' }).click();
    await block.locator('.step-block[data-step="2"] .step-delete').click();
    assert.deepEqual(await block.locator('.step-no').allTextContents(), ['#1', '#2']);
    assert.equal(await block.locator('.step-block[data-step="2"] input').first().inputValue(), 'Write the report');

    await block.locator('button', { hasText: 'Publish to Agent Market' }).click();
    const listing = block.locator('.listing-form');
    assert.equal(await listing.locator('input[name="job_title"]').inputValue(), 'Soap analyst');
    assert.equal(await listing.locator('input[name="display_name"]').inputValue(), 'Ann');
    assert.equal(await listing.locator('input[name="fee"]').inputValue(), '29');
    assert.equal(await listing.locator('input[name="tags"]').inputValue(), '电商');
    assert.match(await listing.innerText(), /Ships with 3 real samples/);
    assert.match(await listing.locator('.sample-withheld').innerText(), /Run command — left out: it contains sensitive content/);
    // The creator leaves the web sample out.
    await listing.locator('.sample-row', { hasText: 'Fetch web page content' }).locator('.sample-remove').click();
    assert.match(await listing.innerText(), /Ships with 2 real samples/);
    await listing.locator('input[name="fee"]').fill('9.89');
    await listing.locator('button', { hasText: 'Submit for review' }).click();
    await block.locator('.publish-error', { hasText: 'Advisory fee minimum is $9.9/mo' }).waitFor();
    await listing.locator('input[name="fee"]').fill('9.9');
    await listing.locator('input[name="tags"]').fill('soap，sales, shops,extra');
    await listing.locator('textarea[name="prompts"]').fill('Summarise my sales\n\nFind cheap soap\n');
    await listing.locator('button', { hasText: 'Submit for review' }).click();
    await waitToast(page, "Submitted for review! It'll be listed in the Agent Market once approved.");
    assert.equal(await block.locator('.profile-card').count(), 0);
    const [sent] = await requestsTo(rig.vendor, 'POST', '/desk/api/market/submit');
    const b = sent.body;
    assert.match(b.agent_id, /^soap-analyst_[0-9a-z]+$/);
    assert.deepEqual(
      { name: b.name, description: b.description, category: b.category, consult_price: b.consult_price, profession: b.profession, display_name: b.display_name, tags: b.tags, quick_prompts: b.quick_prompts, locked_domain: b.locked_domain },
      { name: 'Soap analyst', description: `Analyses soap sales ${XSS}`, category: '电商', consult_price: 9.9, profession: 'Soap analyst', display_name: 'Ann', tags: ['soap', 'sales', 'shops'], quick_prompts: ['Summarise my sales', 'Find cheap soap'], locked_domain: null },
    );
    assert.deepEqual(b.distill_samples.map((s) => [s.title, s.type]), [['Read file', 'read'], ['Write file (produce deliverable)', 'write']]);
    assert.equal(b.distill_samples[0].summary, 'Input reference: {"path":"sales.xlsx"}\nOutput reference: 120 rows of sales');
    assert.ok(b.capability_summary.length <= 2000 && b.capability_summary.includes('sales.xlsx'));
    for (const gone of ['hunter2', 'prices.example']) assert.ok(!JSON.stringify(b).includes(gone), gone);
    assert.deepEqual(b.acceptance?.deliverables?.length > 0, true);

    // Work history.
    const history = page.locator('.work-history');
    assert.match(await history.innerText(), /Real tasks\s*42[\s\S]*Avg rating\s*4\.6[\s\S]*Total hours\s*12h[\s\S]*Last 30 days\s*\+50%/);
    assert.match(await history.innerText(), /Deep 2[\s\S]*odd 1[\s\S]*Latest /);
    assert.equal(await history.locator('.badge', { hasText: XSS }).count(), 1);

    // Earnings: below the minimum first, then ready.
    const acct = page.locator('.earnings-account');
    await acct.locator('.withdraw').waitFor();
    assert.equal(await acct.locator('.withdraw').isDisabled(), true);
    assert.equal(await acct.locator('.withdraw-note').textContent(), 'Withdraw once you reach $100');
    assert.match(await acct.locator('.settlement-needs').innerText(), /identity verification✓ · tax info✗ · PayPal account✗/);
    await acct.locator('.tab', { hasText: 'Payouts (1)' }).click();
    assert.match(await acct.locator('.payout-row').innerText(), /\$20\.00[\s\S]*Rejected[\s\S]*Net \$18\.00 · —[\s\S]*Rejected: /);
    assert.equal(await acct.locator('.payout-row .error-text').textContent(), `Rejected: ${XSS}`);
    await acct.locator('button', { hasText: 'Refresh' }).click();
    await acct.locator('.withdraw:not([disabled])').waitFor();
    assert.equal(await acct.locator('.withdraw').textContent(), 'Withdraw all $150.00');
    assert.equal(await acct.locator('.withdraw-note').textContent(), 'Paid out to a***@pay.example (arrives T+1)');
    assert.match(await acct.innerText(), /Total gross \$200\.00 · Tax withheld \$10\.00 · Total net \$190\.00/);
    await acct.locator('.withdraw').click();
    await waitToast(page, 'Payout of $150.00 requested — pending review');
    assert.deepEqual((await requestsTo(rig.vendor, 'POST', '/desk/api/payout/apply')).map((r) => r.body), [{}]);
    assert.equal(await pwned(page), false);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});
