// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { CapabilityProfile } from '../capability/profile';
import { credentialType } from '../api/creator';
import { addStep, applicationError, buildSubmission, creatorPage, eligibilityHover, feeOf, isValidIdNumber, last30, manifestOf, quickPrompts, removeStep, splitTags, validateManifest, withdrawRefusal, withdrawState } from './rules';

const status = (deposit_status: string | undefined, app: string | undefined) => ({ deposit: deposit_status ? { deposit_status } : {}, application: app ? { status: app } : {} });

describe('creator page', () => {
  it.each([
    ['held', 'approved', 'approved'],
    ['refunded', 'approved', 'approved_returned'],
    ['offset', 'approved', 'approved_returned'],
    ['paid', 'approved', 'apply'],
    ['paid', 'pending', 'review'],
    ['held', 'pending', 'review'],
    ['pending_paid', 'pending', 'awaiting_deposit'],
    ['none', 'pending', 'apply'],
    ['forfeited', 'rejected', 'rejected_forfeited'],
    ['refunded', 'rejected', 'rejected'],
    [undefined, 'rejected', 'rejected'],
    [undefined, undefined, 'apply'],
    ['held', undefined, 'apply'],
  ])('deposit %s × application %s → %s', (d, a, page) => expect(creatorPage(status(d, a))).toBe(page));
});

describe('entry bar', () => {
  it('lists what each unmet track needs', () => {
    const e = { ok: false, age_days: 80, task_count: 10, time_track: { ok: false, min_days: 90, min_tasks: 30 }, task_track: { ok: false, min_tasks: 100 } };
    expect(eligibilityHover(e)).toBe('Time track: 10 more days + 20 more tasks; Task track: 90 more tasks');
  });
  it('uses the default minimums and never goes below 0', () => {
    expect(eligibilityHover({ age_days: 200, task_count: 5, time_track: { ok: false }, task_track: { ok: true } })).toBe('Time track: 0 more days + 25 more tasks');
    expect(eligibilityHover({ time_track: { ok: true }, task_track: { ok: true } })).toBe("You don't meet the creator requirements yet — complete more real tasks first.");
  });
});

describe('application form', () => {
  it.each([
    ['11010519491231002x', true], ['11010519491231002X', true], ['110105194912310021', true],
    ['1101051949123100', false], ['11010519491231002Y', false], ['x10105194912310021', false], ['', false],
  ])('ID number %s: %s', (id, ok) => expect(isValidIdNumber(id)).toBe(ok));

  it('refuses in order: name, ID number, capability', () => {
    const f = { realName: ' ', idCard: 'bad', profession: '', capability: '', credentialUrl: '', tier: 1 as const, provider: 'balance' as const };
    expect(applicationError(f)).toBe('Please enter your real name');
    expect(applicationError({ ...f, realName: 'A' })).toBe('Please enter a valid 18-digit ID number');
    expect(applicationError({ ...f, realName: 'A', idCard: '11010519491231002x' })).toBe('Please describe the capability');
  });

  it.each([['photo.PNG', 'image/png'], ['scan.pdf', 'application/pdf'], ['a.webp', 'image/webp'], ['b.jpeg', 'image/jpeg'], ['noext', 'image/jpeg']])('content type of %s', (n, t) => expect(credentialType(n)).toBe(t));
});

function profile(over: Partial<CapabilityProfile> = {}): CapabilityProfile {
  return {
    meta: { name: 'Soap analyst', category: '电商', description: 'Analyses soap sales.', creator: 'me', version: '1.0.0', createdAt: 1, sourceSessionId: 's', sampleCount: 3, lockedDomain: '电商' },
    role: 'I analyse soap sales for shops.',
    workflow: [{ step: 1, action: 'Read the sales sheet', tool: 'read' }, { step: 2, action: 'Write the report', tool: 'write' }],
    samples: [
      { tool: 'read', purpose: 'Read sales', inputSummary: 'sales.xlsx', outputSummary: '120 rows' },
      { tool: 'bash', purpose: 'Log in', inputSummary: 'curl -u admin --password hunter2', outputSummary: 'ok' },
      { tool: 'webfetch', purpose: 'Check prices', inputSummary: 'https://shop.example', outputSummary: 'x'.repeat(300) },
    ],
    rules: [{ condition: 'stock is low', action: 'flag it' }],
    acceptance: { deliverables: [{ kind: 'report', description: 'A report' }] },
    ...over,
  };
}
const form = { jobTitle: ' Soap analyst pro ', displayName: '', fee: '29', tags: 'a, b，c,d', prompts: '' };

describe('listing', () => {
  it.each([['9.89', false], ['9.9', true], ['', false], ['abc', false], ['100', true]])('fee %s accepted: %s', (t, ok) => expect(feeOf(t).ok).toBe(ok));
  it('fee refusal text', () => expect(feeOf('9.89')).toEqual({ ok: false, error: 'Advisory fee minimum is $9.9/mo' }));

  it('tags and prompts', () => {
    expect(splitTags('Amazon research，competitors, ,data research，extra')).toEqual(['Amazon research', 'competitors', 'data research']);
    expect(splitTags(' ,，')).toEqual([]);
    expect(quickPrompts('one\n\n two \nthree\nfour')).toEqual(['one', 'two', 'three']);
  });

  it('deleting step 2 of three renumbers 1 and 2; adding takes the next number', () => {
    const steps = [{ step: 1, action: 'a' }, { step: 2, action: 'b' }, { step: 3, action: 'c' }];
    expect(removeStep(steps, 1)).toEqual([{ step: 1, action: 'a' }, { step: 2, action: 'c' }]);
    expect(addStep(steps).at(-1)).toEqual({ step: 4, action: '', tool: '', rationale: '' });
  });

  it('manifest capabilities: the profile\'s own, else from the tools', () => {
    expect(manifestOf(profile()).capabilities).toEqual(['Interactive', 'Read', 'Write', 'Bash', 'Web']);
    expect(manifestOf(profile({ workflow: [{ step: 1, action: 'x', tool: 'task' }], samples: [] })).capabilities).toEqual(['Interactive', 'Task']);
    const own = profile();
    own.meta.capabilities = ['Web', 'Web', 'Hack'];
    expect(manifestOf(own).capabilities).toEqual(['Web']);
    own.meta.capabilities = ['Hack'];
    expect(manifestOf(own).capabilities).toEqual(['Interactive']);
  });

  it.each([
    ['version', { version: '1.0' }, 'manifest.version "1.0" is not a valid semver'],
    ['category', { category: 'Cooking' }, 'manifest.category "Cooking" is not a known domain (电商/客服/财务/营销/设计/技术/通用)'],
    ['name', { name: '' }, 'manifest.name must not be empty'],
    ['homepage', { homepage: 'http://x.example' }, 'manifest.homepage must be an https:// URL (when provided)'],
    ['capabilities', { capabilities: [] }, 'manifest.capabilities must not be empty (mark at least Interactive)'],
    ['capability value', { capabilities: ['Root'] }, 'manifest.capabilities contains an invalid value "Root" (allowed: Interactive/Read/Write/Bash/Web/Task)'],
  ])('validation: %s', (_n, change, text) => {
    const m = { ...manifestOf(profile()), ...change };
    expect(validateManifest(m).errors).toContain(text);
  });
  it('a negative sample count only warns', () => {
    const v = validateManifest({ ...manifestOf(profile()), sampleCount: -1 });
    expect(v.errors).toEqual([]);
    expect(v.warnings.length).toBe(1);
  });

  it('the submission body: sensitive samples left out of the samples and the summary', () => {
    const r = buildSubmission(profile(), form, 1_700_000_000_000);
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    const b = r.body;
    expect(b.agent_id).toBe(`soap-analyst_${(1_700_000_000_000).toString(36)}`);
    expect(b).toMatchObject({ name: 'Soap analyst pro', profession: 'Soap analyst pro', category: '电商', consult_price: 29, tags: ['a', 'b', 'c'], locked_domain: '电商' });
    expect(b).not.toHaveProperty('display_name');
    expect(b).not.toHaveProperty('quick_prompts');
    expect(b.distill_samples.map((s) => s.title)).toEqual(['Read sales', 'Check prices']);
    expect(b.distill_samples[0]).toEqual({ title: 'Read sales', summary: 'Input reference: sales.xlsx\nOutput reference: 120 rows', type: 'read' });
    expect(b.distill_samples[1].summary.length).toBe(200);
    expect(b.capability_summary).not.toContain('hunter2');
    expect(b.capability_summary).toContain('sales.xlsx');
    expect(JSON.stringify(b)).not.toContain('hunter2');
  });

  it('refusals: fee, tags, manifest, no sample left', () => {
    expect(buildSubmission(profile(), { ...form, fee: '9.89' }, 1)).toEqual({ ok: false, error: 'Advisory fee minimum is $9.9/mo' });
    expect(buildSubmission(profile(), { ...form, tags: ' , ' }, 1)).toEqual({ ok: false, error: 'Add at least 1 skill tag (max 3)' });
    const bad = profile();
    bad.meta.version = 'v1';
    expect(buildSubmission(bad, form, 1)).toEqual({ ok: false, error: 'Listing manifest validation failed: manifest.version "v1" is not a valid semver' });
    const secret = profile({ samples: [{ tool: 'bash', purpose: 'x', inputSummary: 'api_key=abc', outputSummary: 'ok' }] });
    expect(buildSubmission(secret, form, 1)).toEqual({ ok: false, error: 'Please provide at least 1 real work sample' });
  });
});

describe('work history and withdrawals', () => {
  it.each([
    [{ prev_30: 10, recent_30: 15 }, '+50%', 'up'],
    [{ prev_30: 10, recent_30: 10 }, '+0%', 'up'],
    [{ prev_30: 10, recent_30: 4 }, '-60%', 'down'],
    [{ prev_30: 0, recent_30: 7 }, '7', 'plain'],
  ])('last 30 days %j', (s, text, tone) => expect(last30(s)).toEqual({ text, tone }));

  it('below the minimum: disabled, the minimum in whole units, and the toast', () => {
    const w = withdrawState({ available_fen: 5000, min_payout_fen: 10000, settlement: { ready: true } });
    expect(w).toMatchObject({ available: 50, belowMinimum: true, note: 'Withdraw once you reach $100' });
    expect(withdrawRefusal(w)).toBe('Minimum payout is $100.00 — your available balance is below that');
  });
  it('ready or not', () => {
    const ready = withdrawState({ available_fen: 20000, min_payout_fen: 10000, settlement: { ready: true, alipay_account_masked: 'a***@x.com' } });
    expect(ready.note).toBe('Paid out to a***@x.com (arrives T+1)');
    expect(withdrawRefusal(ready)).toBeNull();
    const notReady = withdrawState({ available_fen: 20000, min_payout_fen: 10000, settlement: { ready: false } });
    expect(notReady.note).toBe('Payout details required first');
    expect(withdrawRefusal(notReady)).toBe('Complete your real-name / PayPal / tax info below first');
  });
});
