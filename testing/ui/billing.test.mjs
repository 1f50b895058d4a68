// Billing, invite and artifacts in Chromium under the shell's policy: the views over the stand-in
// vendor's routes, the purchase dialog on the page clock with its QR code decoded, hostile texts.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import jsQR from 'jsqr';
import { pauseClockAhead, sharedRig, waitFor } from './chat_rig.mjs';
import { openView, pwned, requestsTo, toastTexts, until, user, waitToast, XSS } from './views_rig.mjs';

const rig = sharedRig({ vendor: true });

const routes = (r) => ({ routes: r });

test('billing: balance, plans with a membership override, packs, hostile names', async () => {
  const { context, page, failures } = await openView(rig, {
    view: 'billing',
    user: user({ plan: 'plus_en' }),
    scenario: routes({
      'GET /desk/api/pricing/public': {
        body: {
          memberships: [{ id: 'pro_en', credits: 15000 }],
          packs: [
            { id: 'p10', name: `Pack ${XSS}`, price: 10, credits: 1200 },
            { id: 'p20', name: 'Even', amount: 2000, credits: 2000 },
          ],
        },
      },
    }),
  });
  try {
    await page.locator('.view-titles h1', { hasText: 'Plans & balance' }).waitFor();
    await page.locator('.pack-card').first().waitFor();
    assert.equal(await page.locator('.balance-total').textContent(), '$17.50');
    assert.equal(await page.locator('.current-plan').textContent(), 'Current plan: Plus');
    const card = (k) => page.locator(`.plan-card[data-plan="${k}"]`);
    assert.match(await card('plus_en').innerText(), /Current/);
    assert.equal(await page.locator('.plan-card', { hasText: 'Recommended' }).count(), 0);
    assert.equal(await card('plus_en').locator('button').isDisabled(), true);
    for (const k of ['basic_en', 'pro_en', 'ultra_en']) assert.equal(await card(k).locator('button').isDisabled(), false, k);
    assert.equal(await card('free').locator('button').textContent(), 'Free');
    assert.equal(await card('pro_en').locator('.plan-includes').textContent(), 'Includes $150 credits · $120 credits/mo — power users');
    const first = page.locator('.pack-card').nth(0);
    assert.equal(await first.locator('h3').textContent(), `Pack ${XSS}`);
    assert.match(await first.innerText(), /Credited \$12/);
    assert.equal(await first.locator('.pack-bonus').textContent(), 'Bonus $2');
    const even = page.locator('.pack-card').nth(1);
    assert.match(await even.innerText(), /\$20[\s\S]*Credited \$20/);
    assert.equal(await even.locator('.pack-bonus').count(), 0);
    assert.equal(await pwned(page), false);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('billing: a top-up never asks a QR code; the phone-app guide copies the e-mail and refreshes', async () => {
  const { context, page, failures } = await openView(rig, {
    view: 'billing',
    user: user(),
    scenario: routes({ 'GET /desk/api/auth/me': { body: { id: 'u1', email: 'me@example.com', name: 'Me', plan: 'free', token_balance: 9000, subscription_balance: 1000 } } }),
  });
  try {
    await page.locator('.pack-card button', { hasText: 'Buy' }).click();
    const dialog = page.locator('.purchase-dialog');
    await dialog.locator('h3', { hasText: 'Top up in the Orvanta app' }).waitFor();
    assert.equal(await dialog.locator('h2').textContent(), 'Top up balance · Starter pack');
    assert.equal(await dialog.locator('.purchase-desc').textContent(), '$10 · Complete in the Orvanta app — Apple / Google Pay');
    assert.match(await dialog.innerText(), /Go to Balance → Top up, then pay/);
    await dialog.locator('.purchase-email').click();
    await until('copied', async () => (await dialog.locator('.purchase-email').innerText()).includes('Copied'));
    assert.deepEqual(await page.evaluate(() => window.__copied), ['me@example.com']);
    await dialog.locator('button', { hasText: "I've topped up" }).click();
    await dialog.locator('text=Balance updated').waitFor();
    assert.match(await dialog.innerText(), /\$100\.00 available now/);
    await page.locator('.purchase-dialog').waitFor({ state: 'detached', timeout: 30_000 });
    // The header's Top up opens the first pack the same way.
    await page.locator('.view-actions button', { hasText: 'Top up' }).click();
    await page.locator('.purchase-dialog h2', { hasText: 'Top up balance · Starter pack' }).waitFor();
    assert.equal((await requestsTo(rig.vendor, 'POST', '/v2/desktop/pay/generate')).length, 0);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

// Stops the page clock (it otherwise follows real time) so that only runFor moves it.
async function pauseClock(page) {
  await pauseClockAhead(page, 2000);
}

// The QR code the page shows, decoded from its pixels.
async function decodeQr(page) {
  const { data, width, height } = await page.evaluate(async () => {
    const img = document.querySelector('.pay-qr');
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height);
    return { data: Array.from(d.data), width: c.width, height: c.height };
  });
  assert.equal(width, 180);
  return jsQR(Uint8ClampedArray.from(data), width, height)?.data;
}

test('billing: a plan QR decodes to the order text; paid → success, closed after 1,800 ms', async () => {
  const content = 'https://pay.stand-in.example/o/ORDER-7?x=1';
  const { context, page, failures } = await openView(rig, {
    view: 'billing',
    user: user(),
    clock: true,
    scenario: routes({
      'POST /v2/desktop/pay/generate': { body: { qrContent: content, code: 'ORDER-7' } },
      'GET /v2/desktop/pay/status': [{ body: { status: 'pending' } }, { body: { status: 'paid', plan: 'pro_en', grantedCents: 12000 } }],
    }),
  });
  try {
    await pauseClock(page);
    await page.locator('.plan-card[data-plan="pro_en"] button').click();
    await page.locator('.pay-qr[src]').waitFor();
    assert.equal(await page.locator('.purchase-dialog h2').textContent(), 'Subscription · Pro');
    assert.equal(await decodeQr(page), content);
    const gen = await requestsTo(rig.vendor, 'POST', '/v2/desktop/pay/generate');
    assert.deepEqual(gen.map((r) => r.body), [{ plan: 'plan_pro' }]);
    assert.equal(gen[0].headers.authorization, undefined);
    // A tick while the previous answer is still on its way asks nothing; the second answer is "paid".
    // Ticks until an answer lands (a slow machine can let several ticks find one on its way).
    await waitFor('the paid answer', async () => {
      if (await page.locator('text=Payment successful').count()) return true;
      await page.clock.runFor(2500);
      await new Promise((r) => setTimeout(r, 150));
      return false;
    });
    const status = await requestsTo(rig.vendor, 'GET', '/v2/desktop/pay/status');
    assert.deepEqual(status.map((r) => r.query), ['?code=ORDER-7', '?code=ORDER-7']);
    await page.clock.runFor(1700);
    assert.equal(await page.locator('.purchase-dialog').count(), 1);
    await page.clock.runFor(200);
    await page.locator('.purchase-dialog').waitFor({ state: 'detached' });
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('billing: an unpaid code expires at 600 s, Regenerate asks a new one; nothing runs after closing', async () => {
  const { context, page, failures } = await openView(rig, { view: 'billing', user: user(), clock: true, scenario: routes({}) });
  try {
    await pauseClock(page);
    await page.locator('.plan-card[data-plan="basic_en"] button').click();
    await page.locator('.pay-qr[src]').waitFor();
    for (let t = 0; t < 600_000; t += 60_000) await page.clock.runFor(60_000);
    await page.clock.runFor(2500);
    await page.locator('.purchase-dialog .error-line', { hasText: 'QR code expired — click to regenerate' }).waitFor();
    const asked = (await requestsTo(rig.vendor, 'GET', '/v2/desktop/pay/status')).length;
    await page.clock.runFor(10_000);
    assert.equal((await requestsTo(rig.vendor, 'GET', '/v2/desktop/pay/status')).length, asked);
    await page.locator('.purchase-dialog button', { hasText: 'Regenerate' }).click();
    await page.locator('.pay-qr[src]').waitFor();
    assert.equal((await requestsTo(rig.vendor, 'POST', '/v2/desktop/pay/generate')).length, 2);
    await page.locator('.purchase-dialog button', { hasText: 'Close' }).click();
    await page.locator('.purchase-dialog').waitFor({ state: 'detached' });
    const before = (await rig.vendor.requests()).length;
    await page.clock.runFor(60_000);
    // A request a timer had sent would be on its way to the vendor (another process): a moment for it.
    await new Promise((r) => setTimeout(r, 200));
    assert.equal((await rig.vendor.requests()).length, before);
    // A plan whose pay QR cannot be made goes to the phone-app guide.
    await fetch(`${rig.vendor.origin}/__scenario`, { method: 'POST', body: JSON.stringify(routes({ 'POST /v2/desktop/pay/generate': { status: 503, body: 'busy' } })) });
    await page.locator('.plan-card[data-plan="ultra_en"] button').click();
    await page.locator('.purchase-dialog h3', { hasText: 'Subscribe in the Orvanta app' }).waitFor();
    assert.match(await page.locator('.purchase-dialog').innerText(), /Go to Balance → Plans, then subscribe/);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

const txn = (i, type, extra = {}) => ({ id: `t${i}`, type, type_label: `Label ${i}`, description: `Row ${i}`, amount: -10, amount_yuan: -0.1, created_at: '2026-01-05T10:00:00Z', ...extra });

test('billing history: spend rows, Load more, the Charges filter, hostile texts', async () => {
  const page1 = Array.from({ length: 50 }, (_, i) => txn(i, i % 2 ? 'ai_chat' : 'register_bonus', i === 0 ? { type_label: XSS, description: XSS, amount: 500, amount_yuan: 5, expires_at: '2026-02-01T00:00:00Z' } : {}));
  const page2 = Array.from({ length: 50 }, (_, i) => txn(50 + i, 'llm_cost'));
  const { context, page, failures } = await openView(rig, {
    view: 'billing',
    user: user(),
    scenario: routes({ 'GET /desk/api/billing/transactions': [{ body: { data: page1, total: 120 } }, { body: { data: page2, total: 120 } }, { body: { data: page1, total: 120 } }] }),
  });
  try {
    const rows = page.locator('.history-panel[data-tab="spend"] .history-row');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 50);
    assert.equal(await rows.first().locator('strong').textContent(), XSS);
    assert.equal(await rows.first().locator('.amount').textContent(), '+$5.00');
    assert.match(await rows.first().innerText(), / · Credits expire /);
    assert.equal(await rows.nth(1).locator('.amount').textContent(), '-$0.10');
    await page.locator('.load-more', { hasText: 'Load more (showing 50 / 120)' }).click();
    await page.locator('.load-more', { hasText: 'Load more (showing 100 / 120)' }).waitFor();
    const q = (await requestsTo(rig.vendor, 'GET', '/desk/api/billing/transactions')).map((r) => r.query);
    assert.deepEqual(q, ['?limit=50&offset=0', '?limit=50&offset=50']);
    await page.locator('.chip', { hasText: 'Charges' }).click();
    await until('charges only', async () => (await rows.count()) === 25);
    assert.equal(await page.locator('.load-more').count(), 0);
    assert.equal((await requestsTo(rig.vendor, 'GET', '/desk/api/billing/transactions'))[2].query, '?limit=50&offset=0');
    assert.equal(await pwned(page), false);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('billing history: each tab\'s rows, and its failure panel, toast and retry', async () => {
  const DAY = 86_400_000;
  let fail = true;
  const { context, page, failures } = await openView(rig, {
    view: 'billing',
    user: user(),
    failUrl: (u) => fail && /\/(billing\/transactions|payment\/history|employees\/history|market\/trial-summary|payout\/earnings)/.test(u),
    scenario: routes({
      'GET /desk/api/payment/history': { body: { orders: [{ order_no: 'ORD-0000-12345678', plan_name: XSS, status: 'paid', payment_provider: 'wechat', credits: 1500, amount_yuan: 9.9, created_at: '2026-01-02T08:00:00Z', paid_at: '2026-01-02T08:01:00Z' }] } },
      'GET /desk/api/employees/history': {
        body: {
          data: [
            { id: 'h1', agent_name: XSS, status: 'active', hired_at: '2026-01-01T00:00:00Z', expires_at: new Date(Date.now() + 2 * DAY - 60_000).toISOString(), monthly_price_yuan: 29 },
            { id: 'h2', agent_name: 'Old', status: 'expired', hired_at: '2025-01-01T00:00:00Z', expires_at: new Date(Date.now() + DAY).toISOString(), monthly_price_yuan: 9.9 },
          ],
        },
      },
      'GET /desk/api/market/trial-summary': { body: { data: [{ agent_id: 'a', agent_name: XSS, used: 3, total: 3, remaining: 0 }, { agent_id: 'b', agent_name: 'B', used: 1, total: 3, remaining: 2, last_used_at: '2026-01-03T00:00:00Z' }], total_agents: 2, total_used: 4 } },
      'GET /desk/api/payout/earnings': { body: { data: [{ id: 'e1', source: 'ugc_share', status: 'settled', period: '2026-01', share_yuan: 10, net_yuan: 8, tax_yuan: 2 }], total: 1 } },
    }),
  });
  try {
    const tabs = [
      ['Spend', 'spend', 'Failed to load records, please retry'],
      ['Orders', 'orders', 'Failed to load orders, please retry'],
      ['Hires', 'hires', 'Failed to load hires, please retry'],
      ['Trials', 'trials', 'Failed to load trials, please retry'],
      ['Earnings', 'earnings', 'Failed to load earnings, please retry'],
    ];
    for (const [label, id, toast] of tabs) {
      await page.locator('.history .tab', { hasText: label }).click();
      const panel = page.locator(`.history-panel[data-tab="${id}"]`);
      await panel.locator('text=Failed to load data').waitFor();
      await waitToast(page, toast);
    }
    fail = false;
    await page.locator('.history-failed button', { hasText: 'Retry' }).click();
    const earning = page.locator('.history-panel[data-tab="earnings"] .history-row');
    await earning.waitFor();
    assert.match(await earning.innerText(), /Creator share[\s\S]*Settled[\s\S]*2026-01 · Net \$8\.00 \(tax \$2\.00\)[\s\S]*\+\$10\.00/);
    await page.locator('.history .tab', { hasText: 'Orders' }).click();
    const order = page.locator('.history-panel[data-tab="orders"] .history-row');
    await order.waitFor();
    assert.equal(await order.locator('strong').textContent(), XSS);
    assert.match(await order.innerText(), /Paid[\s\S]*WeChat Pay · Credited \$15\.00[\s\S]* · Paid [\s\S]*12345678[\s\S]*\$9\.90/);
    await page.locator('.history .tab', { hasText: 'Hires' }).click();
    const hires = page.locator('.history-panel[data-tab="hires"] .history-row');
    await hires.first().waitFor();
    assert.match(await page.locator('.history-panel[data-tab="hires"] .history-summary').innerText(), /Total hires 2[\s\S]*Active 1[\s\S]*Expired 1/);
    assert.match(await hires.nth(0).locator('.hire-dates').innerText(), / → .* · Expires in 2d$/);
    assert.doesNotMatch(await hires.nth(1).innerText(), /Expires in/);
    await page.locator('.history .tab', { hasText: 'Trials' }).click();
    const trials = page.locator('.history-panel[data-tab="trials"] .history-row');
    await trials.first().waitFor();
    assert.match(await trials.nth(0).innerText(), /Exhausted[\s\S]*3\/3 · Hire required/);
    assert.match(await trials.nth(1).innerText(), /Last tried [\s\S]*1\/3 · 2 left/);
    assert.equal(await pwned(page), false);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('invite: the code, share text and rules with the bonus; copy and AI text toasts; failures', async () => {
  let fail = false;
  const { context, page, failures } = await openView(rig, {
    view: 'invite',
    failUrl: (u) => fail && u.includes('/referral/my'),
    scenario: routes({
      'GET /desk/api/referral/my': { body: { data: { code: 'INV-500', bonus_per_ref: 500, referrals: 4, rewarded: 2, pending: 2, earned: 1000 } } },
      'POST /desk/api/referral/ai/generate-copy': [{ body: { text: `Fresh ${XSS}` } }, { status: 500, body: {} }],
    }),
  });
  try {
    await page.locator('.invite-code').waitFor();
    assert.equal(await page.locator('.view-titles p').textContent(), "A friend's first payment rewards both with $5");
    const text = page.locator('.share-text');
    assert.equal(await text.inputValue(), 'Orvanta AI makes work faster! Use my invite code INV-500 to register — both get $5 in credits.');
    assert.match(await page.locator('.invite-rules').innerText(), /both of you get \$5 in credits\./);
    assert.match(await page.locator('.invite-figures').innerText(), /Invited\s*4[\s\S]*Rewarded\s*2[\s\S]*Pending\s*2[\s\S]*Total earned\s*\$10/);
    assert.match(await page.locator('.invite-pending').innerText(), /You have 2 friends who registered/);
    await page.locator('button', { hasText: 'Copy invite code' }).click();
    await waitToast(page, 'Invite code copied');
    await page.locator('button', { hasText: 'Copied' }).waitFor();
    await page.locator('button', { hasText: 'AI generate new text' }).click();
    await waitToast(page, 'New share text generated');
    assert.equal(await text.inputValue(), `Fresh ${XSS}`);
    const req = (await requestsTo(rig.vendor, 'POST', '/desk/api/referral/ai/generate-copy'))[0];
    assert.equal(req.headers['content-type'], 'application/json');
    assert.equal(req.headers.authorization, 'Bearer tok-views');
    await page.locator('button', { hasText: 'AI generate new text' }).click();
    await waitToast(page, 'Generation failed, using default text');
    assert.equal(await text.inputValue(), `Fresh ${XSS}`);
    await page.locator('button', { hasText: 'Copy all' }).click();
    await waitToast(page, 'Share text copied');
    assert.deepEqual(await page.evaluate(() => window.__copied), ['INV-500', `Fresh ${XSS}`]);
    await text.fill('');
    assert.equal(await page.locator('button', { hasText: 'Copy all' }).isDisabled(), true);
    // A network failure: the panel, the toast and Retry.
    fail = true;
    await page.evaluate(() => window.__store.getState().setView('billing'));
    await page.evaluate(() => window.__store.getState().setView('invite'));
    await page.locator('text=Failed to load invite info').first().waitFor();
    await waitToast(page, 'Failed to load invite info, please retry');
    fail = false;
    await page.locator('button', { hasText: 'Retry' }).click();
    await page.locator('.invite-code').waitFor();
    assert.equal(await pwned(page), false);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});

test('invite: a refused copy asks to copy by hand', async () => {
  const { context, page } = await openView(rig, { view: 'invite', clipboardFails: true, scenario: routes({}) });
  try {
    await page.locator('button', { hasText: 'Copy invite code' }).click();
    await waitToast(page, 'Copy failed, please select and copy manually');
    assert.ok(!(await toastTexts(page)).includes('Invite code copied'));
  } finally {
    await context.close();
  }
});

const answer = (content, timestamp) => ({ id: `m${timestamp}`, role: 'assistant', content, timestamp });

test('artifacts: videos and their states; documents and links of every task; hostile texts', async () => {
  let fail = true;
  const { context, page, failures } = await openView(rig, {
    view: 'content',
    failUrl: (u) => fail && u.includes('/ai/video/my'),
    scenario: routes({
      'GET /desk/api/ai/video/my': {
        body: {
          videos: [
            { id: 'v1', status: 'completed', video_url: `${rig.vendor.origin}/v1.mp4`, story: XSS, resolution: '720p', final_sec: 15, charged_yuan: 3, created_at: '2026-01-02T10:00:00Z' },
            { id: 'v2', status: 'processing', story: '', resolution: '', charged_yuan: 0, created_at: '2026-01-02T11:00:00Z' },
            { id: 'v3', status: 'failed', video_url: 'javascript:window.__pwned=1', story: 'bad', charged_yuan: 0 },
          ],
        },
      },
    }),
  });
  try {
    await page.locator('text=Failed to load videos').first().waitFor();
    await waitToast(page, 'Failed to load videos, please retry');
    fail = false;
    await page.locator('button', { hasText: 'Retry' }).click();
    const cards = page.locator('.video-card');
    await cards.first().waitFor();
    assert.match(await page.locator('.videos-tab .history-summary').innerText(), /Total 3 tasks[\s\S]*Completed 2/);
    assert.equal(await cards.nth(0).locator('.video-story').textContent(), XSS);
    assert.equal(await cards.nth(0).locator('.video-status').textContent(), 'Done');
    assert.match(await cards.nth(0).innerText(), /720p · 15s · Cost \$3/);
    assert.equal(await cards.nth(0).locator('a', { hasText: 'Download' }).getAttribute('href'), `${rig.vendor.origin}/v1.mp4`);
    assert.equal(await cards.nth(1).locator('.video-status').textContent(), 'Generating');
    assert.match(await cards.nth(1).innerText(), /\(no script\)[\s\S]*—/);
    assert.equal(await cards.nth(1).locator('a').count(), 0);
    assert.equal(await cards.nth(2).locator('a, video').count(), 0);
    assert.equal(await page.locator('a[href^="javascript"]').count(), 0);

    // Documents and links: none yet, then from two tasks.
    await page.locator('.tab', { hasText: 'Documents & Links (0)' }).click();
    await page.locator('button', { hasText: 'Create your first deliverable' }).click();
    assert.deepEqual(await page.evaluate(() => [window.__store.getState().view, window.__store.getState().input]), ['workspace', 'Make a one-page project summary document about my current work and deliver it as a Word file.']);
    await page.evaluate(([many, shared, xss]) => {
      const st = window.__store.getState();
      const task = (id, agentId, messages) => ({ ...st.tasks[0], id, agentId, messages });
      window.__store.setState({
        tasks: [
          task('ta', 'general', [many, shared]),
          task('tb', 'nobody-known', [shared, { id: 'x', role: 'assistant', content: `[${xss}](javascript:alert(1)) and [${xss}](https://evil.example/${encodeURIComponent(xss)})`, timestamp: 50 }]),
        ],
      });
      st.setView('content');
    }, [answer(Array.from({ length: 20 }, (_, i) => `/w/report${i}.docx`).join(' '), 100), answer('See [Docs](https://docs.example/a)', 200), XSS]);
    // The first task's 21 mentions give its 12 newest artifacts (the link and 11 documents).
    await page.locator('.tab', { hasText: 'Documents & Links (14)' }).click();
    const rows = page.locator('.artifact-row');
    await rows.first().waitFor();
    assert.match(await page.locator('.docs-tab .history-summary').innerText(), /Total 14 artifacts[\s\S]*Documents 11[\s\S]*Links 3/);
    assert.equal(await page.locator('.artifact-row[data-kind="link"] a[href="https://docs.example/a"]').count(), 2);
    assert.equal(await page.locator('.artifact-title', { hasText: XSS }).count(), 1);
    assert.equal(await page.locator('a[href^="javascript"]').count(), 0);
    assert.match(await page.locator('.artifact-row[data-kind="doc"]').first().innerText(), /report19\.docx[\s\S]*docx[\s\S]*\/w\/report19\.docx[\s\S]* · /);
    assert.equal(await pwned(page), false);
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
  }
});
