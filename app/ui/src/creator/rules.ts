// The Creator Center's rules: which page a certification status shows, the entry bar, the form
// checks, the listing manifest and the market submission, the work history and withdrawals.
import { DOMAIN_WORDS, isKnownDomain, profileSlug, renderProfile, type CapabilityProfile, type WorkflowStep } from '../capability/profile';
import { isSensitive } from '../memory/mining';
import { cutChars } from '../state/text';
import type { MarketSubmission } from '../api/creator';

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v);
const num = (v: unknown, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v)) ? Number(v) : d);

export type CreatorPage = 'approved' | 'approved_returned' | 'review' | 'awaiting_deposit' | 'rejected' | 'rejected_forfeited' | 'apply';

// The page of a certification status (the first condition that holds).
export function creatorPage(status: Obj): CreatorPage {
  const d = isObject(status.deposit) && typeof status.deposit.deposit_status === 'string' ? status.deposit.deposit_status : 'none';
  const a = isObject(status.application) && typeof status.application.status === 'string' ? status.application.status : '';
  if (d === 'held' && a === 'approved') return 'approved';
  if (a === 'approved' && (d === 'refunded' || d === 'offset')) return 'approved_returned';
  if ((d === 'paid' || d === 'held') && a === 'pending') return 'review';
  if (d === 'pending_paid' && a === 'pending') return 'awaiting_deposit';
  if (a === 'rejected') return d === 'forfeited' ? 'rejected_forfeited' : 'rejected';
  return 'apply';
}

export interface Tracks {
  ok: boolean;
  reason: string;
  ageDays: number;
  tasks: number;
  time: { ok: boolean; minDays: number; minTasks: number };
  task: { ok: boolean; minTasks: number };
}

// The eligibility with the defaults for missing or zero minimums (90 days and 30 tasks; 100 tasks).
export function tracksOf(e: Obj): Tracks {
  const tt = isObject(e.time_track) ? e.time_track : {};
  const kt = isObject(e.task_track) ? e.task_track : {};
  return {
    ok: !!e.ok,
    reason: typeof e.reason === 'string' ? e.reason : '',
    ageDays: num(e.age_days),
    tasks: num(e.task_count),
    time: { ok: !!tt.ok, minDays: num(tt.min_days) || 90, minTasks: num(tt.min_tasks) || 30 },
    task: { ok: !!kt.ok, minTasks: num(kt.min_tasks) || 100 },
  };
}

// The disabled apply button's hover text: what each unmet track still needs.
export function eligibilityHover(e: Obj): string {
  const t = tracksOf(e);
  const parts: string[] = [];
  if (!t.time.ok) parts.push(`Time track: ${Math.max(0, t.time.minDays - t.ageDays)} more days + ${Math.max(0, t.time.minTasks - t.tasks)} more tasks`);
  if (!t.task.ok) parts.push(`Task track: ${Math.max(0, t.task.minTasks - t.tasks)} more tasks`);
  return parts.length ? parts.join('; ') : "You don't meet the creator requirements yet — complete more real tasks first.";
}

// A bar's fill: value ÷ target in whole percent, at most 100.
export const barPercent = (value: number, target: number) => (target > 0 ? Math.min(100, Math.round((value / target) * 100)) : 100);

// 17 digits and a final digit or "X"/"x".
export const isValidIdNumber = (id: string) => /^\d{17}[\dXx]$/.test(id.trim());

export interface ApplicationForm {
  realName: string;
  idCard: string;
  profession: string;
  capability: string;
  credentialUrl: string;
  tier: 1 | 2;
  provider: 'balance' | 'wechat' | 'alipay';
}

// The first refusal of the application form, or null.
export function applicationError(f: ApplicationForm): string | null {
  if (!f.realName.trim()) return 'Please enter your real name';
  if (!isValidIdNumber(f.idCard)) return 'Please enter a valid 18-digit ID number';
  if (!f.capability.trim()) return 'Please describe the capability';
  return null;
}

// The application sent: trimmed values, optional fields only when given.
export function applicationBody(f: ApplicationForm) {
  return {
    real_name: f.realName.trim(),
    id_card: f.idCard.trim(),
    ...(f.profession.trim() ? { profession: f.profession.trim() } : {}),
    capability_proof: f.capability.trim(),
    ...(f.credentialUrl.trim() ? { credential_url: f.credentialUrl.trim() } : {}),
    target_tier: f.tier,
    provider: f.provider,
  };
}

export const MIN_FEE = 9.9;

// The advisory fee: a number of at least 9.9, else the refusal.
export function feeOf(text: string): { ok: true; fee: number } | { ok: false; error: string } {
  const t = text.trim();
  const fee = t === '' ? NaN : Number(t);
  if (!Number.isFinite(fee) || fee < MIN_FEE) return { ok: false, error: 'Advisory fee minimum is $9.9/mo' };
  return { ok: true, fee };
}

// Tags split at "," or "，", trimmed, empty ones dropped, the first 3 kept.
export function splitTags(text: string): string[] {
  return text
    .split(/[,，]/)
    .map((t) => t.trim())
    .filter(Boolean)
    .slice(0, 3);
}

// The first 3 non-empty trimmed lines.
export const quickPrompts = (text: string) =>
  text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean)
    .slice(0, 3);

// A step removed; the rest numbered again from 1.
export function removeStep(steps: WorkflowStep[], index: number): WorkflowStep[] {
  return steps.filter((_, i) => i !== index).map((s, i) => ({ ...s, step: i + 1 }));
}
export function addStep(steps: WorkflowStep[]): WorkflowStep[] {
  return [...steps, { step: steps.length + 1, action: '', tool: '', rationale: '' }];
}

export const CAPABILITIES = ['Interactive', 'Read', 'Write', 'Bash', 'Web', 'Task'] as const;

export interface ListingManifest {
  name: string;
  slug: string;
  version: string;
  description: string;
  category: string;
  capabilities: string[];
  creator: string;
  homepage: string;
  sampleCount: number;
  lockedDomain: string | null;
}

function derivedCapabilities(p: CapabilityProfile): string[] {
  const out = ['Interactive'];
  const tools = [...(p.workflow ?? []).map((w) => w.tool ?? ''), ...(p.samples ?? []).map((s) => s.tool ?? '')].map((t) => t.toLowerCase().trim());
  for (const t of tools) {
    if (t === 'write' || t === 'edit') out.push('Write');
    else if (t === 'read') out.push('Read');
    else if (t === 'bash' || t === 'shell') out.push('Bash');
    else if (t === 'webfetch' || t === 'fetch' || t === 'websearch') out.push('Web');
    else if (t === 'task') out.push('Task');
  }
  return out;
}

// The manifest of a profile: its own capabilities when given, else those its tools imply; only
// the six known values, no duplicates, "Interactive" when none is left.
export function manifestOf(p: CapabilityProfile): ListingManifest {
  const own = Array.isArray(p.meta.capabilities) && p.meta.capabilities.length ? p.meta.capabilities : null;
  const caps = [...new Set((own ?? derivedCapabilities(p)).filter((c) => (CAPABILITIES as readonly string[]).includes(c)))];
  return {
    name: p.meta.name ?? '',
    slug: profileSlug(p.meta.name ?? ''),
    version: p.meta.version ?? '',
    description: p.meta.description ?? '',
    category: p.meta.category ?? '',
    capabilities: caps.length ? caps : ['Interactive'],
    creator: p.meta.creator ?? '',
    homepage: p.meta.homepage ?? '',
    sampleCount: p.meta.sampleCount,
    lockedDomain: p.meta.lockedDomain ?? null,
  };
}

const SEMVER = /^\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$/;

export function validateManifest(m: ListingManifest): { errors: string[]; warnings: string[] } {
  const errors: string[] = [];
  const warnings: string[] = [];
  for (const k of ['name', 'slug', 'description', 'category', 'version'] as const) {
    if (typeof m[k] !== 'string' || !m[k].trim()) errors.push(`manifest.${k} must not be empty`);
  }
  if (m.version?.trim() && !SEMVER.test(m.version.trim())) errors.push(`manifest.version "${m.version}" is not a valid semver`);
  if (m.category?.trim() && !isKnownDomain(m.category)) errors.push(`manifest.category "${m.category}" is not a known domain (${DOMAIN_WORDS.join('/')})`);
  if (!Array.isArray(m.capabilities) || m.capabilities.length === 0) errors.push('manifest.capabilities must not be empty (mark at least Interactive)');
  else
    for (const c of m.capabilities) {
      if (!(CAPABILITIES as readonly string[]).includes(c)) errors.push(`manifest.capabilities contains an invalid value "${c}" (allowed: ${CAPABILITIES.join('/')})`);
    }
  if (m.homepage) {
    let https = false;
    try {
      https = new URL(m.homepage).protocol === 'https:';
    } catch {
      https = false;
    }
    if (!https) errors.push('manifest.homepage must be an https:// URL (when provided)');
  }
  if (typeof m.sampleCount !== 'number' || !(m.sampleCount >= 0)) warnings.push('manifest.sampleCount is missing or negative');
  return { errors, warnings };
}

export interface ListingForm {
  jobTitle: string;
  displayName: string;
  fee: string;
  tags: string;
  prompts: string;
}

// The samples a buyer may see: those whose input and output pass the sensitivity test.
export const publishableSamples = (p: CapabilityProfile) => (p.samples ?? []).filter((s) => !isSensitive(s.inputSummary ?? '') && !isSensitive(s.outputSummary ?? ''));

// The submission of a listing, or the refusal the form shows.
export function buildSubmission(p: CapabilityProfile, f: ListingForm, now: number): { ok: true; body: MarketSubmission } | { ok: false; error: string } {
  const fee = feeOf(f.fee);
  if (!fee.ok) return fee;
  const tags = splitTags(f.tags);
  if (!tags.length) return { ok: false, error: 'Add at least 1 skill tag (max 3)' };
  const prompts = quickPrompts(f.prompts);
  const kept = publishableSamples(p);
  const published: CapabilityProfile = { ...p, samples: kept, meta: { ...p.meta, sampleCount: kept.length } };
  const check = validateManifest(manifestOf(published));
  if (check.errors.length) return { ok: false, error: `Listing manifest validation failed: ${check.errors.join('; ')}` };
  if (!kept.length) return { ok: false, error: 'Please provide at least 1 real work sample' };
  const title = f.jobTitle.trim();
  const body: MarketSubmission = {
    agent_id: `${profileSlug(p.meta.name)}_${now.toString(36)}`,
    name: title || p.meta.name,
    description: p.meta.description,
    category: p.meta.category,
    consult_price: fee.fee,
    distill_samples: kept.map((s) => ({ title: s.purpose, summary: cutChars(`Input reference: ${s.inputSummary}\nOutput reference: ${s.outputSummary}`, 200), type: s.tool })),
    capability_summary: cutChars(renderProfile(published, 'full'), 2000),
    acceptance: p.acceptance ?? null,
    profession: title,
    ...(f.displayName.trim() ? { display_name: f.displayName.trim() } : {}),
    tags,
    ...(prompts.length ? { quick_prompts: prompts } : {}),
    locked_domain: p.meta.lockedDomain ?? null,
  };
  return { ok: true, body };
}

// "Last 30 days": the change in percent against the previous 30 days, else the recent count.
export function last30(stats: Obj): { text: string; tone: 'up' | 'down' | 'plain' } {
  const prev = num(stats.prev_30);
  const recent = num(stats.recent_30);
  if (prev > 0) {
    const pct = Math.round(((recent - prev) / prev) * 100);
    return { text: `${pct >= 0 ? '+' : ''}${pct}%`, tone: pct >= 0 ? 'up' : 'down' };
  }
  return { text: String(recent), tone: 'plain' };
}

export interface WithdrawState {
  available: number;
  minimum: number;
  ready: boolean;
  belowMinimum: boolean;
  note: string;
}

// The withdraw button's state and the note beside it.
export function withdrawState(balance: Obj): WithdrawState {
  const availableFen = num(balance.available_fen, NaN);
  const available = Number.isFinite(availableFen) ? availableFen / 100 : num(balance.available_yuan);
  const minimum = num(balance.min_payout_fen) / 100;
  const s = isObject(balance.settlement) ? balance.settlement : {};
  const ready = !!s.ready;
  const belowMinimum = available < minimum;
  const note = belowMinimum ? `Withdraw once you reach $${Math.round(minimum)}` : ready ? `Paid out to ${String(s.alipay_account_masked ?? '')} (arrives T+1)` : 'Payout details required first';
  return { available, minimum, ready, belowMinimum, note };
}

// What a withdraw click does: refuse with a toast, or ask the payout.
export function withdrawRefusal(w: WithdrawState): string | null {
  if (w.belowMinimum) return `Minimum payout is $${w.minimum.toFixed(2)} — your available balance is below that`;
  if (!w.ready) return 'Complete your real-name / PayPal / tax info below first';
  return null;
}

export const CREATOR_EARNING_SOURCES: Record<string, string> = { ugc_share: 'Agent share', rebate: 'Referral rebate', subscription: 'Hiring share', borrow: 'Borrow share' };
export const PAYOUT_STATUS: Record<string, string> = { requested: 'Requested', frozen: 'Frozen', approved: 'Approved', paid: 'Paid', rejected: 'Rejected' };
export const DEPTH_LABELS: Record<string, string> = { fast: 'Fast', standard: 'Standard', deep: 'Deep' };
