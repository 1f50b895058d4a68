import { useCallback, useEffect, useRef, useState } from 'react';
import { linkedLabel, loadLearning, orderSkills, type LearningData } from '../skills/learning';
import type { SkillRecord } from '../skills/skillMd';
import type { SkillNode } from '../skills/graph';
import { useWorkspace } from '../state/useWorkspace';
import { ViewFrame } from './ViewFrame';
import './learning.css';

const LEARNING_SUBTITLE = 'What Orvanta has learned working with you — skills sharpen with use, memories make it know you better';

function SkillRow({ skill, node }: { skill: SkillRecord; node: SkillNode | undefined }) {
  const [open, setOpen] = useState(false);
  const k = node?.factCount ?? 0;
  return (
    <li className="learn-skill" data-skill={skill.folder}>
      <button type="button" className="learn-skill-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="learn-skill-title">
          {skill.pinned && <span title="Pinned">📌</span>}
          <span className="learn-skill-name">{skill.name}</span>
          {skill.state === 'draft' && <span className="learn-badge">Draft</span>}
          {skill.state === 'deprecated' && <span className="learn-badge">Deprecated</span>}
        </span>
        {skill.description && <span className="learn-desc">{skill.description}</span>}
        <span className="learn-meta">
          {skill.usageCount > 0 && <span>Used {skill.usageCount}×</span>}
          {k > 0 && <span>{linkedLabel(k)}</span>}
        </span>
      </button>
      {open && (
        <div className="learn-related">
          <h4>Related memories (linked by content similarity)</h4>
          {node && node.topFacts.length ? (
            <ul>
              {node.topFacts.map((f) => (
                <li key={f.factId}>{f.content}</li>
              ))}
            </ul>
          ) : (
            <p>No linked memories yet — chat more about related topics and I'll connect the right memories to this skill.</p>
          )}
        </div>
      )}
    </li>
  );
}

// The Learning Review: the figures, the skills and their linked memories, with a Refresh action.
export default function LearningView() {
  const workDir = useWorkspace((s) => s.workDir);
  const [data, setData] = useState<LearningData | null>(null);
  const [loading, setLoading] = useState(true);
  const generation = useRef(0);

  const refresh = useCallback(() => {
    const mine = ++generation.current;
    setLoading(true);
    loadLearning(workDir).then(
      (d) => {
        if (generation.current === mine) {
          setData(d);
          setLoading(false);
        }
      },
      () => {
        // a failed load keeps what is shown
        if (generation.current === mine) setLoading(false);
      },
    );
  }, [workDir]);

  useEffect(() => {
    refresh();
  }, [refresh]);

  const skills = data ? orderSkills(data.skills) : [];
  const nodes = new Map((data?.nodes ?? []).map((n) => [n.skill.name, n]));
  const totalUses = skills.reduce((n, s) => n + s.usageCount, 0);

  let body;
  if (!data && loading) body = <p className="learn-empty"> Taking stock of what I've learned…</p>;
  else if (!workDir) body = <p className="learn-empty">Pick a working directory first so I can take stock of what I've learned there</p>;
  else if (!skills.length) body = <p className="learn-empty">No skills learned yet — give me more work and I'll pick them up as I go</p>;
  else
    body = (
      <ul className="learn-skills">
        {skills.map((s) => (
          <SkillRow key={s.folder || s.name} skill={s} node={nodes.get(s.name)} />
        ))}
      </ul>
    );

  const refreshButton = (
    <button type="button" className="learn-refresh" onClick={refresh} disabled={loading}>
      Refresh
    </button>
  );
  const content = (
    <>
      <div className="learn-figures">
        <div className="learn-figure" data-figure="skills">
          <b>{skills.length}</b>
          <span>Skills mastered</span>
        </div>
        <div className="learn-figure" data-figure="facts">
          <b>{data?.facts.length ?? 0}</b>
          <span>Things remembered</span>
        </div>
        <div className="learn-figure" data-figure="uses">
          <b>{totalUses}</b>
          <span>Total uses</span>
        </div>
      </div>
      {body}
    </>
  );
  return (
    <ViewFrame icon="🧠" title="Learning Review" subtitle={LEARNING_SUBTITLE} actions={refreshButton}>
      {content}
    </ViewFrame>
  );
}
