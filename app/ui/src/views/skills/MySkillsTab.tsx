// "My skills": the work directory's library with its figures, the health panel, and per skill pin,
// edit and delete.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from '../../state/toast';
import { longTermMemory } from '../../memory/facts';
import { getBuiltinSkill, markBuiltinDisabled } from '../../skills/builtin';
import { skillHealth, type SkillHealthEntry } from '../../skills/health';
import { orderSkills } from '../../skills/learning';
import { scanLocalSkills } from '../../skills/library';
import { deleteSkill, setSkillState, toggleSkillPin, updateSkill } from '../../skills/manager';
import { healthLine, healthTitle, NO_WORK_DIR, originBadge } from '../../skills/screen';
import type { SkillRecord } from '../../skills/skillMd';
import { ask } from '../settings/parts';

interface Loaded {
  skills: SkillRecord[];
  facts: number;
}

function SkillEditor({ workDir, skill, onDone }: { workDir: string | null; skill: SkillRecord; onDone(saved: boolean): void }) {
  const [description, setDescription] = useState(skill.description);
  const [content, setContent] = useState(skill.prompt);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    if (!workDir) return toast.error(NO_WORK_DIR);
    setBusy(true);
    const r = await updateSkill(workDir, skill.folder || skill.name, { description, prompt: content });
    setBusy(false);
    if (r.ok) {
      toast.success('Saved');
      onDone(true);
    } else toast.error(r.error || 'Failed to save');
  };
  return (
    <div className="skills-editor" data-editing={skill.folder}>
      <h3>Edit "{skill.name}"</h3>
      <label>
        Description
        <input value={description} onChange={(e) => setDescription(e.target.value)} />
      </label>
      <label>
        Content
        <textarea rows={14} value={content} onChange={(e) => setContent(e.target.value)} />
      </label>
      <div className="skills-actions">
        <button type="button" className="primary" disabled={busy} onClick={save}>
          Save
        </button>
        <button type="button" onClick={() => onDone(false)}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function HealthPanel({ entries, workDir, onChanged }: { entries: SkillHealthEntry[]; workDir: string | null; onChanged(): void }) {
  const run = async (e: SkillHealthEntry) => {
    if (!workDir) return toast.error(NO_WORK_DIR);
    if (e.action === 'remove') {
      if (!(await ask(`"${e.name}" has been a draft for ${e.daysSince} days. Delete it? This cannot be undone.`))) return;
      const r = await deleteSkill(workDir, e.folder || e.name);
      if (r.ok) toast.success(`Draft skill "${e.name}" deleted`);
      else toast.error(r.error || 'Failed to delete');
    } else {
      const r = await setSkillState(workDir, e.folder || e.name, 'deprecated');
      if (r.ok) toast.success(`"${e.name}" archived (kept on record, no longer auto-injected)`);
      else toast.error(r.error || 'Failed to archive');
    }
    onChanged();
  };
  return (
    <section className="skills-health" role="status">
      <h3>{healthTitle(entries.length)}</h3>
      <p>Skills unused for a long time dilute injection quality. Archive = keep the record but stop auto-injecting; delete = remove permanently.</p>
      <ul>
        {entries.map((e) => (
          <li key={e.folder || e.name} data-health={e.folder || e.name}>
            <span className="skills-name">{e.name}</span>
            <span className="skills-muted">{healthLine(e)}</span>
            <button type="button" onClick={() => run(e)}>
              {e.action === 'remove' ? 'Delete draft' : 'Archive'}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function SkillRow({ skill, staleDays, workDir, onChanged, onEdit }: { skill: SkillRecord; staleDays: number | null; workDir: string | null; onChanged(): void; onEdit(): void }) {
  const [open, setOpen] = useState(false);
  const key = skill.folder || skill.name;
  const badge = originBadge(skill.createdBy);
  const pin = async () => {
    if (!workDir) return toast.error(NO_WORK_DIR);
    const r = await toggleSkillPin(workDir, key);
    if (!r.ok) toast.error(r.error || 'Operation failed');
    onChanged();
  };
  const remove = async () => {
    if (!workDir) return toast.error(NO_WORK_DIR);
    if (!(await ask(`Delete skill "${skill.name}"? This cannot be undone.`))) return;
    const r = await deleteSkill(workDir, key);
    if (!r.ok) {
      toast.error(r.error || 'Failed to delete');
      return;
    }
    // A deleted built-in stays away: the next seeding skips it.
    for (const slug of [skill.folder, skill.name]) if (slug && getBuiltinSkill(slug)) markBuiltinDisabled(slug, true);
    toast.success(`Skill "${skill.name}" deleted`);
    onChanged();
  };
  return (
    <li className="skills-row" data-skill={key}>
      <div className="skills-row-head">
        <button type="button" className="skills-row-title" aria-expanded={open} onClick={() => setOpen(!open)}>
          {skill.pinned && <span title="Pinned">📌</span>}
          <span className="skills-name">{skill.name}</span>
          {skill.state === 'draft' && <span className="skills-badge">Draft</span>}
          {skill.state === 'deprecated' && <span className="skills-badge">Deprecated</span>}
          {badge && <span className="skills-badge">{badge}</span>}
          {staleDays !== null && <span className="skills-badge warn">{staleDays}d unused</span>}
        </button>
        <div className="skills-row-actions">
          <button type="button" onClick={pin}>
            {skill.pinned ? 'Unpin' : 'Pin'}
          </button>
          <button type="button" onClick={onEdit}>
            Edit
          </button>
          <button type="button" className="danger" onClick={remove}>
            Delete
          </button>
        </div>
      </div>
      {skill.description && <p className="skills-desc">{skill.description}</p>}
      <span className="skills-muted">Used {skill.usageCount}×</span>
      {open && <pre className="skills-body">{skill.prompt || skill.rawContent}</pre>}
    </li>
  );
}

export function MySkillsTab({ workDir }: { workDir: string | null }) {
  const [data, setData] = useState<Loaded | null>(null);
  const [loading, setLoading] = useState(true);
  const [editing, setEditing] = useState<SkillRecord | null>(null);
  const generation = useRef(0);

  const load = useCallback(() => {
    const mine = ++generation.current;
    setLoading(true);
    Promise.all([scanLocalSkills(workDir), longTermMemory.getAll().catch(() => [])]).then(
      ([skills, facts]) => {
        if (generation.current !== mine) return;
        setData({ skills, facts: facts.length });
        setLoading(false);
      },
      () => {
        if (generation.current === mine) setLoading(false);
      },
    );
  }, [workDir]);

  useEffect(() => {
    load();
  }, [load]);

  if (editing)
    return (
      <SkillEditor
        workDir={workDir}
        skill={editing}
        onDone={(saved) => {
          setEditing(null);
          if (saved) load();
        }}
      />
    );

  const skills = orderSkills(data?.skills ?? []);
  const health = skillHealth(skills);
  const stale = new Map(health.map((h) => [h.folder || h.name, h.daysSince]));
  const totalUses = skills.reduce((n, s) => n + s.usageCount, 0);

  let list;
  if (!data && loading) list = <p className="skills-empty"> Loading…</p>;
  else if (!workDir) list = <p className="skills-empty">Choose a working directory first — skills live there</p>;
  else if (!skills.length) list = <p className="skills-empty">No skills yet. Enable one from "Built-in" in one click, or write your own in "Create".</p>;
  else
    list = (
      <ul className="skills-list">
        {skills.map((s) => (
          <SkillRow key={s.folder || s.name} skill={s} staleDays={stale.get(s.folder || s.name) ?? null} workDir={workDir} onChanged={load} onEdit={() => setEditing(s)} />
        ))}
      </ul>
    );

  return (
    <div className="skills-tab" data-panel="mine">
      <div className="skills-figures">
        <div data-figure="skills">
          <b>{skills.length}</b>
          <span>Installed skills</span>
        </div>
        <div data-figure="memories">
          <b>{data?.facts ?? 0}</b>
          <span>Linked memories</span>
        </div>
        <div data-figure="uses">
          <b>{totalUses}</b>
          <span>Total uses</span>
        </div>
      </div>
      {health.length > 0 && <HealthPanel entries={health} workDir={workDir} onChanged={load} />}
      <div className="skills-toolbar">
        <span className="skills-muted">The more skills, the more capable your AI employees. Pinned skills are injected first.</span>
        <button type="button" onClick={load} disabled={loading}>
          Refresh
        </button>
      </div>
      {list}
    </div>
  );
}
