// The creation dialog: templates, schedule, instruction, environment, expert, notices, goal mode.
import { useState } from 'react';
import { estimateLine, type ScheduleKind } from '../../automation/estimate';
import { DAY_NAMES, ruleProblem, sharedTimeFor } from '../../automation/rules';
import { CHIEF_PACK_SLUG, EXPERT_PACKS, expertPack } from '../../org/catalogue';
import { getStore } from '../../state/store';
import { useWorkspace } from '../../state/useWorkspace';
import type { ScheduleRule } from '../../state/types';
import { TASK_TEMPLATES, type TaskTemplate } from './templates';

const st = () => getStore().getState();

interface Form {
  name: string;
  kind: ScheduleKind;
  time: string;
  weekdays: number[];
  interval: string;
  prompt: string;
  env: 'local' | 'cloud';
  expert: string;
  notify: boolean;
  goalMode: boolean;
  goal: string;
  budget: string;
  maxRounds: string;
}

const DEFAULTS: Form = {
  name: '', kind: 'daily', time: '09:00', weekdays: [1, 2, 3, 4, 5], interval: '60', prompt: '', env: 'local', expert: 'general',
  notify: true, goalMode: false, goal: '', budget: '5', maxRounds: '20',
};

// Form numbers: an empty or invalid entry becomes the stated fallback.
export function intervalMinutes(text: string): number {
  const n = Math.floor(Number(text));
  return text.trim() !== '' && Number.isFinite(n) && n >= 1 ? n : 60;
}
export function budgetDollars(text: string): number {
  const n = Number(text);
  return text.trim() !== '' && Number.isFinite(n) && n >= 0.5 ? n : 0.5;
}
function rounds(text: string): number {
  const n = Math.floor(Number(text));
  return Number.isFinite(n) ? Math.max(1, n) : 20;
}

function ruleOf(f: Form): ScheduleRule {
  if (f.goalMode) return { type: 'interval', intervalMinutes: Math.max(intervalMinutes(f.interval), 5) };
  switch (f.kind) {
    case 'daily':
      return { type: 'daily', time: f.time };
    case 'weekly':
      return { type: 'weekly', time: f.time, weekdays: [...f.weekdays].sort((a, b) => a - b) };
    case 'interval':
      return { type: 'interval', intervalMinutes: intervalMinutes(f.interval) };
    default:
      return { type: 'once', at: f.time };
  }
}

export function CreateDialog({ onClose }: { onClose: () => void }) {
  const [f, setF] = useState<Form>(DEFAULTS);
  const [problem, setProblem] = useState<string | null>(null);
  const depth = useWorkspace((s) => s.depth);
  const set = (p: Partial<Form>) => {
    setProblem(null);
    setF((x) => ({ ...x, ...p, ...(p.kind ? { time: sharedTimeFor(p.kind, p.time ?? x.time) } : {}) }));
  };
  const packs = EXPERT_PACKS.filter((p) => p.slug !== CHIEF_PACK_SLUG);
  const ready = !!f.name.trim() && !!f.prompt.trim() && (!f.goalMode || !!f.goal.trim());

  const fromTemplate = (t: TaskTemplate) =>
    set({
      name: t.name,
      prompt: t.prompt,
      kind: t.kind,
      time: t.time ?? '09:00',
      ...(t.weekdays ? { weekdays: t.weekdays } : {}),
      ...(t.intervalMinutes ? { interval: String(t.intervalMinutes) } : {}),
      expert: 'general',
    });

  const create = () => {
    if (!ready) return;
    const rule = ruleOf(f);
    const why = ruleProblem(rule);
    if (why) {
      setProblem(why);
      return;
    }
    const pack = f.expert === 'general' ? null : expertPack(f.expert);
    const agentId = f.expert === 'general' ? undefined : (pack?.memberSlugs[0] ?? f.expert);
    st().addScheduledTask({
      name: f.name.trim(),
      enabled: true,
      rule,
      prompt: f.prompt.trim(),
      ...(agentId ? { agentId } : {}),
      workDir: st().workDir,
      ...(f.goalMode ? { goal: f.goal.trim(), maxRounds: rounds(f.maxRounds), budgetFen: Math.round(budgetDollars(f.budget) * 100) } : {}),
      spentFen: 0,
      roundsRun: 0,
      notifySuccess: f.notify,
      executeIn: f.goalMode ? 'local' : f.env,
    });
    setF(DEFAULTS);
    onClose();
  };

  const categories = [...new Set(TASK_TEMPLATES.map((t) => t.category))];
  return (
    <div className="modal-backdrop" onMouseDown={onClose}>
      <div className="modal auto-create" role="dialog" aria-label="New scheduled task" onMouseDown={(e) => e.stopPropagation()}>
        <h2> New scheduled task</h2>
        <p className="auto-muted">The Chief Assistant runs it on schedule, no babysitting needed</p>
        {categories.map((c) => (
          <div key={c} className="auto-templates">
            <h4>{` From template · ${c}`}</h4>
            <div className="auto-template-grid">
              {TASK_TEMPLATES.filter((t) => t.category === c).map((t) => (
                <button key={t.id} type="button" className="auto-template" data-template={t.id} onClick={() => fromTemplate(t)}>
                  <span>
                    {t.icon} {t.name} {t.badge && <span className="auto-badge">{t.badge}</span>}
                  </span>
                  <span className="auto-muted">{t.description}</span>
                </button>
              ))}
            </div>
          </div>
        ))}
        <label className="auto-field">
          Task name
          <input className="auto-input" placeholder="e.g. Daily store report" value={f.name} onChange={(e) => set({ name: e.target.value })} />
        </label>
        <div className="auto-field">
          Schedule
          <div className="auto-kinds" role="radiogroup" aria-label="Schedule">
            {(['daily', 'weekly', 'interval', 'once'] as const).map((k) => (
              <button key={k} type="button" role="radio" aria-checked={f.kind === k} className={f.kind === k ? 'chosen' : ''} onClick={() => set({ kind: k })}>
                {k === 'daily' ? 'Daily' : k === 'weekly' ? 'Weekly' : k === 'interval' ? 'Interval' : 'Once'}
              </button>
            ))}
          </div>
          {(f.kind === 'daily' || f.kind === 'weekly') && <input type="time" aria-label="Time" value={f.time} onChange={(e) => set({ time: e.target.value })} />}
          {f.kind === 'weekly' && (
            <div className="auto-days">
              {DAY_NAMES.map((d, i) => (
                <button
                  key={d}
                  type="button"
                  aria-pressed={f.weekdays.includes(i)}
                  className={f.weekdays.includes(i) ? 'chosen' : ''}
                  onClick={() => set({ weekdays: f.weekdays.includes(i) ? f.weekdays.filter((x) => x !== i) : [...f.weekdays, i] })}
                >
                  {d}
                </button>
              ))}
            </div>
          )}
          {f.kind === 'interval' && (
            <span className="auto-inline">
              Every <input type="number" min={1} aria-label="Interval minutes" value={f.interval} onChange={(e) => set({ interval: e.target.value })} /> minutes
            </span>
          )}
          {f.kind === 'once' && <input type="datetime-local" aria-label="Date and time" value={/T/.test(f.time) ? f.time : ''} onChange={(e) => set({ time: e.target.value })} />}
        </div>
        <label className="auto-field">
          Instruction (sent to Chief Assistant)
          <textarea
            className="auto-input"
            rows={3}
            placeholder="e.g. Read store data in the work directory and generate today's sales report, flagging anomalies"
            value={f.prompt}
            onChange={(e) => set({ prompt: e.target.value })}
          />
        </label>
        <div className="auto-field">
          Run environment
          <div className="auto-envs">
            <button type="button" aria-pressed={f.env === 'local' || f.goalMode} className={f.env === 'local' || f.goalMode ? 'chosen' : ''} onClick={() => set({ env: 'local' })}>
              <strong>This computer</strong>
              <span className="auto-muted">Fast, private, uses local files. Default.</span>
            </button>
            <button
              type="button"
              aria-pressed={f.env === 'cloud' && !f.goalMode}
              className={f.env === 'cloud' && !f.goalMode ? 'chosen' : ''}
              disabled={f.goalMode}
              title={f.goalMode ? 'Goal-loop tasks always run locally (they need local files)' : undefined}
              onClick={() => set({ env: 'cloud' })}
            >
              <strong>Cloud · keeps running when you close the app</strong>
              <span className="auto-muted">Only the instruction is sent — local files never leave your machine.</span>
            </button>
          </div>
        </div>
        <label className="auto-field">
          Expert
          <select value={f.expert} onChange={(e) => set({ expert: e.target.value })}>
            <option value="general">Chief Assistant (auto-routes everything)</option>
            {packs.map((p) => (
              <option key={p.slug} value={p.slug}>{`${p.name} — ${p.tagline}`}</option>
            ))}
          </select>
        </label>
        <div className="auto-field auto-toggle">
          <label>
            <input type="checkbox" role="switch" checked={f.notify} onChange={(e) => set({ notify: e.target.checked })} /> Notify me when done
          </label>
          <span className="auto-muted">{f.notify ? 'Desktop notification after each run (also pushes to phone if paired)' : 'Silent run: no notification, check run history. Failures always notify'}</span>
        </div>
        <div className="auto-field auto-toggle">
          <label>
            <input type="checkbox" role="switch" checked={f.goalMode} onChange={(e) => set({ goalMode: e.target.checked })} /> Goal mode
          </label>
          <span className="auto-muted">
            {f.goalMode ? 'On: the agent keeps running rounds toward the goal, stops when achieved, asks you when blocked' : 'Off: runs once per schedule. When on, the agent keeps working toward the goal'}
          </span>
        </div>
        {f.goalMode && (
          <div className="auto-goal-fields">
            <label className="auto-field">
              Goal (the agent keeps working toward it)
              <input className="auto-input" placeholder="e.g. Find 5 product directions to research" value={f.goal} onChange={(e) => set({ goal: e.target.value })} />
            </label>
            <label className="auto-field">
              Budget cap ($)
              <input type="number" min={0.5} step={0.5} value={f.budget} onChange={(e) => set({ budget: e.target.value })} />
              <span className="auto-muted">This is the AI work fee (charged from your balance), not your business spend.</span>
            </label>
            <label className="auto-field">
              Max rounds
              <input type="number" min={1} value={f.maxRounds} onChange={(e) => set({ maxRounds: e.target.value })} />
            </label>
            <p className="auto-muted">
              {`Stops automatically when budget or rounds are exhausted. Runs every ${Math.max(intervalMinutes(f.interval), 5)} minutes (adjust "Interval" above).`}
              <br />
              {'"Rounds" is a reliable hard stop (client-side count); "Budget" is a soft stop (depends on server-reported spend).'}
            </p>
          </div>
        )}
        {problem && (
          <p className="auto-error" role="alert">
            {problem}
          </p>
        )}
        <p className="auto-estimate">{estimateLine({ kind: f.kind, weekdays: f.weekdays.length, intervalMinutes: intervalMinutes(f.interval), depth })}</p>
        <div className="modal-actions">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="primary" disabled={!ready} onClick={create}>
            Create & enable
          </button>
        </div>
      </div>
    </div>
  );
}
