// The turn controls under the box: project, expert focus, depth, mode or cloud chat, budget,
// goal, video and voice.
import { useRef, useState, type ReactNode } from 'react';
import { toast } from '../../../state/toast';
import { projectIcon } from '../../../projects/icons';
import { errorMessage } from '../../../platform/log';
import { storage } from '../../../platform/storage';
import { CHIEF_PACK_SLUG, EXPERT_PACKS, expertPack } from '../../../org/catalogue';
import { getStore } from '../../../state/store';
import type { PermissionMode } from '../../../state/types';
import { useWorkspaceShallow } from '../../../state/useWorkspace';
import { startVoiceRecording, type Recording } from './voice';

export const LOCAL_NOTE = 'Data never leaves this device';
export const MODES: { mode: PermissionMode; label: string; hint: string; warn?: boolean }[] = [
  { mode: 'auto', label: 'Autonomous', hint: `Runs everything; only stops for big decisions (spend/delete/publish) (${LOCAL_NOTE}). Recommended` },
  { mode: 'plan', label: 'Plan first', hint: `AI proposes a plan first; executes only after your approval (${LOCAL_NOTE}). For complex tasks` },
  { mode: 'ask', label: 'Ask before actions', hint: `Asks before modifying files or driving apps; reads/searches automatically (${LOCAL_NOTE}). For first use or sensitive work`, warn: true },
];
export const DEPTHS = [
  { depth: 'deep' as const, label: 'Deep', price: '$0.10', hint: 'Everyday answers, fast — great for most tasks' },
  { depth: 'deeper' as const, label: 'Deeper', price: '$0.30', hint: 'Maximum reasoning for hard problems' },
];

// A budget typed into the field: a number above 0 rounded to 2 decimals, else none.
export function parseBudget(text: string): number | null {
  const n = Number(text);
  return Number.isFinite(n) && n > 0 ? Math.round(n * 100) / 100 : null;
}

type Pop = 'project' | 'expert' | 'depth' | 'mode' | 'budget' | 'goal' | null;

function Popover({ open, children }: { open: boolean; children: ReactNode }) {
  return open ? <span className="menu up">{children}</span> : null;
}

export function ComposerControls({ taskId }: { taskId: string }) {
  const s = useWorkspaceShallow((st) => ({
    projects: st.projects, activeProjectId: st.activeProjectId, agents: st.agents, expertSlug: st.expertSlug, depth: st.depth,
    permissionMode: st.permissionMode, useLocalEngine: st.useLocalEngine, budget: st.taskBudgetUsd, goal: st.taskGoal,
    capsOff: !st.computerUseEnabled || !st.browserControlEnabled,
  }));
  const [pop, setPop] = useState<Pop>(null);
  const [budgetText, setBudgetText] = useState('');
  const [goalText, setGoalText] = useState('');
  const [recording, setRecording] = useState(false);
  const rec = useRef<Recording | null>(null);
  const st = () => getStore().getState();
  const toggle = (p: Pop) => {
    if (p === 'mode' && pop !== 'mode') storage.set('qv-capability-hint-seen', '1');
    setPop(pop === p ? null : p);
  };
  const project = s.projects.find((p) => p.id === s.activeProjectId);
  const expert = s.expertSlug && s.expertSlug !== CHIEF_PACK_SLUG ? expertPack(s.expertSlug) : null;
  const depth = DEPTHS.find((d) => d.depth === s.depth) ?? DEPTHS[0];
  const mode = MODES.find((m) => m.mode === s.permissionMode) ?? MODES[0];
  const local = s.useLocalEngine;

  const applyBudget = () => {
    const v = parseBudget(budgetText);
    if (v === null) return toast.error('Enter an amount greater than 0');
    st().patch({ taskBudgetUsd: v });
    setPop(null);
  };
  const applyGoal = () => {
    st().patch({ taskGoal: goalText.trim() });
    setPop(null);
  };
  const voice = async () => {
    if (!recording) {
      try {
        rec.current = await startVoiceRecording();
        setRecording(true);
      } catch (e) {
        toast.error(errorMessage(e));
      }
      return;
    }
    const r = rec.current;
    rec.current = null;
    setRecording(false);
    if (!r) return;
    try {
      const text = await r.stop();
      const input = st().input;
      st().patch({ input: input ? `${input} ${text}` : text });
      (document.querySelector('.composer textarea') as HTMLTextAreaElement | null)?.focus();
    } catch (e) {
      toast.error(errorMessage(e) || '语音识别失败');
    }
  };

  return (
    <div className="composer-controls" data-task={taskId}>
      <span className="menu-anchor">
        <button type="button" title="Current project — memory is scoped per project" onClick={() => toggle('project')}>
          {project ? `${projectIcon(project.emoji)} ${project.name}` : 'Inbox'}
        </button>
        <Popover open={pop === 'project'}>
          <button type="button" onClick={() => (st().patch({ activeProjectId: null }), setPop(null))}>Inbox</button>
          {s.projects.map((p) => (
            <button type="button" key={p.id} onClick={() => (st().patch({ activeProjectId: p.id }), setPop(null))}>
              {projectIcon(p.emoji)} {p.name}
            </button>
          ))}
          <hr />
          <button type="button" onClick={() => (st().setView('projects'), setPop(null))}>Manage projects</button>
        </Popover>
      </span>
      <span className="menu-anchor">
        <button type="button" title={expert ? `Focusing the ${expert.name} expert` : 'All tasks auto-routed to the right expert'} onClick={() => toggle('expert')}>
          {expert ? expert.name : 'Chief Assistant'}
        </button>
        {expert && (
          <button type="button" className="link small" title="Clear expert focus (back to auto)" onClick={() => st().patch({ expertSlug: null })}>
            ×
          </button>
        )}
        <Popover open={pop === 'expert'}>
          <span className="menu-head">Expert focus</span>
          <button type="button" onClick={() => (st().patch({ expertSlug: null }), setPop(null))}>
            Chief Assistant <span className="muted small">auto-routes everything</span>
          </button>
          {EXPERT_PACKS.filter((p) => p.slug !== CHIEF_PACK_SLUG).map((p) => (
            <button type="button" key={p.slug} onClick={() => (st().patch({ expertSlug: p.slug }), setPop(null))}>
              {p.name} <span className="muted small">{p.tagline}</span>
            </button>
          ))}
        </Popover>
      </span>
      <span className="menu-anchor">
        <button type="button" onClick={() => toggle('depth')}>
          {depth.label} · {depth.price}
        </button>
        <Popover open={pop === 'depth'}>
          {DEPTHS.map((d) => (
            <button type="button" key={d.depth} onClick={() => (st().patch({ depth: d.depth, depthUserTouched: true }), setPop(null))}>
              {d.label} ({d.price}) <span className="muted small">{d.hint}</span>
            </button>
          ))}
        </Popover>
      </span>
      <span className="menu-anchor">
        <button type="button" className={local && mode.warn ? 'warn' : ''} title={local ? mode.hint : 'Cloud chat: via server, no local file access'} onClick={() => toggle('mode')}>
          {local ? mode.label : 'Cloud chat'}
          {s.capsOff && <span className="cap-dot" title="Capabilities not enabled (AI can auto-enable in chat)" />}
        </button>
        <Popover open={pop === 'mode'}>
          <span className="menu-head">Local work · {LOCAL_NOTE}</span>
          {MODES.map((m) => (
            <button type="button" key={m.mode} className={m.warn ? 'warn' : ''} onClick={() => (st().patch({ useLocalEngine: true }), st().setPermissionMode(m.mode), setPop(null))}>
              {m.label} <span className="muted small">{m.hint}</span>
            </button>
          ))}
          <button type="button" onClick={() => (st().patch({ useLocalEngine: false }), setPop(null))}>
            Cloud chat <span className="muted small">Via server, no local file access</span>
          </button>
        </Popover>
      </span>
      <span className="menu-anchor">
        <button type="button" disabled={!local} title={local ? 'Task budget cap (auto-stops, prevents overspend)' : 'Local work mode only'} onClick={() => (setBudgetText(s.budget ? String(s.budget) : ''), toggle('budget'))}>
          {s.budget ? `≤$${s.budget}` : 'Budget'}
        </button>
        <Popover open={pop === 'budget'}>
          <strong>Task budget cap</strong>
          <span className="small muted">Divides budget by tier price into segments and auto-stops at the cap. Leave empty for the default cap (~6 segments). The Autonomous tier is exempt.</span>
          <span className="small muted">This is the AI work fee charged from your balance, not your business spend.</span>
          <input
            type="number"
            min={0}
            step={0.1}
            placeholder="e.g. 5"
            value={budgetText}
            onChange={(e) => setBudgetText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                st().patch({ taskBudgetUsd: parseBudget(budgetText) });
                setPop(null);
              }
            }}
          />
          <span>
            <button type="button" onClick={() => (st().patch({ taskBudgetUsd: null }), setPop(null))}>Use default</button>
            <button type="button" className="primary" onClick={applyBudget}>Apply</button>
          </span>
        </Popover>
      </span>
      <span className="menu-anchor">
        <button type="button" disabled={!local} title={local ? 'This chat\'s goal (Chief assigns work around it, reports progress toward it)' : 'Local work mode only'} onClick={() => (setGoalText(s.goal), toggle('goal'))}>
          {s.goal ? 'Goal ✓' : 'Goal'}
        </button>
        <Popover open={pop === 'goal'}>
          <strong>This chat's goal</strong>
          <span className="small muted">Tell the Chief what to achieve — for example, launching the new product this month. It decomposes work around the goal and reports progress toward it. Leave empty to run your instruction directly.</span>
          <textarea
            placeholder="e.g. Launch product X this month, budget 300"
            value={goalText}
            onChange={(e) => setGoalText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                applyGoal();
              }
            }}
          />
          <span>
            <button type="button" onClick={() => (st().patch({ taskGoal: '' }), setPop(null))}>Clear goal</button>
            <button type="button" className="primary" onClick={applyGoal}>Apply</button>
          </span>
        </Popover>
      </span>
      <button type="button" className="icon-btn" title="Generate video (AI short)" onClick={() => st().patch({ videoFlowOpen: !st().videoFlowOpen })}>
        🎬
      </button>
      <button type="button" className={`icon-btn${recording ? ' warn' : ''}`} title={recording ? 'Stop & recognize' : 'Voice input'} onClick={voice}>
        🎙️
      </button>
    </div>
  );
}
