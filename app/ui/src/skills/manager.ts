// The skill operations the views offer: create, update, pin, state, delete, and a skill distilled
// from a finished conversation. Each answers {ok, error}; existing skills are addressed by their
// folder, whatever their front-matter name.
import { distillFromSession } from '../capability/distill';
import { skillBackend } from './backend';
import { deleteSkillDir, scanLocalSkills, writeSkillMd } from './library';
import { skillFolderFor, slugifySkillName, validateSkillName } from './names';
import type { SkillRecord, SkillState } from './skillMd';

export { slugifySkillName, validateSkillName } from './names';

export interface ManagerResult {
  ok: boolean;
  error?: string;
  name?: string;
}

const UNAVAILABLE: ManagerResult = { ok: false, error: 'Environment unavailable' };

function ready(workDir: string | null): workDir is string {
  return !!workDir && skillBackend().available();
}

export interface NewSkill {
  name: string;
  description: string;
  prompt: string;
  state?: SkillState;
  pinned?: boolean;
  createdBy?: string;
}

export async function createSkill(workDir: string | null, s: NewSkill): Promise<ManagerResult> {
  if (!ready(workDir)) return UNAVAILABLE;
  const bad = validateSkillName(s.name);
  if (bad) return { ok: false, error: bad };
  if (!s.description?.trim()) return { ok: false, error: 'Description is required' };
  if (!s.prompt?.trim()) return { ok: false, error: 'Skill content is required' };
  const name = slugifySkillName(s.name);
  // The same name rewrites its own skill; another skill's folder is never written over.
  const folders = (await scanLocalSkills(workDir)).filter((k) => k.name !== name).map((k) => k.folder);
  const r = await writeSkillMd(
    workDir,
    { name, description: s.description.trim(), prompt: s.prompt.trim(), state: s.state ?? 'active', pinned: !!s.pinned, createdBy: s.createdBy ?? 'user' },
    skillFolderFor(name, folders),
  );
  if (!r.ok) return { ok: false, error: `Failed to write to disk: ${r.error}` };
  console.info(`[skill-manager] Created skill: ${name}`);
  return { ok: true, name };
}

// The skill by its front-matter name, else by its folder, in a fresh scan.
export async function findSkill(workDir: string, name: string): Promise<SkillRecord | null> {
  const all = await scanLocalSkills(workDir);
  return all.find((s) => s.name === name) ?? all.find((s) => s.folder === name) ?? null;
}

async function rewrite(workDir: string, cur: SkillRecord, patch: Partial<Pick<SkillRecord, 'description' | 'prompt' | 'state' | 'pinned'>>): Promise<ManagerResult> {
  const r = await writeSkillMd(
    workDir,
    {
      name: cur.name,
      description: patch.description ?? cur.description,
      prompt: patch.prompt ?? cur.prompt,
      state: patch.state ?? cur.state,
      pinned: patch.pinned ?? cur.pinned,
      createdBy: cur.createdBy,
      related: cur.related,
      usageCount: cur.usageCount,
    },
    cur.folder,
  );
  return r.ok ? { ok: true } : { ok: false, error: `Failed to write to disk: ${r.error}` };
}

export async function updateSkill(
  workDir: string | null,
  name: string,
  patch: { description?: string; prompt?: string; state?: SkillState; pinned?: boolean },
): Promise<ManagerResult> {
  if (!ready(workDir)) return UNAVAILABLE;
  const cur = await findSkill(workDir, name);
  if (!cur) return { ok: false, error: 'Skill not found' };
  const r = await rewrite(workDir, cur, patch);
  if (r.ok) console.info(`[skill-manager] Updated skill: ${name}`);
  return r;
}

export async function toggleSkillPin(workDir: string | null, name: string): Promise<ManagerResult> {
  if (!ready(workDir)) return UNAVAILABLE;
  const cur = await findSkill(workDir, name);
  if (!cur) return { ok: false, error: 'Skill not found' };
  const r = await rewrite(workDir, cur, { pinned: !cur.pinned });
  if (r.ok) console.info(`[skill-manager] Toggled pin: ${name}`);
  return r;
}

export async function setSkillState(workDir: string | null, name: string, state: SkillState): Promise<ManagerResult> {
  if (!ready(workDir)) return UNAVAILABLE;
  const cur = await findSkill(workDir, name);
  if (!cur) return { ok: false, error: 'Skill not found' };
  const r = await rewrite(workDir, cur, { state });
  if (r.ok) console.info(`[skill-manager] Set state: ${name} → ${state}`);
  return r;
}

export async function deleteSkill(workDir: string | null, name: string): Promise<ManagerResult> {
  if (!ready(workDir)) return UNAVAILABLE;
  const cur = await findSkill(workDir, name);
  if (!cur) return { ok: false, error: 'Skill not found' };
  const r = await deleteSkillDir(workDir, cur.folder);
  if (!r.ok) return { ok: false, error: `Failed to delete: ${r.error}` };
  console.info(`[skill-manager] Deleted skill: ${name}`);
  return { ok: true };
}

// What the capability distillation of a conversation gives.
export interface Distillation {
  meta: { name: string; description?: string; sourceSessionId?: string };
  role?: string;
  workflow?: { step?: string; action: string; tool?: string; rationale?: string }[];
  rules?: { condition: string; action: string }[];
  pitfalls?: { trigger: string; reason: string; fallback?: string }[];
  rationalizations?: { excuse: string; reality: string }[];
}

export type Distiller = (sessionId: string) => Promise<Distillation>;

// A conversation's capability profile, as the skill body takes it (each step titled by its action).
export const distillCapability: Distiller = async (sessionId) => {
  const p = await distillFromSession(sessionId, 'user', null);
  return { ...p, workflow: p.workflow.map(({ action, tool, rationale }) => ({ action, tool, rationale })) };
};

let distiller: Distiller = distillCapability;

export function setDistiller(d: Distiller): void {
  distiller = d;
}

export function distilledBody(d: Distillation): string {
  const name = d.meta.name;
  const lines: string[] = [];
  if (d.role) lines.push(`# ${name}`, '', '## Role', d.role, '');
  if (d.workflow?.length) {
    lines.push('## Standard workflow');
    d.workflow.forEach((w, i) => {
      let line = `${i + 1}. **${w.step || w.action}**: ${w.action}`;
      if (w.tool) line += ` (using ${w.tool})`;
      if (w.rationale) line += ` — ${w.rationale}`;
      lines.push(line);
    });
    lines.push('');
  }
  if (d.rules?.length) {
    lines.push('## Decision rules', ...d.rules.map((r) => `- **${r.condition}**: ${r.action}`), '');
  }
  if (d.pitfalls?.length) {
    lines.push('## Red lines (avoid)', ...d.pitfalls.map((p) => `- ${p.trigger}: ${p.reason}${p.fallback ? ` → instead: ${p.fallback}` : ''}`), '');
  }
  if (d.rationalizations?.length) {
    lines.push('## Common shortcuts & excuses (watch out)', ...d.rationalizations.map((r) => `- "${r.excuse}" → ${r.reality}`), '');
  }
  if (d.meta.sourceSessionId) lines.push('---', `*Distilled from a real task conversation (session: ${d.meta.sourceSessionId.slice(0, 8)}…)*`);
  return lines.join('\n');
}

export async function distillSkillFromSession(workDir: string | null, sessionId: string | null, createdBy?: string, draft = false): Promise<ManagerResult> {
  if (!workDir) return { ok: false, error: 'No working directory selected' };
  if (!sessionId) return { ok: false, error: 'Please select a conversation first' };
  try {
    const d = await distiller(sessionId);
    const name = slugifySkillName(d.meta.name);
    const state: SkillState = draft ? 'draft' : 'active';
    const r = await createSkill(workDir, {
      name,
      description: d.meta.description || `${name}: skill distilled from a conversation`,
      prompt: distilledBody(d),
      state,
      createdBy: createdBy || 'user',
    });
    if (!r.ok) return { ok: false, error: `Distillation failed: ${r.error}` };
    console.info(`[skill-manager] Distilled skill from conversation: ${r.name} (${state})`);
    return { ok: true, name: r.name };
  } catch (e) {
    return { ok: false, error: `Distillation failed: ${e instanceof Error ? e.message : String(e)}` };
  }
}
