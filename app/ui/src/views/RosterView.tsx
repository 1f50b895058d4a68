import { useState } from 'react';
import { toast } from '../state/toast';
import { CATEGORIES, categoryInfo, categoryOf } from '../org/catalogue';
import { chartOf } from '../org/orgSlice';
import { allSquads, assembleSquadText, employeeMatches, skillBlurb, squadMatches, type Squad } from '../org/squads';
import { getStore } from '../state/store';
import { plural } from '../state/text';
import type { Agent, SubAgent } from '../state/types';
import { useWorkspace } from '../state/useWorkspace';
import '../org/org.css';
import { ViewFrame } from './ViewFrame';

const st = () => getStore().getState();

function CategoryChips({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  return (
    <div className="roster-chips">
      <button type="button" className={value === 'all' ? 'active' : ''} onClick={() => onChange('all')}>All</button>
      {CATEGORIES.map((c) => (
        <button key={c.key} type="button" data-category={c.key} className={value === c.key ? 'active' : ''} onClick={() => onChange(c.key)}>
          <span className="roster-dot" style={{ background: c.color }} /> {c.label}
        </button>
      ))}
    </div>
  );
}

function badgeOf(a: Agent): { text: string; color?: string } {
  if (a.isCustom || a.source === 'custom') return { text: ' Mine' };
  if (a.source === 'market') return { text: ' Market' };
  const c = categoryInfo(categoryOf(a.industry));
  return { text: c.label, color: c.color };
}

function SkillDialog({ slug, onClose }: { slug: string; onClose: () => void }) {
  const b = skillBlurb(slug);
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal org-dialog roster-skill" role="dialog" onClick={(e) => e.stopPropagation()}>
        <h2>{b.name}</h2>
        <p className="muted small">
          {b.category} · {b.source}
          {b.stars !== null && <> · ★ {b.stars}</>}
        </p>
        <p>{b.text}</p>
        <div className="modal-actions">
          <button type="button" onClick={onClose}>Close</button>
        </div>
      </div>
    </div>
  );
}

function MemberDialog({ employee, member, onOpen, onClose }: { employee: Agent; member: SubAgent; onOpen: (m: SubAgent) => void; onClose: () => void }) {
  const others = (employee.subAgents ?? []).filter((x) => x.id !== member.id);
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal org-dialog roster-member" role="dialog" onClick={(e) => e.stopPropagation()}>
        <h2>
          {member.emoji} {member.name} <span className="muted small">{employee.name}</span>
        </h2>
        <h3>Role</h3>
        <p>{member.description || `${member.name} is an employee on the ${employee.name} team.`}</p>
        <h3>Good at</h3>
        <ul className="small">
          <li>Professional analysis and execution in {employee.name}</li>
          <li>Data-driven recommendations and optimization</li>
          <li>Collaborating with other {employee.name} members on complex tasks</li>
          <li>Automatically using built-in skills to carry out your instructions</li>
        </ul>
        <h3>Skill tags</h3>
        <div className="org-chips">
          {[employee.name, 'Multi-turn chat', 'Data analysis', 'Drafting'].map((t) => <span key={t} className="org-chip">{t}</span>)}
        </div>
        <h3>Why it's better</h3>
        <div className="roster-why">
          {[['Memory', 'Learns your terminology and preferences over time'], ['Auto-teaming', 'Collaborates with teammates to get things done'], ['Built-in skills', 'Picks the right tool automatically'], ['Teamwork', 'Splits complex tasks across multiple members']].map(([t, d]) => (
            <div key={t} className="roster-why-card"><b>{t}</b><span className="small muted">{d}</span></div>
          ))}
        </div>
        {others.length > 0 && (
          <>
            <h3>Other {employee.name} members ({others.length})</h3>
            <div className="org-chips">
              {others.slice(0, 8).map((o) => (
                <button key={o.id} type="button" className="org-chip" onClick={() => onOpen(o)}>{o.emoji} {o.name}</button>
              ))}
            </div>
          </>
        )}
        <div className="modal-actions">
          <button type="button" onClick={onClose}>Close</button>
          <button type="button" className="primary" onClick={() => st().setActiveAgent(employee.id)}>Chat with {member.name} </button>
        </div>
      </div>
    </div>
  );
}

function EmployeeDialog({ a, onClose }: { a: Agent; onClose: () => void }) {
  const [skill, setSkill] = useState<string | null>(null);
  const [member, setMember] = useState<SubAgent | null>(null);
  const members = a.subAgents ?? [];
  const workflows = a.workflows ?? [];
  const skills = a.skills ?? [];
  const caps = a.capabilities ?? [];
  const memberCount = a.agentCount ?? (members.length || null);
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal org-dialog roster-employee" role="dialog" onClick={(e) => e.stopPropagation()}>
        <h2>
          {a.icon} {a.name} <span className="muted small">{categoryInfo(categoryOf(a.industry)).label}</span>
        </h2>
        <h3>About this employee</h3>
        <p className="roster-desc">{a.description}</p>
        <div className="roster-counters">
          <div><b>{memberCount ?? '-'}</b><span className="small muted">Team members</span></div>
          <div><b>{workflows.length}</b><span className="small muted">Workflows</span></div>
          <div><b>{caps.length}</b><span className="small muted">Core skills</span></div>
        </div>
        {members.length > 0 && (
          <>
            <h3>Team members ({members.length})</h3>
            <div className="org-chips roster-members">
              {members.slice(0, 12).map((x) => (
                <button key={x.id} type="button" className="org-chip" onClick={() => setMember(x)}>{x.emoji} {x.name}</button>
              ))}
              {members.length > 12 && <span className="muted small roster-more">+{members.length - 12} more members</span>}
            </div>
          </>
        )}
        {workflows.length > 0 && (
          <>
            <h3>Team workflows ({workflows.length})</h3>
            <ul className="small roster-workflows">
              {workflows.slice(0, 8).map((w) => (
                <li key={w.id}>
                  <b>{w.name}</b> <span className="muted">{w.agentCount} agents · {w.stepCount} steps · {w.estimatedTime}</span>
                </li>
              ))}
            </ul>
            {workflows.length > 8 && <p className="muted small">+{workflows.length - 8} more workflows</p>}
          </>
        )}
        {skills.length > 0 && (
          <>
            <h3>Built-in skills ({skills.length})</h3>
            <div className="org-chips">
              {skills.map((s) => (
                <button key={s} type="button" className="org-chip" data-skill={s} onClick={() => setSkill(s)}>{skillBlurb(s).name}</button>
              ))}
            </div>
          </>
        )}
        {caps.length > 0 && (
          <>
            <h3>Core skills</h3>
            <div className="org-chips">{caps.map((c) => <span key={c} className="org-chip">{c}</span>)}</div>
          </>
        )}
        <p className="muted small">
          Every employee works out of the box — balance is charged by depth (Deep $0.10 / Deeper $0.30 per 100k tokens). Top up or upgrade your plan when the balance runs out.
        </p>
        <div className="modal-actions">
          <button type="button" onClick={onClose}>Close</button>
          <button type="button" className="primary" onClick={() => st().setActiveAgent(a.id)}>Open workspace </button>
        </div>
        {skill && <SkillDialog slug={skill} onClose={() => setSkill(null)} />}
        {member && <MemberDialog employee={a} member={member} onOpen={setMember} onClose={() => setMember(null)} />}
      </div>
    </div>
  );
}

function CustomDialog({ text, busy, onText, onCreate, onClose }: { text: string; busy: boolean; onText: (t: string) => void; onCreate: () => void; onClose: () => void }) {
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal org-dialog roster-custom" role="dialog" onClick={(e) => e.stopPropagation()}>
        <h2>Create custom employee</h2>
        <p className="muted small">Describe the AI employee you need in one sentence — AI generates its skills, personality, and working style.</p>
        <textarea
          rows={4}
          aria-label="Description"
          disabled={busy}
          placeholder="E.g.: I need an employee who writes Instagram product posts, knows beauty & skincare, with a warm, engaging tone"
          value={text}
          onChange={(e) => onText(e.target.value)}
        />
        <div className="roster-custom-foot small muted">
          <span>Describe it in any language</span>
          <span className="roster-counter">{text.length}/200</span>
        </div>
        <div className="modal-actions">
          <button type="button" onClick={onClose}>Cancel</button>
          <button
            type="button"
            className={`primary roster-create${text.trim().length < 5 ? ' looks-disabled' : ''}`}
            aria-disabled={text.trim().length < 5}
            disabled={busy}
            onClick={onCreate}
          >
            {busy ? ' Generating…' : 'Create employee'}
          </button>
        </div>
      </div>
    </div>
  );
}

function EmployeesTab() {
  const agents = useWorkspace((s) => s.agents);
  const [search, setSearch] = useState('');
  const [category, setCategory] = useState('all');
  const [opened, setOpened] = useState<Agent | null>(null);
  const [dialog, setDialog] = useState(false);
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const list = agents.filter((a) => employeeMatches(a, search, category));
  const create = async () => {
    if (text.trim().length < 5) {
      setError('Describe it in at least 5 characters');
      return;
    }
    setBusy(true);
    setError('');
    try {
      const r = await st().createCustomAgent(text.trim());
      if (r.ok) {
        setDialog(false);
        setText('');
      } else {
        setError(r.error || 'Creation failed');
      }
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : 'Creation failed');
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <div className="roster-toolbar">
        <input className="search" placeholder="Search employees or skills…" value={search} onChange={(e) => setSearch(e.target.value)} />
        <button type="button" className="primary roster-new" onClick={() => setDialog(true)}> Create custom employee</button>
      </div>
      <CategoryChips value={category} onChange={setCategory} />
      {error && <p className="roster-error" role="alert">{error}</p>}
      {list.length === 0 ? (
        <p className="muted roster-none">No matching employees found</p>
      ) : (
        <div className="roster-grid">
          {list.map((a) => {
            const badge = badgeOf(a);
            const count = a.agentCount ?? a.subAgents?.length ?? 0;
            return (
              <button key={a.id} type="button" className="roster-card" data-agent-id={a.id} onClick={() => setOpened(a)}>
                <div className="roster-card-head">
                  <span className="roster-icon">{a.icon}</span>
                  <span className="roster-badge" style={badge.color ? { color: badge.color } : undefined}>{badge.text}</span>
                </div>
                <b className="roster-name">{a.name}</b>
                <span className="roster-card-desc small muted">{a.description}</span>
                <span className="small muted">
                  {count > 0 && <>{plural(count, 'member')}</>}
                  {(a.workflows?.length ?? 0) > 0 && <> · {plural(a.workflows?.length ?? 0, 'workflow')}</>}
                </span>
                <span className="org-chips">{(a.capabilities ?? []).slice(0, 3).map((c) => <span key={c} className="org-chip">{c}</span>)}</span>
              </button>
            );
          })}
        </div>
      )}
      {opened && <EmployeeDialog a={opened} onClose={() => setOpened(null)} />}
      {dialog && <CustomDialog text={text} busy={busy} onText={setText} onCreate={() => void create()} onClose={() => !busy && setDialog(false)} />}
    </>
  );
}

function SquadDialog({ s, onClose }: { s: Squad; onClose: () => void }) {
  const hasChart = useWorkspace((x) => chartOf(x) !== null);
  const recruit = () => {
    const chart = chartOf(st());
    if (!chart) return;
    st().addOrgNode({ type: 'team', name: s.name, parentId: chart.rootId, squadId: s.id, duty: s.tagline });
    toast.success(`Recruited "${s.name}" into your org chart — adjust its placement there`);
    st().setView('org');
  };
  const assign = () => {
    st().setActiveAgent('general');
    st().patch({ input: assembleSquadText(s) });
  };
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal org-dialog roster-squad" role="dialog" onClick={(e) => e.stopPropagation()}>
        <h2>{s.name}</h2>
        <p className="muted">{s.tagline}</p>
        <h3>Squad members ({s.members.length}, ★ = lead)</h3>
        <ul className="small">
          {s.members.map((x, i) => (
            <li key={`${x.slug}-${i}`}>
              <b>{x.isLead ? `★ ${x.role}` : x.role}</b> — <span className="muted">{x.duty || 'Squad collaborator'}</span>
            </li>
          ))}
        </ul>
        <h3>{s.official ? `Real work samples (${s.samples.length})` : `Deliverables (${s.samples.length})`}</h3>
        <ul className="small">
          {s.samples.map((x, i) => (
            <li key={i}><b>{x.title}</b> <span className="org-badge">{x.type}</span> {x.summary && <span className="muted">{x.summary}</span>}</li>
          ))}
        </ul>
        {s.steps && (
          <>
            <h3>Collaboration flow ({s.steps.length} steps)</h3>
            <ol className="small">
              {s.steps.map((x) => <li key={x.step}>{x.description}</li>)}
            </ol>
          </>
        )}
        <div className="modal-actions">
          <button type="button" onClick={onClose}>Close</button>
          <button type="button" className="roster-recruit" disabled={!hasChart} onClick={recruit}>Recruit to my org</button>
          <button type="button" className="primary" onClick={assign}>Assemble squad &amp; assign to Chief of Staff </button>
        </div>
      </div>
    </div>
  );
}

function SquadsTab() {
  const workflows = useWorkspace((s) => s.workflows);
  const [search, setSearch] = useState('');
  const [category, setCategory] = useState('all');
  const [opened, setOpened] = useState<Squad | null>(null);
  const squads = allSquads(workflows);
  const list = squads.filter((s) => squadMatches(s, search, category));
  return (
    <>
      <p className="roster-intro"><b>A squad = multiple employees teaming up to deliver a full business scenario end to end</b></p>
      <p className="muted small">
        One employee handles point tasks; a squad covers a complete scenario (e.g. a sales campaign, a new-brand launch, competitor analysis).
        {workflows.length > 0 && <> {squads.length} squads across {CATEGORIES.length} categories.</>} When dispatching, let the Chief of Staff orchestrate by squad.
      </p>
      <input className="search" placeholder="Search squads…" value={search} onChange={(e) => setSearch(e.target.value)} />
      <CategoryChips value={category} onChange={setCategory} />
      {workflows.length === 0 ? (
        <p className="muted">Loading workflow squads…</p>
      ) : list.length === 0 ? (
        <p className="muted">No squads match — try another category or search term.</p>
      ) : (
        <div className="roster-grid">
          {list.map((s) => {
            const c = categoryInfo(s.category);
            return (
              <button key={s.id} type="button" className="roster-card roster-squad-card" data-squad-id={s.id} onClick={() => setOpened(s)}>
                <span className="roster-badge" style={s.official ? undefined : { color: c.color }}>{s.official ? 'Official' : c.label}</span>
                <b className="roster-name">{s.name}</b>
                <span className="roster-card-desc small muted">{s.tagline}</span>
                <span className="small muted">{plural(s.members.length, 'member')} · {plural(s.samples.length, 'deliverable')}</span>
                <span className="small">
                  {s.members.slice(0, 5).map((x) => (x.isLead ? `★ ${x.role}` : x.role)).join(' · ')}
                  {s.members.length > 5 && ` +${s.members.length - 5}`}
                </span>
              </button>
            );
          })}
        </div>
      )}
      {opened && <SquadDialog s={opened} onClose={() => setOpened(null)} />}
    </>
  );
}

export default function RosterView() {
  const count = useWorkspace((s) => s.agents.length);
  const [tab, setTab] = useState<'employees' | 'squads'>('employees');
  return (
    <ViewFrame
      icon="👥"
      title="My Employees"
      subtitle={`${count} AI employees, ready for work`}
      actions={<button type="button" className="link" onClick={() => st().setView('org')}>Org chart</button>}
    >
      <div className="org-tabs roster-tabs">
        <button type="button" className={tab === 'employees' ? 'active' : ''} onClick={() => setTab('employees')}>Employees</button>
        <button type="button" className={tab === 'squads' ? 'active' : ''} onClick={() => setTab('squads')}>Squads</button>
      </div>
      {tab === 'employees' ? <EmployeesTab /> : <SquadsTab />}
    </ViewFrame>
  );
}
