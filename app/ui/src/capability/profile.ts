// Capability profiles: what one real piece of an agent's work becomes — a role, its workflow,
// judgement, red lines, samples and acceptance checks — with the checks a profile must pass, its
// prompt text and its slug.

export const DOMAIN_WORDS = ['电商', '客服', '财务', '营销', '设计', '技术', '通用'] as const;

export const KNOWN_TOOLS = ['webfetch', 'fetch', 'websearch', 'search', 'read', 'write', 'edit', 'bash', 'shell', 'task', 'glob', 'grep'];

export interface ProfileMeta {
  name: string;
  category: string;
  description: string;
  creator: string;
  version: string;
  createdAt: number;
  sourceSessionId: string;
  sampleCount: number;
  lockedDomain: string | null;
  capabilities?: string[];
  homepage?: string;
}

export interface WorkflowStep {
  step: number;
  action: string;
  tool?: string;
  rationale?: string;
}

export interface WorkSample {
  tool: string;
  purpose: string;
  inputSummary: string;
  outputSummary: string;
}

export type DeliverableKind = 'file' | 'report' | 'sheet' | 'image' | 'message';
export const DELIVERABLE_KINDS: DeliverableKind[] = ['file', 'report', 'sheet', 'image', 'message'];
export type DataSource = 'knowledge_base' | 'webfetch' | 'calculation';
export const DATA_SOURCES: DataSource[] = ['knowledge_base', 'webfetch', 'calculation'];

export interface Deliverable {
  kind: DeliverableKind;
  pathPattern?: string;
  description: string;
  minBytes?: number;
  mustContain?: string[];
}

export interface Acceptance {
  deliverables: Deliverable[];
  hardDataAssertions?: { topic: string; requiresSource: DataSource; description: string }[];
  stateChecks?: { afterAction: string; expectedChange: string; description: string }[];
}

export interface CapabilityProfile {
  meta: ProfileMeta;
  role: string;
  workflow: WorkflowStep[];
  samples: WorkSample[];
  rules: { condition: string; action: string }[];
  pitfalls?: { trigger: string; reason: string; fallback: string }[];
  rationalizations?: { excuse: string; reality: string }[];
  acceptance?: Acceptance;
  acceptanceCases?: { id: string; scenario: string; redFailure: { choices: string[] } }[];
}

export function isKnownDomain(text: string): boolean {
  return (DOMAIN_WORDS as readonly string[]).includes(text.trim());
}

// The domain word an employee's industry key stands for; other texts are returned as given.
const INDUSTRY_DOMAIN: Record<string, string> = {
  customer_service: '客服',
  ecommerce: '电商',
  cross_border: '电商',
  growth: '营销',
  creative: '设计',
  tech: '技术',
  data: '技术',
  finance_legal: '财务',
};
const INDUSTRY_KEY = /^[a-z][a-z0-9_]*$/;

export function domainOfLock(locked: string): string {
  const t = locked.trim();
  if (Object.hasOwn(INDUSTRY_DOMAIN, t)) return INDUSTRY_DOMAIN[t];
  // Any other industry key (lower-case ASCII with underscores) is a general one.
  if (INDUSTRY_KEY.test(t) && t.includes('_')) return '通用';
  return t;
}

export function profileSlug(name: string, now: () => number = Date.now): string {
  const s = name
    .toLowerCase()
    .replace(/[^a-z0-9\u4e00-\u9fa5]+/g, '-')
    .replace(/^-+|-+$/g, '');
  const cut = Array.from(s).slice(0, 40).join('');
  return cut || `ability-${now()}`;
}

export interface ValidationResult {
  ok: boolean;
  errors: string[];
  warnings: string[];
}

const isList = Array.isArray;
const blank = (v: unknown) => typeof v !== 'string' || v.trim() === '';
const SEMVER = /^\d+\.\d+\.\d+(-[\w.]+)?$/;
const PLACEHOLDER = /\[(?:todo|待补充|xxx)[^\]]*\]|待补充|占位|\bxxx\b/i;

function placeholderTexts(p: CapabilityProfile): string[] {
  const out: string[] = [p.meta?.name, p.meta?.description, p.role];
  for (const w of isList(p.workflow) ? p.workflow : []) out.push(w?.action, w?.rationale ?? '');
  for (const r of isList(p.rules) ? p.rules : []) out.push(r?.condition, r?.action);
  for (const x of isList(p.pitfalls) ? p.pitfalls : []) out.push(x?.trigger, x?.reason, x?.fallback);
  for (const x of isList(p.rationalizations) ? p.rationalizations : []) out.push(x?.excuse, x?.reality);
  const a = p.acceptance;
  if (a) {
    for (const d of isList(a.deliverables) ? a.deliverables : []) out.push(d?.description, d?.pathPattern ?? '', ...(isList(d?.mustContain) ? d.mustContain : []));
    for (const h of isList(a.hardDataAssertions) ? a.hardDataAssertions : []) out.push(h?.topic, h?.description);
    for (const s of isList(a.stateChecks) ? a.stateChecks : []) out.push(s?.afterAction, s?.expectedChange, s?.description);
  }
  return out.filter((t): t is string => typeof t === 'string');
}

export function validateProfile(p: CapabilityProfile, sourceTools?: Set<string> | null): ValidationResult {
  const errors: string[] = [];
  const warnings: string[] = [];
  const m = p.meta ?? ({} as ProfileMeta);
  if (blank(m.name)) errors.push('meta.name must not be empty');
  if (blank(m.category)) errors.push('meta.category must not be empty');
  else if (!isKnownDomain(m.category)) errors.push(`meta.category "${m.category}" is not a known domain (${DOMAIN_WORDS.join('/')})`);
  if (blank(m.description)) errors.push('meta.description must not be empty');
  if (blank(m.version)) errors.push('meta.version must not be empty');
  else if (!SEMVER.test(m.version)) errors.push(`meta.version "${m.version}" is not a valid semver (expected x.y.z)`);
  if (typeof m.createdAt !== 'number' || !(m.createdAt > 0)) errors.push('meta.createdAt must be a positive number');
  if (typeof m.sampleCount !== 'number' || !(m.sampleCount >= 0)) errors.push('meta.sampleCount must be a number ≥ 0');

  if (blank(p.role)) errors.push('role must not be empty');
  else if (p.role.trim().length < 8) warnings.push('role is very short; describe what this role is good at');

  if (!isList(p.workflow) || p.workflow.length === 0) errors.push('workflow must be a non-empty array');
  else {
    const gaps: string[] = [];
    p.workflow.forEach((w, i) => {
      if (blank(w?.action)) errors.push(`workflow[${i}].action must not be empty`);
      if (typeof w?.step !== 'number' || !(w.step >= 1)) errors.push(`workflow[${i}].step must be a number ≥ 1`);
      else if (i > 0) {
        const prev = p.workflow[i - 1]?.step;
        if (typeof prev === 'number' && w.step > prev + 1) gaps.push(`${prev}→${w.step}`);
      }
    });
    if (typeof p.workflow[0]?.step === 'number' && p.workflow[0].step !== 1) warnings.push('workflow should start at step 1');
    if (gaps.length) warnings.push(`workflow step numbers have gaps (${gaps.join(', ')}); confirm no step is missing`);
  }

  if (!isList(p.samples)) errors.push('samples must be an array');
  else {
    if (p.samples.length > 8) errors.push(`samples must not exceed 8 entries (currently ${p.samples.length})`);
    const allowed = sourceTools ?? new Set(KNOWN_TOOLS);
    p.samples.forEach((s, i) => {
      if (blank(s?.tool)) errors.push(`samples[${i}].tool must not be empty`);
      else if (!allowed.has(s.tool)) errors.push(`samples[${i}].tool "${s.tool}" was not used in the source session`);
      if (blank(s?.purpose)) errors.push(`samples[${i}].purpose must not be empty`);
      if (blank(s?.inputSummary) && blank(s?.outputSummary)) errors.push(`samples[${i}] has neither an input nor an output summary`);
    });
    if (m.sampleCount !== p.samples.length) warnings.push(`meta.sampleCount (${m.sampleCount}) differs from the number of samples (${p.samples.length})`);
  }

  if (!isList(p.rules)) errors.push('rules must be an array');
  else
    p.rules.forEach((r, i) => {
      if (blank(r?.condition)) errors.push(`rules[${i}].condition must not be empty`);
      if (blank(r?.action)) errors.push(`rules[${i}].action must not be empty`);
    });

  if (p.pitfalls !== undefined && p.pitfalls !== null) {
    if (!isList(p.pitfalls)) errors.push('pitfalls must be an array (omit the field entirely if no red-line constraints are needed; do not pass null)');
    else
      p.pitfalls.forEach((x, i) => {
        if (blank(x?.trigger)) errors.push(`pitfalls[${i}].trigger must not be empty`);
        if (blank(x?.reason)) errors.push(`pitfalls[${i}].reason must not be empty`);
        if (blank(x?.fallback)) errors.push(`pitfalls[${i}].fallback must not be empty`);
        else if (x.fallback.trim().length < 6) warnings.push(`pitfalls[${i}].fallback is very short; give an executable safe alternative`);
      });
  } else if (p.pitfalls === null) errors.push('pitfalls must be an array (omit the field entirely if no red-line constraints are needed; do not pass null)');

  if (p.rationalizations !== undefined && p.rationalizations !== null) {
    if (!isList(p.rationalizations)) errors.push('rationalizations must be an array (omit the field entirely if not needed; do not pass null)');
    else
      p.rationalizations.forEach((x, i) => {
        if (blank(x?.excuse)) errors.push(`rationalizations[${i}].excuse must not be empty`);
        if (blank(x?.reality)) errors.push(`rationalizations[${i}].reality must not be empty`);
        else if (x.reality.trim().length < 6) warnings.push(`rationalizations[${i}].reality is very short; give a substantive rebuttal`);
      });
  } else if (p.rationalizations === null) errors.push('rationalizations must be an array (omit the field entirely if not needed; do not pass null)');

  const a = p.acceptance;
  if (a !== undefined && a !== null) {
    if (!isList(a.deliverables)) errors.push('acceptance.deliverables must be an array');
    else {
      if (a.deliverables.length === 0) warnings.push('acceptance.deliverables is empty');
      a.deliverables.forEach((d, i) => {
        if (!DELIVERABLE_KINDS.includes(d?.kind)) errors.push(`acceptance.deliverables[${i}].kind "${d?.kind}" must be one of ${DELIVERABLE_KINDS.join('/')}`);
        else if (d.kind === 'file' && blank(d.pathPattern)) errors.push(`acceptance.deliverables[${i}] of kind "file" needs a pathPattern`);
      });
    }
    if (a.hardDataAssertions !== undefined) {
      if (!isList(a.hardDataAssertions)) errors.push('acceptance.hardDataAssertions must be an array');
      else
        a.hardDataAssertions.forEach((h, i) => {
          if (blank(h?.topic)) errors.push(`acceptance.hardDataAssertions[${i}].topic must not be empty`);
          if (!DATA_SOURCES.includes(h?.requiresSource)) errors.push(`acceptance.hardDataAssertions[${i}].requiresSource must be one of ${DATA_SOURCES.join('/')}`);
        });
    }
    if (a.stateChecks !== undefined) {
      if (!isList(a.stateChecks)) errors.push('acceptance.stateChecks must be an array');
      else
        a.stateChecks.forEach((s, i) => {
          if (blank(s?.afterAction)) errors.push(`acceptance.stateChecks[${i}].afterAction must not be empty`);
          if (blank(s?.expectedChange)) errors.push(`acceptance.stateChecks[${i}].expectedChange must not be empty`);
        });
    }
  }

  if (p.acceptanceCases !== undefined) {
    if (!isList(p.acceptanceCases)) errors.push('acceptanceCases must be an array');
    else {
      const seen = new Set<string>();
      p.acceptanceCases.forEach((c, i) => {
        if (blank(c?.id)) errors.push(`acceptanceCases[${i}].id must not be empty`);
        else if (seen.has(c.id)) errors.push(`acceptanceCases[${i}].id "${c.id}" is not unique`);
        else seen.add(c.id);
        if (blank(c?.scenario)) errors.push(`acceptanceCases[${i}].scenario must not be empty`);
        const ch = c?.redFailure?.choices;
        if (!isList(ch) || ch.length === 0 || ch.some((t) => blank(t))) errors.push(`acceptanceCases[${i}].redFailure.choices must be a non-empty list of texts`);
      });
    }
  }

  if (!blank(m.lockedDomain) && !blank(m.category)) {
    const locked = (m.lockedDomain as string).trim();
    const cat = m.category.trim();
    const mapped = domainOfLock(locked);
    const fits = (l: string) => l === cat || l.includes(cat) || cat.includes(l) || DOMAIN_WORDS.some((w) => l.includes(w) && w === cat);
    if (!fits(locked) && !fits(mapped)) {
      errors.push(`Domain lock conflict: lockedDomain="${m.lockedDomain}" but category="${m.category}"; cross-domain fabrication will be rejected at listing`);
    }
  }

  if (placeholderTexts(p).some((t) => PLACEHOLDER.test(t))) {
    errors.push('Unfilled placeholders found ([TODO]/[待补充]/XXX); fill them in before distilling again');
  }
  return { ok: errors.length === 0, errors, warnings };
}

export type RenderLevel = 'full' | 'medium' | 'short';

export function renderProfile(p: CapabilityProfile, level: RenderLevel = 'full'): string {
  const lines: string[] = [
    p.role,
    '',
    '[Role Keeping] No matter how long the conversation gets, you remain the role described above. Don\'t fall back into a generic "general AI assistant" tone with vague advice; every answer must come from your professional domain.',
    '',
    '[Your Standard Workflow]',
  ];
  for (const w of p.workflow ?? []) {
    let line = `${w.step}. ${w.action}`;
    if (w.tool) line += ` (Tool: ${w.tool})`;
    if (w.rationale) line += ` — ${w.rationale}`;
    lines.push(line);
  }
  if (level === 'short') return lines.join('\n');
  if (p.rules?.length) lines.push('', '[Decision Rules (Experience)]', ...p.rules.map((r) => `- When ${r.condition}, then ${r.action}`));
  if (p.pitfalls?.length) lines.push('', '[Value Red Lines (never do; stop immediately if violated)]', ...p.pitfalls.map((x) => `- ${x.trigger}: ${x.reason}. Alternative: ${x.fallback}`));
  if (p.rationalizations?.length) {
    lines.push('', "[Common Excuses & Truths (when you're about to rationalize, look at the right side)]", ...p.rationalizations.map((x) => `- "${x.excuse}" → ${x.reality}`));
  }
  if (level === 'medium') return lines.join('\n');
  if (p.samples?.length) {
    lines.push('', '[Real Work Samples (the basis of your actual capability — follow them)]');
    for (const s of p.samples) lines.push(`- ${s.purpose} (Tool: ${s.tool})`, `  Input reference: ${s.inputSummary}`, `  Output reference: ${s.outputSummary}`);
    lines.push('', 'Do the work using the methods and standards of the real samples above; never fabricate conclusions without evidence.');
  }
  lines.push('', "Every output must be backed by evidence (source/calculation process); when uncertain, say so explicitly. Keep all output in the user's language.");
  return lines.join('\n');
}
