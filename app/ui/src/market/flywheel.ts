// The experience flywheel: after real work by a market employee, its session can go back to the
// market as new work samples for that agent, behind a structural guard.
import { submitFlywheelEnhance, type FlywheelSample } from '../api/market';
import { distillFromSession } from '../capability/distill';
import { validateProfile, type CapabilityProfile, type WorkSample } from '../capability/profile';
import { isSensitive } from '../memory/mining';

export const MIN_FLYWHEEL_TOOL_CALLS = 3;

export interface FlywheelCheck {
  shouldPrompt: boolean;
  toolCallCount: number;
  agentId?: string;
  reason?: string;
}

export function checkFlywheelEnhance(marketAgentId: string | null | undefined, toolCallCount: number): FlywheelCheck {
  if (!marketAgentId) return { shouldPrompt: false, toolCallCount, reason: 'Not currently using a market agent' };
  if (toolCallCount < MIN_FLYWHEEL_TOOL_CALLS) {
    return { shouldPrompt: false, toolCallCount, reason: `Only ${toolCallCount} tool calls (need ≥${MIN_FLYWHEEL_TOOL_CALLS})` };
  }
  return { shouldPrompt: true, toolCallCount, agentId: marketAgentId };
}

export interface GuardVerdict {
  allow: boolean;
  regressions: string[];
}

// Checks the profile without the session's tool set, so every sample's tool must be a known one.
export function ratchetGuard(profile: CapabilityProfile, samples: WorkSample[]): GuardVerdict {
  const v = validateProfile({ ...profile, samples }, null);
  const regressions: string[] = [];
  if (!v.ok) {
    const first = v.errors.slice(0, 3).join('、');
    regressions.push(`Structural validation failed: ${first}${v.errors.length > 3 ? '…' : ''}`);
  }
  return { allow: regressions.length === 0, regressions };
}

// Samples hold raw tool input and output, which the vendor hands to whoever hires the agent next:
// a sample that looks like it carries a password, code, key, identity or card number stays here.
export function shareableSamples(samples: WorkSample[]): WorkSample[] {
  return samples.filter((s) => !isSensitive(`${s.inputSummary}\n${s.outputSummary}`));
}

export const NO_SHAREABLE_SAMPLES = 'No shareable samples in this session';
export const FLYWHEEL_CREATOR = 'Flywheel backfill';

export type EnhanceResult = { ok: true; newSamples: number } | { ok: false; error: string };

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export async function enhanceAgentFromSession(sessionId: string, agentId: string): Promise<EnhanceResult> {
  try {
    let profile: CapabilityProfile;
    try {
      profile = await distillFromSession(sessionId, FLYWHEEL_CREATOR, null);
    } catch (e) {
      return { ok: false, error: messageOf(e) };
    }
    const samples = shareableSamples(profile.samples);
    if (!samples.length) return { ok: false, error: NO_SHAREABLE_SAMPLES };
    const kept: CapabilityProfile = { ...profile, samples, meta: { ...profile.meta, sampleCount: samples.length } };
    const guard = ratchetGuard(kept, samples);
    if (!guard.allow) {
      console.warn(`[flywheel] 棘轮护栏拦截：新样本触发回归（${guard.regressions.join('；')}），拒绝回填`);
      return { ok: false, error: `These new samples would make this employee's capability worse, so the backfill was rejected: ${guard.regressions.join('；')}` };
    }
    const sent: FlywheelSample[] = samples.map((s) => ({ tool: s.tool, purpose: s.purpose, inputSummary: s.inputSummary, outputSummary: s.outputSummary }));
    const reply = await submitFlywheelEnhance(agentId, sessionId, sent);
    if (!reply.ok) return { ok: false, error: reply.error || 'The server failed to process the backfill' };
    const n = reply.newSamples ?? sent.length;
    console.info(`[flywheel] 员工 ${agentId} 增强成功：新增 ${n} 个样本${reply.idempotent ? '（本次为幂等命中，未重复追加）' : ''}`);
    return { ok: true, newSamples: n };
  } catch (e) {
    console.warn(`[flywheel] 增强失败 ${agentId}：`, e);
    return { ok: false, error: messageOf(e) };
  }
}
