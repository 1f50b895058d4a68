// The local skill library (folders of .opencode/skills) and its copy in the user's account.
import { authHeaders } from '../api/auth';
import { httpFetch } from '../api/http';
import { errorMessage } from '../platform/log';
import { apiBase } from '../platform/vendor';
import { skillBackend } from './backend';
import { skillFolderFor, slugifySkillName } from './names';
import { parseSkillMd, skillToMarkdown, type SkillFields, type SkillRecord, type SkillState } from './skillMd';

export interface ServerSkill {
  name: string;
  description?: string;
  prompt?: string;
  type?: string;
  state?: string;
  created_by?: string;
  pinned?: boolean;
  related?: string;
  usage_count?: number;
}

export interface OpResult {
  ok: boolean;
  error?: string;
}

export async function scanLocalSkills(workDir: string | null): Promise<SkillRecord[]> {
  const b = skillBackend();
  if (!workDir || !b.available()) return [];
  let items: unknown;
  try {
    items = await b.list(workDir);
  } catch (e) {
    console.warn(`[skill-sync] list_skills 失败: ${errorMessage(e)}`);
    return [];
  }
  if (!Array.isArray(items)) return [];
  const out: SkillRecord[] = [];
  for (const it of items as { name?: unknown; raw_content?: unknown; modified_at?: unknown }[]) {
    if (!it || typeof it.name !== 'string') continue;
    const rec = parseSkillMd(typeof it.raw_content === 'string' ? it.raw_content : '', it.name);
    if (!rec.name) rec.name = it.name;
    rec.modifiedAt = typeof it.modified_at === 'number' ? it.modified_at : null;
    out.push(rec);
  }
  return out;
}

// Writes a skill's SKILL.md into its folder (by default the folder made from its name).
export async function writeSkillMd(workDir: string | null, skill: SkillFields, folder?: string): Promise<OpResult> {
  const b = skillBackend();
  if (!b.available()) return { ok: false, error: 'Environment unavailable' };
  if (!workDir) return { ok: false, error: 'No work directory selected' };
  if (!skill.name || !skill.name.trim()) return { ok: false, error: 'Invalid skill name' };
  try {
    await b.write(workDir, folder ?? skillFolderFor(skill.name), skillToMarkdown(skill));
    return { ok: true };
  } catch (e) {
    return { ok: false, error: skillCommandError(errorMessage(e)) };
  }
}

// The skill commands' own failure texts in the interface's language (others pass unchanged).
const COMMAND_ERRORS: [RegExp, (m: RegExpMatchArray) => string][] = [
  [/^技能 slug 不能为空/, () => 'The skill folder name is empty'],
  [/^slug 含非法引用（\.\.）：(.*)$/s, (m) => `The skill folder name may not contain "..": ${m[1]}`],
  [/^slug 含非法反斜杠：(.*)$/s, (m) => `The skill folder name may not contain a backslash: ${m[1]}`],
  [/^slug 不能以 \/ 开头：(.*)$/s, (m) => `The skill folder name may not start with "/": ${m[1]}`],
  [/^slug 含非法字符[^：]*：(.*)$/s, (m) => `The skill folder name may only contain letters, digits, "-", "_", "." and "/": ${m[1]}`],
  [/^slug 未指明技能目录：(.*)$/s, (m) => `The skill folder name names no folder: ${m[1]}`],
  [/^创建技能目录失败 (.*)：(.*)$/s, (m) => `Could not create the skill folder ${m[1]}: ${m[2]}`],
  [/^写 SKILL\.md 失败 (.*)：(.*)$/s, (m) => `Could not write SKILL.md ${m[1]}: ${m[2]}`],
  [/^读技能目录失败 (.*)：(.*)$/s, (m) => `Could not read the skills folder ${m[1]}: ${m[2]}`],
  [/^读条目失败：(.*)$/s, (m) => `Could not read a skills folder entry: ${m[1]}`],
];

export function skillCommandError(message: string): string {
  for (const [pattern, english] of COMMAND_ERRORS) {
    const m = message.match(pattern);
    if (m) return english(m);
  }
  return message;
}

export async function deleteSkillDir(workDir: string | null, folder: string): Promise<OpResult> {
  const b = skillBackend();
  if (!b.available()) return { ok: false, error: 'Environment unavailable' };
  if (!workDir) return { ok: false, error: 'No work directory selected' };
  if (!folder) return { ok: false, error: 'Invalid skill name' };
  try {
    await b.remove(workDir, folder);
    return { ok: true };
  } catch (e) {
    return { ok: false, error: skillCommandError(errorMessage(e)) };
  }
}

export async function fetchServerSkills(): Promise<ServerSkill[]> {
  try {
    const r = await httpFetch(`${apiBase()}/ai/skills`, { headers: authHeaders() });
    if (!r.ok) return [];
    const body = (await r.json()) as { skills?: unknown };
    return Array.isArray(body?.skills) ? (body.skills as ServerSkill[]).filter((s) => s && typeof s.name === 'string') : [];
  } catch {
    return [];
  }
}

async function uploadSkill(s: SkillRecord): Promise<boolean> {
  try {
    const r = await httpFetch(`${apiBase()}/ai/skills`, {
      method: 'POST',
      headers: authHeaders({ 'Content-Type': 'application/json' }),
      body: JSON.stringify({ name: s.name, description: s.description || s.name, prompt: s.prompt }),
    });
    return r.ok;
  } catch {
    return false;
  }
}

export async function syncSkillsUpDetailed(workDir: string | null): Promise<{ count: number; names: string[] }> {
  if (!workDir) return { count: 0, names: [] };
  const [local, server] = await Promise.all([scanLocalSkills(workDir), fetchServerSkills()]);
  if (!local.length) return { count: 0, names: [] };
  const known = new Set(server.map((s) => s.name));
  const names: string[] = [];
  for (const s of local) {
    if (!s.name || known.has(s.name)) continue;
    if (await uploadSkill(s)) names.push(s.name);
  }
  if (names.length) console.info(`[skill-sync] 上传 ${names.length} 个本地技能到服务器: ${names.join(', ')}`);
  return { count: names.length, names };
}

export async function syncSkillsUp(workDir: string | null): Promise<number> {
  return (await syncSkillsUpDetailed(workDir)).count;
}

const STATES = ['active', 'draft', 'deprecated'];

export async function syncSkillsDown(workDir: string | null): Promise<number> {
  if (!workDir) return 0;
  const [local, server] = await Promise.all([scanLocalSkills(workDir), fetchServerSkills()]);
  const have = new Set(local.flatMap((s) => [s.name, s.folder]));
  let n = 0;
  for (const s of server) {
    if (s.type === 'system' || typeof s.prompt !== 'string' || !s.prompt.trim()) continue;
    if (have.has(s.name) || have.has(slugifySkillName(s.name))) continue;
    const r = await writeSkillMd(workDir, {
      name: s.name,
      description: s.description ?? '',
      prompt: s.prompt,
      state: STATES.includes(String(s.state)) ? (s.state as SkillState) : 'active',
      createdBy: s.created_by || s.type || '',
      pinned: s.pinned === true,
      related: typeof s.related === 'string' ? s.related.split(',').map((x) => x.trim()).filter(Boolean) : [],
      usageCount: typeof s.usage_count === 'number' ? s.usage_count : 0,
    });
    if (r.ok) {
      n++;
      have.add(s.name);
    } else {
      console.warn(`[skill-sync] 下行写盘失败 ${s.name}: ${r.error}`);
    }
  }
  if (n) console.info(`[skill-sync] 从服务器拉取 ${n} 个技能到本地`);
  return n;
}

export async function syncSkillsBoth(workDir: string | null): Promise<{ up: number; down: number }> {
  const down = await syncSkillsDown(workDir);
  const up = await syncSkillsUp(workDir);
  return { up, down };
}
