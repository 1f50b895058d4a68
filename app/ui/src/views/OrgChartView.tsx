import { useEffect, useMemo, useRef, useState, type DragEvent, type KeyboardEvent } from 'react';
import { ask } from '../frame/ConversationMenu';
import { onSessionsChanged, sessionsCache } from '../conversations/sessionList';
import { toast } from '../state/toast';
import {
  assignTaskText, buildOrgTree, fillTemplate, getDefaultOrgChart, RULE_TEMPLATES, talentPool, templatePlaceholders,
  type OrgChart, type OrgNode, type OrgTreeNode, type RuleTemplate,
} from '../org/chart';
import { employeeGrowth, lastActiveText } from '../org/employeeGrowth';
import { hireExpired } from '../org/employees';
import { assignToChief, budgetFields, chartOf, NO_BUDGET } from '../org/orgSlice';
import { exportOrgChart, importOrgChart, importNotice, importSummaryLines, type ImportResult, type OrgExportFile } from '../org/transfer';
import type { ChatSession } from '../state/sessions';
import { getStore } from '../state/store';
import type { Agent } from '../state/types';
import { useWorkspace } from '../state/useWorkspace';
import { downloadText } from './chat/download';
import '../org/org.css';
import { ViewFrame } from './ViewFrame';

const st = () => getStore().getState();
const q = (s: string) => `"${s}"`;
const oneDecimal = (fen: number) => (fen / 100).toFixed(1);

const TYPE_BADGE: Record<OrgNode['type'], string> = { department: '部门', team: '团队', employee: '员工' };

function useSessions(): ChatSession[] {
  const [list, setList] = useState(sessionsCache.list);
  useEffect(() => onSessionsChanged(setList), []);
  return list;
}

async function removeNode(node: OrgNode): Promise<void> {
  if (node.type !== 'employee') {
    const yes = await ask(
      'Remove',
      `Remove ${q(node.name)}? All its members and sub-departments will be removed too (the employees themselves are unaffected and can be recruited again).`,
    );
    if (!yes) return;
  }
  if (!st().removeOrgNode(node.id)) return;
  toast.success(node.status === 'temp' ? `Removed temp employee ${q(node.name)}` : `Removed ${q(node.name)}`);
}

function departmentsOf(chart: OrgChart): OrgNode[] {
  return chart.nodes.filter((n) => n.type === 'department' && n.id !== chart.rootId);
}

// The chooser of the department a temporary member joins.
function PromoteMenu({ chart, node, onDone }: { chart: OrgChart; node: OrgNode; onDone: () => void }) {
  const depts = departmentsOf(chart);
  return (
    <div className="org-menu" role="menu">
      {depts.map((d) => (
        <button
          key={d.id}
          type="button"
          role="menuitem"
          onClick={(e) => {
            e.stopPropagation();
            if (st().promoteTempNode(node.id, d.id)) toast.success(`Made ${q(d.name)} permanent`);
            onDone();
          }}
        >
          {d.name}
        </button>
      ))}
    </div>
  );
}

function promoteOrWarn(chart: OrgChart, open: () => void): void {
  if (departmentsOf(chart).length === 0) toast.info('No departments yet — create one first.');
  else open();
}

interface RowProps {
  chart: OrgChart;
  node: OrgTreeNode;
  depth: number;
  selected: string | null;
  collapsed: Set<string>;
  dragging: string | null;
  onSelect(id: string): void;
  onToggle(id: string): void;
  onAdd(node: OrgNode): void;
  onDrag(id: string | null): void;
}

function TreeRow(p: RowProps) {
  const { node, depth } = p;
  const [over, setOver] = useState(false);
  const [promoting, setPromoting] = useState(false);
  const isRoot = node.id === p.chart.rootId;
  const isDept = node.type === 'department';
  const open = !p.collapsed.has(node.id);
  const accepts = isDept && p.dragging !== null && p.dragging !== node.id;
  const expired = useWorkspace((s) => {
    const agent = node.agentId ? s.agents.find((a) => a.id === node.agentId) : undefined;
    return agent?.source === 'market' && hireExpired(agent.hiredUntil);
  });
  const onDragOver = (e: DragEvent) => {
    if (!accepts) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'move';
    setOver(true);
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setOver(false);
    const id = e.dataTransfer.getData('text/plain') || p.dragging;
    p.onDrag(null);
    if (!id || !isDept || id === node.id) return;
    if (st().moveOrgNode(id, node.id)) toast.success('Node moved');
  };
  return (
    <>
      <div
        className={`org-row${p.selected === node.id ? ' selected' : ''}${over ? ' drop-target' : ''}`}
        data-node-id={node.id}
        style={{ paddingLeft: 8 + depth * 20 }}
        draggable={!isRoot}
        onDragStart={(e) => {
          e.dataTransfer.setData('text/plain', node.id);
          e.dataTransfer.effectAllowed = 'move';
          p.onDrag(node.id);
        }}
        onDragEnd={() => p.onDrag(null)}
        onDragOver={onDragOver}
        onDragLeave={() => setOver(false)}
        onDrop={onDrop}
        onClick={() => p.onSelect(node.id)}
      >
        <button
          type="button"
          className="org-toggle"
          aria-label={open ? 'Collapse' : 'Expand'}
          style={{ visibility: isDept && node.children.length > 0 ? 'visible' : 'hidden' }}
          onClick={(e) => (e.stopPropagation(), p.onToggle(node.id))}
        >
          {open ? '▾' : '▸'}
        </button>
        <span className={`org-badge org-badge-${node.type}`}>{TYPE_BADGE[node.type]}</span>
        {node.status === 'temp' && <span className="org-badge org-badge-temp">临时</span>}
        <span className="org-name">{node.name}</span>
        {expired && (
          <button
            type="button"
            className="small org-badge org-badge-expired"
            title="This market employee's hire has expired — renew it in the Agent Market"
            onClick={(e) => (e.stopPropagation(), st().setView('market'))}
          >
            Hire expired · Renew
          </button>
        )}
        {isDept && <span className="org-count">{node.children.length}</span>}
        <span className="org-row-actions">
          {node.status === 'temp' && (
            <button type="button" className="small" onClick={(e) => (e.stopPropagation(), promoteOrWarn(p.chart, () => setPromoting(!promoting)))}>
              转正到部门
            </button>
          )}
          {isDept && (
            <button type="button" className="small" onClick={(e) => (e.stopPropagation(), p.onAdd(node))}>
              添加成员/子部门
            </button>
          )}
          {!isRoot && (
            <button type="button" className="small danger" onClick={(e) => (e.stopPropagation(), void removeNode(node))}>
              移除
            </button>
          )}
        </span>
        {promoting && <PromoteMenu chart={p.chart} node={node} onDone={() => setPromoting(false)} />}
      </div>
      {open && node.children.map((c) => <TreeRow key={c.id} {...p} node={c} depth={depth + 1} />)}
    </>
  );
}

function AddDialog({ chart, target, agents, initialTab, onClose }: { chart: OrgChart; target: OrgNode; agents: Agent[]; initialTab: 'recruit' | 'dept'; onClose: () => void }) {
  const [tab, setTab] = useState(initialTab);
  const [search, setSearch] = useState('');
  const [name, setName] = useState('');
  const [duty, setDuty] = useState('');
  const onChart = new Set(chart.nodes.map((n) => n.agentId).filter(Boolean));
  const needle = search.trim().toLowerCase();
  const candidates = agents
    .filter((a) => a.id !== 'general' && !onChart.has(a.id))
    .filter((a) => !needle || a.name.toLowerCase().includes(needle) || (a.description ?? '').toLowerCase().includes(needle))
    .slice(0, 30);
  const recruit = (a: Agent) => {
    if (st().addOrgNode({ type: 'employee', name: a.name, parentId: target.id, agentId: a.id })) toast.success(`Recruited ${q(a.name)}`);
  };
  const trimmed = name.trim();
  const create = () => {
    if (trimmed.length < 2) return;
    st().addOrgNode({ type: 'department', name: trimmed, parentId: target.id, duty: duty.trim() || `Handle all ${trimmed}-related work` });
    toast.success(`Created ${q(trimmed)} department`);
    onClose();
  };
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal org-dialog org-add-dialog" role="dialog" onClick={(e) => e.stopPropagation()}>
        <h2>添加到「{target.name}」</h2>
        <p className="muted small">招募员工到这个部门，或创建子部门。架构决定首席助理的派活路由。</p>
        <div className="org-tabs">
          <button type="button" className={tab === 'recruit' ? 'active' : ''} onClick={() => setTab('recruit')}> 招募员工</button>
          <button type="button" className={tab === 'dept' ? 'active' : ''} onClick={() => setTab('dept')}> 创建部门</button>
        </div>
        {tab === 'recruit' ? (
          <div className="org-recruit">
            <input className="search" placeholder="搜索员工…" value={search} onChange={(e) => setSearch(e.target.value)} />
            <div className="org-recruit-list">
              {candidates.length === 0 ? (
                <p className="muted small">{agents.length <= 1 ? '暂无可招募的员工' : '没有匹配的员工（或已全部招募）'}</p>
              ) : (
                candidates.map((a) => (
                  <button key={a.id} type="button" className="org-recruit-item" data-agent-id={a.id} onClick={() => recruit(a)}>
                    <span>{a.icon}</span> <b>{a.name}</b> <span className="muted small">{a.description}</span>
                  </button>
                ))
              )}
            </div>
          </div>
        ) : (
          <div className="org-new-dept">
            <input className="search" aria-label="部门名称" placeholder="部门名称" value={name} onChange={(e) => setName(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && create()} />
            <input className="search" aria-label="部门职责" placeholder="部门职责（选填，注入首席路由）" value={duty} onChange={(e) => setDuty(e.target.value)} />
            <button type="button" className="primary org-create-dept" disabled={trimmed.length < 2} onClick={create}>
              创建部门
            </button>
          </div>
        )}
        <div className="modal-actions">
          <button type="button" onClick={onClose}>Close</button>
        </div>
      </div>
    </div>
  );
}

function TemplateDialog({ onApply, onClose }: { onApply: (text: string) => void; onClose: () => void }) {
  const [chosen, setChosen] = useState<RuleTemplate | null>(null);
  const [values, setValues] = useState<Record<string, string>>({});
  const filled = chosen ? fillTemplate(chosen.template, values) : null;
  const categories = [...new Set(RULE_TEMPLATES.map((t) => t.category))];
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal org-dialog org-template-dialog" role="dialog" onClick={(e) => e.stopPropagation()}>
        <h2>规章模板库</h2>
        {categories.map((c) => (
          <div key={c} className="org-template-group">
            <div className="muted small">{c}</div>
            {RULE_TEMPLATES.filter((t) => t.category === c).map((t) => (
              <button key={t.id} type="button" data-template={t.id} className={`org-template${chosen?.id === t.id ? ' chosen' : ''}`} onClick={() => (setChosen(t), setValues({}))}>
                <b>{t.title}</b> <span className="muted small">{t.hint}</span>
              </button>
            ))}
          </div>
        ))}
        {chosen && (
          <div className="org-template-fill">
            {templatePlaceholders(chosen.template).map((k) => (
              <input key={k} className="search" aria-label={k} placeholder={k} value={values[k] ?? ''} onChange={(e) => setValues({ ...values, [k]: e.target.value })} />
            ))}
            <div className="muted small">最终规章预览：</div>
            <p className="org-template-preview">{filled ?? chosen.template}</p>
          </div>
        )}
        <div className="modal-actions">
          <button type="button" onClick={onClose}>Cancel</button>
          <button type="button" className="primary org-apply-template" disabled={!filled} onClick={() => filled && onApply(filled)}>
             套用此规章
          </button>
        </div>
      </div>
    </div>
  );
}

function BudgetEditor({ node }: { node: OrgNode }) {
  const [amount, setAmount] = useState('');
  const has = typeof node.budgetFen === 'number' && node.budgetFen > 0;
  const save = (fromKey: boolean) => {
    const value = Number(amount);
    if (!amount.trim() || !Number.isFinite(value) || value <= 0) {
      if (!fromKey) toast.error('Enter an amount greater than 0');
      return;
    }
    st().updateOrgNode(node.id, budgetFields(value));
    setAmount('');
    toast.success(`Set ${q(node.name)} monthly budget to $${value.toFixed(1)}`);
  };
  const remove = () => {
    st().updateOrgNode(node.id, NO_BUDGET);
    toast.success(`Removed the budget for ${q(node.name)}`);
  };
  return (
    <div className="org-section org-budget">
      <h3>
        Monthly budget
        {has && <span className="muted small"> ${oneDecimal(node.budgetFen as number)}/mo · dispatch pauses to ask you when it's used up</span>}
      </h3>
      <div className="org-budget-row">
        <input
          className="search"
          aria-label="Monthly budget"
          inputMode="decimal"
          placeholder={has ? oneDecimal(node.budgetFen as number) : 'e.g. 50'}
          value={amount}
          onChange={(e) => setAmount(e.target.value)}
          onKeyDown={(e: KeyboardEvent) => e.key === 'Enter' && save(true)}
        />
        <span className="muted">/mo</span>
        {has ? (
          <>
            <button type="button" onClick={() => save(false)}>Update</button>
            <button type="button" onClick={remove}>Remove</button>
          </>
        ) : (
          <button type="button" onClick={() => save(false)}>Set</button>
        )}
      </div>
      <p className="muted small">
        With a budget set, tasks routed here draw from it; when it runs out for the month, the next dispatch pauses to ask you. Resets automatically each month. Spend details are on the Department Ops page.
      </p>
      <p className="muted small">💡 This covers AI employee work (charged from your Orvanta balance), not your business spend.</p>
    </div>
  );
}

function DepartmentDetails({ chart, node }: { chart: OrgChart; node: OrgNode }) {
  const [name, setName] = useState(node.name);
  const [duty, setDuty] = useState(node.duty ?? '');
  const [rule, setRule] = useState('');
  const [templates, setTemplates] = useState(false);
  useEffect(() => {
    setName(node.name);
    setDuty(node.duty ?? '');
  }, [node.id, node.name, node.duty]);
  const rules = node.rules ?? [];
  const addRule = (text: string) => {
    const t = text.trim();
    if (!t) return false;
    st().updateOrgNode(node.id, { rules: [...rules, { id: `rule_${Date.now()}`, text: t, enabled: true }] });
    return true;
  };
  const setRules = (next: OrgNode['rules']) => st().updateOrgNode(node.id, { rules: next });
  return (
    <div className="org-details" data-details={node.id}>
      <h2>Edit department</h2>
      <label className="org-field">
        <span>Department name</span>
        <input className="search" value={name} onChange={(e) => setName(e.target.value)} onBlur={() => name.trim() && name.trim() !== node.name && st().updateOrgNode(node.id, { name: name.trim() })} />
      </label>
      <label className="org-field">
        <span>Department duty (basis for the Chief of Staff's routing)</span>
        <textarea rows={3} value={duty} onChange={(e) => setDuty(e.target.value)} onBlur={() => duty.trim() !== (node.duty ?? '') && st().updateOrgNode(node.id, { duty: duty.trim() || undefined })} />
        <span className="muted small">The Chief of Staff routes tasks to this department based on this duty.</span>
      </label>
      <div className="org-section org-rules">
        <h3>
          Department rules ({rules.filter((r) => r.enabled).length} active)
          <button type="button" className="small org-templates-btn" onClick={() => setTemplates(true)}> Templates</button>
        </h3>
        {rules.length === 0 ? (
          <p className="muted small">No rules yet. Apply common rules from Templates (amount confirmation, email CC, etc.) so the AI follows your policies.</p>
        ) : (
          <ul className="org-rule-list">
            {rules.map((r) => (
              <li key={r.id} className={r.enabled ? '' : 'disabled'}>
                <button type="button" className="org-rule-text" title={r.enabled ? 'Click to disable' : 'Click to enable'} onClick={() => setRules(rules.map((x) => (x.id === r.id ? { ...x, enabled: !x.enabled } : x)))}>
                  {r.text}
                </button>
                <button type="button" className="org-rule-x" aria-label="Delete rule" onClick={() => setRules(rules.filter((x) => x.id !== r.id))}>✕</button>
              </li>
            ))}
          </ul>
        )}
        <input
          className="search org-rule-input"
          placeholder="+ Add a rule (Enter to save)"
          value={rule}
          onChange={(e) => setRule(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && addRule(rule)) setRule('');
          }}
        />
        <p className="muted small">
          Rules are soft constraints — the Chief of Staff reads and follows them (e.g. "confirm amounts first" means it won't act on its own). Active rules are injected into dispatch instructions.
        </p>
      </div>
      <BudgetEditor node={node} />
      <button type="button" className="primary org-assign" onClick={() => assignToChief(st, assignTaskText(chart, node.id) ?? '')}>
        Assign a task to this department 
      </button>
      {templates && (
        <TemplateDialog
          onClose={() => setTemplates(false)}
          onApply={(text) => {
            if (addRule(text)) toast.success('Rule applied');
            setTemplates(false);
          }}
        />
      )}
    </div>
  );
}

function EmployeeDetails({ chart, node, agents }: { chart: OrgChart; node: OrgNode; agents: Agent[] }) {
  const sessions = useSessions();
  const parent = chart.nodes.find((n) => n.id === node.parentId);
  const agent = agents.find((a) => a.id === node.agentId);
  const now = Date.now();
  const g = employeeGrowth(sessions, node.agentId ?? '', now);
  return (
    <div className="org-details" data-details={node.id}>
      <h2>
        <span>{agent?.icon ?? '🤖'}</span> {node.name}
      </h2>
      <p className="muted">Department: {parent?.name ?? 'Ungrouped'}</p>
      <div className="org-section org-growth">
        <h3>Growth profile</h3>
        {g.badges.length === 0 ? (
          <p className="muted small">No work records yet — assign tasks and it will start growing.</p>
        ) : (
          <div className="org-badges">{g.badges.map((b) => <span key={b} className="org-growth-badge">{b}</span>)}</div>
        )}
        <p className="small">
          <span>{g.taskCount} tasks</span> <span>·</span> <span>Last active {lastActiveText(g.lastActiveAt, now)}</span>
        </p>
        {g.taskTypes.length > 0 && <p className="small">Good at: {g.taskTypes.join(', ')}</p>}
      </div>
      {node.agentId && (
        <button type="button" className="primary" onClick={() => st().setActiveAgent(node.agentId as string)}>
          Chat with this employee 
        </button>
      )}
    </div>
  );
}

function SquadDetails({ chart, node }: { chart: OrgChart; node: OrgNode }) {
  return (
    <div className="org-details" data-details={node.id}>
      <h2>{node.name}</h2>
      <p className="muted">A recruited full squad</p>
      {node.duty && <p className="small">{node.duty}</p>}
      <button type="button" className="primary org-assign" onClick={() => assignToChief(st, assignTaskText(chart, node.id) ?? '')}>
        Assign a task to this squad 
      </button>
    </div>
  );
}

interface PendingImport {
  file: OrgExportFile;
  preview: ImportResult;
}

function ImportPanel({ pending, onClose }: { pending: PendingImport; onClose: () => void }) {
  const [mode, setMode] = useState<'merge' | 'replace'>('merge');
  const confirm = () => {
    const s = st();
    const result = importOrgChart(pending.file, chartOf(s), s.agents, mode);
    if (!result.ok || !result.chart) {
      toast.error(result.error || 'Import failed: invalid file format');
      return;
    }
    s.setOrgChart(result.chart);
    toast.success(importNotice(result));
    onClose();
  };
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal org-dialog org-import-panel" role="dialog" onClick={(e) => e.stopPropagation()}>
        <h2>Confirm org chart import</h2>
        {importSummaryLines(pending.file, pending.preview).map((l) => (
          <p key={l} className="org-import-line">{l}</p>
        ))}
        <div className="org-import-modes">
          <label>
            <input type="radio" name="org-import-mode" checked={mode === 'merge'} onChange={() => setMode('merge')} /> <b>Merge into existing</b>
            <span className="muted small"> Keeps your current departments, adds the imported ones</span>
          </label>
          <label>
            <input type="radio" name="org-import-mode" checked={mode === 'replace'} onChange={() => setMode('replace')} /> <b>Replace existing</b>
            <span className="muted small"> Clears your chart, keeps only the imported one</span>
          </label>
        </div>
        <div className="modal-actions">
          <button type="button" onClick={onClose}>Cancel</button>
          <button type="button" className="primary org-import-confirm" onClick={confirm}>Import</button>
        </div>
      </div>
    </div>
  );
}

async function readImportFile(file: File): Promise<PendingImport | null> {
  let text: string;
  try {
    text = await file.text();
  } catch {
    toast.error("Couldn't read the file");
    return null;
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    toast.error("Couldn't parse the file — make sure it's a JSON file exported from Orvanta");
    return null;
  }
  const s = st();
  const preview = importOrgChart(parsed, chartOf(s), s.agents, 'merge');
  if (!preview.ok) {
    toast.error(preview.error || 'Import failed: invalid file format');
    return null;
  }
  return { file: parsed as OrgExportFile, preview };
}

export default function OrgChartView() {
  const raw = useWorkspace((s) => s.orgChart);
  const agents = useWorkspace((s) => s.agents);
  const chart = chartOf({ orgChart: raw });
  const [selected, setSelected] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [dragging, setDragging] = useState<string | null>(null);
  const [adding, setAdding] = useState<{ node: OrgNode; tab: 'recruit' | 'dept' } | null>(null);
  const [tempOpen, setTempOpen] = useState(true);
  const [poolOpen, setPoolOpen] = useState(true);
  const [pending, setPending] = useState<PendingImport | null>(null);
  const [promoting, setPromoting] = useState<string | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const tree = useMemo(() => (chart ? buildOrgTree(chart) : null), [chart]);

  if (!chart || !tree) {
    return (
      <ViewFrame icon="🏢" title="Org Chart">
        <p className="muted org-loading">Loading chart…</p>
      </ViewFrame>
    );
  }
  const count = (t: OrgNode['type']) => chart.nodes.filter((n) => n.type === t && n.id !== chart.rootId).length;
  const temps = chart.nodes.filter((n) => n.status === 'temp');
  const pool = talentPool(chart, agents);
  const root = chart.nodes.find((n) => n.id === chart.rootId) ?? tree;
  const node = selected ? chart.nodes.find((n) => n.id === selected) ?? null : null;

  const reset = async () => {
    if (!(await ask('Reset', 'Reset the org chart to the smart default? Your current custom structure will be lost (the employees themselves are unaffected).'))) return;
    try {
      st().setOrgChart(getDefaultOrgChart(st().agents));
      setSelected(null);
      toast.success('Reset to the smart default structure');
    } catch {
      toast.error('Reset failed, please try again');
    }
  };
  const doExport = () => {
    const r = exportOrgChart(chart, agents);
    if (!r.ok) {
      toast.error(r.error);
      return;
    }
    try {
      downloadText(r.fileName, r.text, 'application/json;charset=utf-8');
      toast.success(r.message);
    } catch {
      toast.error('Export failed, please try again');
    }
  };

  return (
    <ViewFrame
      icon="🏢"
      title="Org Chart"
      subtitle={`${count('department')} departments · ${count('employee')} employees · ${count('team')} squads · you design the split, the Chief of Staff dispatches by it`}
      actions={
        <>
          <button type="button" className="primary org-add-dept" onClick={() => setAdding({ node: root, tab: 'dept' })}> Add department</button>
          <button type="button" onClick={() => void reset()}>Reset</button>
          <button type="button" onClick={doExport}>Export</button>
          <button type="button" onClick={() => fileInput.current?.click()}>Import</button>
          <button type="button" className="link" onClick={() => st().setView('dept')}>Department Ops</button>
          <input
            ref={fileInput}
            type="file"
            accept=".json"
            className="org-file-input"
            hidden
            onChange={async (e) => {
              const f = e.target.files?.[0];
              e.target.value = '';
              if (!f) return;
              const p = await readImportFile(f);
              if (p) setPending(p);
            }}
          />
        </>
      }
    >
      <div className="org-layout">
        <div className="org-left">
          <p className="muted small org-hint">
            Drag employees/squads between departments to change where they belong. Department duties tell the Chief of Staff how to split work — the structure you design decides how the AI collaborates.
          </p>
          <div className="org-tree">
            <TreeRow
              chart={chart}
              node={tree}
              depth={0}
              selected={selected}
              collapsed={collapsed}
              dragging={dragging}
              onSelect={setSelected}
              onToggle={(id) => setCollapsed((c) => {
                const n = new Set(c);
                if (n.has(id)) n.delete(id);
                else n.add(id);
                return n;
              })}
              onAdd={(n) => setAdding({ node: n, tab: 'recruit' })}
              onDrag={setDragging}
            />
          </div>
          {temps.length > 0 && (
            <div className="org-section org-temp">
              <button type="button" className="org-collapse" onClick={() => setTempOpen(!tempOpen)}>
                {tempOpen ? '▾' : '▸'} Called on temporarily ({temps.length})
              </button>
              {tempOpen && (
                <>
                  <p className="muted small">Summoned by the Chief of Staff — confirm whether to make them permanent</p>
                  {temps.map((t) => (
                    <div key={t.id} className="org-temp-item" data-node-id={t.id}>
                      <span>{t.name}</span>
                      <button type="button" className="small" onClick={() => promoteOrWarn(chart, () => setPromoting(promoting === t.id ? null : t.id))}>
                        Make permanent
                      </button>
                      <button type="button" className="small" onClick={() => void removeNode(t)}>Remove</button>
                      {promoting === t.id && <PromoteMenu chart={chart} node={t} onDone={() => setPromoting(null)} />}
                    </div>
                  ))}
                </>
              )}
            </div>
          )}
          {pool.length > 0 && (
            <div className="org-section org-pool">
              <button type="button" className="org-collapse" onClick={() => setPoolOpen(!poolOpen)}>
                {poolOpen ? '▾' : '▸'} Talent pool you can recruit ({pool.length})
              </button>
              {poolOpen && (
                <>
                  <p className="muted small">Available outside the chart — click to add to a department</p>
                  <div className="org-chips">
                    {pool.slice(0, 30).map((a) => (
                      <button
                        key={a.id}
                        type="button"
                        className="org-chip"
                        data-agent-id={a.id}
                        onClick={() => {
                          if (st().addOrgNode({ type: 'employee', name: a.name, parentId: chart.rootId, agentId: a.id })) toast.success(`Recruited ${q(a.name)}`);
                        }}
                      >
                        {a.name}
                      </button>
                    ))}
                  </div>
                </>
              )}
            </div>
          )}
        </div>
        <div className="org-right">
          {!node ? (
            <div className="org-details org-empty">
              <p>Select a node on the left to see details</p>
              <p className="muted small">Departments: edit name/duty. Employees: assign to the Chief of Staff</p>
            </div>
          ) : node.type === 'department' ? (
            <DepartmentDetails key={node.id} chart={chart} node={node} />
          ) : node.type === 'team' ? (
            <SquadDetails chart={chart} node={node} />
          ) : (
            <EmployeeDetails chart={chart} node={node} agents={agents} />
          )}
        </div>
      </div>
      {adding && <AddDialog chart={chart} target={adding.node} agents={agents} initialTab={adding.tab} onClose={() => setAdding(null)} />}
      {pending && <ImportPanel pending={pending} onClose={() => setPending(null)} />}
    </ViewFrame>
  );
}
