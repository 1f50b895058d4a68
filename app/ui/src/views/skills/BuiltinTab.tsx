// "Built-in": the fifteen skills shipped with the interface, by category, each with a switch that
// writes it into the work directory or removes it (and remembers the choice for the seeding).
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from '../../state/toast';
import { BUILT_IN_SKILLS, disableBuiltinSkill, enableBuiltinSkill, groupSkillsByCategory, markBuiltinDisabled, type BuiltinSkill } from '../../skills/builtin';
import { scanLocalSkills } from '../../skills/library';
import { localNames, NO_WORK_DIR } from '../../skills/screen';
import { Switch } from '../settings/parts';

// The icon names of the table, drawn as emoji.
const ICONS: Record<string, string> = {
  FileText: '📄',
  ClipboardList: '📋',
  Search: '🔎',
  BarChart3: '📊',
  Target: '🎯',
  PenTool: '✒️',
  Megaphone: '📣',
  Code2: '💻',
  ShieldCheck: '🛡️',
  FileQuestion: '❓',
  Image: '🖼️',
  Palette: '🎨',
  Scale: '⚖️',
  TrendingUp: '📈',
  Languages: '🌐',
};

function BuiltinRow({ skill, enabled, busy, onToggle }: { skill: BuiltinSkill; enabled: boolean; busy: boolean; onToggle(next: boolean): void }) {
  const [open, setOpen] = useState(false);
  return (
    <li className="skills-row" data-builtin={skill.slug}>
      <div className="skills-row-head">
        <button type="button" className="skills-row-title" aria-expanded={open} onClick={() => setOpen(!open)}>
          <span aria-hidden="true">{ICONS[skill.icon] ?? '🧩'}</span>
          <span className="skills-name">{skill.name}</span>
          {enabled && <span className="skills-check" title="Enabled">✓</span>}
        </button>
        <Switch on={enabled} disabled={busy} label={skill.name} onChange={onToggle} />
      </div>
      <p className="skills-desc">{skill.desc}</p>
      {skill.distilledFrom && <span className="skills-muted">Distilled from {skill.distilledFrom}</span>}
      {open && <pre className="skills-body">{skill.promptBody}</pre>}
    </li>
  );
}

export function BuiltinTab({ workDir }: { workDir: string | null }) {
  const [names, setNames] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState<string | null>(null);
  const generation = useRef(0);

  const load = useCallback(() => {
    const mine = ++generation.current;
    scanLocalSkills(workDir).then((s) => {
      if (generation.current === mine) setNames(localNames(s));
    });
  }, [workDir]);
  useEffect(() => {
    load();
  }, [load]);

  const toggle = async (skill: BuiltinSkill, on: boolean) => {
    if (!workDir) return toast.error(NO_WORK_DIR);
    setBusy(skill.slug);
    try {
      if (on) {
        const r = await enableBuiltinSkill(workDir, skill);
        if (!r.ok) return toast.error(r.error || 'Failed to enable');
        markBuiltinDisabled(skill.slug, false);
        toast.success(`"${skill.name}" enabled`);
      } else {
        const r = await disableBuiltinSkill(workDir, skill.slug);
        if (!r.ok) return toast.error(r.error || 'Failed to disable');
        markBuiltinDisabled(skill.slug, true);
        toast.success(`"${skill.name}" disabled`);
      }
    } finally {
      setBusy(null);
      load();
    }
  };

  return (
    <div className="skills-tab" data-panel="builtin">
      <p className="skills-muted">High-quality skills curated by the Orvanta team — enable with one click and your AI employees will use them automatically on relevant tasks.</p>
      {groupSkillsByCategory(BUILT_IN_SKILLS).map((g) => (
        <section key={g.category} className="skills-group" data-category={g.category}>
          <h3>
            {g.label}（{g.skills.length}）
          </h3>
          <ul className="skills-list">
            {g.skills.map((s) => (
              <BuiltinRow key={s.slug} skill={s} enabled={names.has(s.slug)} busy={busy === s.slug} onToggle={(on) => toggle(s, on)} />
            ))}
          </ul>
        </section>
      ))}
    </div>
  );
}
