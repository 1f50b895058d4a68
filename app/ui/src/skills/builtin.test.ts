// Built-in skills: the table, their bodies' sections, and the seeding into a work directory.
import { beforeEach, describe, expect, it } from 'vitest';
import { setFilesForTests } from '../memory/files';
import { MemoryFiles, MemorySkillBackend } from '../testing/memoryFakes';
import { setSkillBackendForTests } from './backend';
import { BUILT_IN_SKILLS, ensureBuiltinSkillsEnabled, getBuiltinSkill, getDisabledBuiltinSkills, groupSkillsByCategory, markBuiltinDisabled } from './builtin';
import { scanLocalSkills } from './library';
import { parseSkillMd } from './skillMd';

const WD = '/work/shop';
const SK = `${WD}/.opencode/skills`;
let fs: MemoryFiles;

beforeEach(() => {
  fs = new MemoryFiles();
  setFilesForTests(fs);
  setSkillBackendForTests(new MemorySkillBackend(fs));
  localStorage.clear();
});

const SECTIONS: Record<string, string[]> = {
  'report-generator': ['When to Use', 'Standard Structure (Pyramid Principle — conclusion first)', 'Hard Rules', 'Output Format'],
  'meeting-notes': ['When to Use', 'Standard Structure', 'Hard Rules'],
  'competitor-analysis': ['When to Use', 'Standard Workflow', 'Hard Rules'],
  'ecommerce-ops-diagnosis': ['When to Use', 'Core Formula', 'Standard Workflow', 'Hard Rules'],
  'cross-border-ppc': ['When to Use', 'PPC Four-Quadrant Classification', 'ROAS Framework', 'Hard Rules'],
  'anti-ai-writing': ['When to Use', '24 AI-Tone Patterns (Top 8 by Frequency)', 'Rewrite Workflow', 'Hard Rules'],
  copywriting: ['When to Use', 'Per-Platform Templates', 'Hard Rules'],
  'code-review': ['When to Use', 'Review Dimensions', 'Hard Rules', 'Output Format'],
  'security-audit': ['When to Use', 'Audit Checklist', 'Risk Levels', 'Hard Rules'],
  'spec-driven-dev': ['When to Use', 'Standard Workflow', 'Hard Rules'],
  'ecommerce-design': ['When to Use', 'Platform Size Rules', 'Text Rendering Rules (GPT Image 2)', 'Hard Rules'],
  'ui-design-draft': ['When to Use', 'Five Anti-AI-Slop Bans', 'Color Rule', 'Workflow', 'Type Scale', 'Copy'],
  'contract-review': ['When to Use', 'Review Standpoint', 'Clause-by-Clause Scan: 7 Modules', 'Risk Levels', 'Hard Rules'],
  'data-analysis': ['When to Use', 'Standard Workflow', 'Hard Rules'],
  translation: ['When to Use', 'Three Modes', 'Hard Rules'],
};

describe('the built-in table', () => {
  it('has the fifteen skills with a title and their sections in order', () => {
    expect(BUILT_IN_SKILLS.map((s) => s.slug)).toEqual(Object.keys(SECTIONS));
    for (const s of BUILT_IN_SKILLS) {
      const lines = s.promptBody.split('\n');
      expect(lines[0]).toBe(`# ${s.name}`);
      expect(lines.filter((l) => l.startsWith('## ')).map((l) => l.slice(3))).toEqual(SECTIONS[s.slug]);
    }
  });

  it('groups by category in order and finds by slug', () => {
    expect(groupSkillsByCategory(BUILT_IN_SKILLS).map((g) => [g.label, g.skills.length])).toEqual([
      ['Office', 2], ['E-commerce', 3], ['Content', 2], ['Development', 3], ['Design', 2], ['General', 3],
    ]);
    expect(groupSkillsByCategory(BUILT_IN_SKILLS.filter((s) => s.category === '设计')).map((g) => g.category)).toEqual(['设计']);
    expect(getBuiltinSkill('translation')?.icon).toBe('Languages');
    expect(getBuiltinSkill('nope')).toBeUndefined();
  });

  it('keeps the disabled list, reading a broken value as empty', () => {
    localStorage.setItem('qv_builtin_skills_disabled', '{broken');
    expect(getDisabledBuiltinSkills().size).toBe(0);
    markBuiltinDisabled('copywriting', true);
    markBuiltinDisabled('translation', true);
    markBuiltinDisabled('copywriting', false);
    expect(JSON.parse(localStorage.getItem('qv_builtin_skills_disabled')!)).toEqual(['translation']);
  });
});

describe('seeding', () => {
  it('writes every built-in once, as system skills, skipping disabled ones', async () => {
    markBuiltinDisabled('code-review', true);
    expect(await ensureBuiltinSkillsEnabled(WD)).toBe(14);
    expect(fs.files.has(`${SK}/code-review/SKILL.md`)).toBe(false);
    const s = parseSkillMd(fs.files.get(`${SK}/cross-border-ppc/SKILL.md`)!);
    expect(s).toMatchObject({ name: 'cross-border-ppc', state: 'active', createdBy: 'system', description: getBuiltinSkill('cross-border-ppc')!.desc });
    expect(await ensureBuiltinSkillsEnabled(WD)).toBe(0);
    expect((await scanLocalSkills(WD)).length).toBe(14);
  });

  it('leaves a local skill of the same name, or in the same folder, as it is', async () => {
    const mine = '---\nname: my-notes\ndescription: mine\n---\nMy own body\n';
    fs.files.set(`${SK}/meeting-notes/SKILL.md`, mine);
    fs.files.set(`${SK}/other/SKILL.md`, '---\nname: translation\ndescription: mine too\n---\nX\n');
    expect(await ensureBuiltinSkillsEnabled(WD)).toBe(13);
    expect(fs.files.get(`${SK}/meeting-notes/SKILL.md`)).toBe(mine);
    expect(fs.files.has(`${SK}/translation/SKILL.md`)).toBe(false);
  });

  it('does nothing without a work directory', async () => {
    expect(await ensureBuiltinSkillsEnabled(null)).toBe(0);
    expect(fs.writes).toEqual([]);
  });
});
