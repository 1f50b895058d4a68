import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { toast } from '../state/toast';
import { type OrgChart, type OrgNode } from '../org/chart';
import { getDeptBudgetInfo } from '../org/deptBudget';
import { buildBusinessReport, buildDailyReport, buildMonthlyReport, efficiencyOf, quarterLabel, RANK_TIERS, type DeliverableItem, type DeptMetrics, type GrowthProfile } from '../org/deptOps';
import { loadDeptOps, type DeptOpsData } from '../org/opsData';
import { budgetFields, chartOf, NO_BUDGET } from '../org/orgSlice';
import { getStore } from '../state/store';
import { useWorkspace } from '../state/useWorkspace';
import { downloadText } from './chat/download';
import { ExternalLink } from './chat/ExternalLink';
import { Markdown } from './chat/markdown/Markdown';
import '../org/org.css';
import { ViewFrame } from './ViewFrame';

// The charts (and ECharts with them) load only when the Trends tab opens.
const DeptTrends = lazy(() => import('./dept/DeptTrends'));

const st = () => getStore().getState();
const usd = (fen: number) => `$${(Math.round(fen) / 100).toFixed(1)}`;
const TREND_ICON = { up: '📈', down: '📉', flat: '➡️' } as const;
type Tab = 'overview' | 'trends' | 'deliverables' | 'growth';
const TABS: [Tab, string][] = [['overview', 'Overview'], ['trends', 'Trends'], ['deliverables', 'Deliverables'], ['growth', 'Growth']];

function deptNode(chart: OrgChart | null, id: string): OrgNode | null {
  return chart?.nodes.find((n) => n.id === id && n.type === 'department') ?? null;
}

function ReportDialog({ text, onClose }: { text: string; onClose: () => void }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      setTimeout(() => setCopied(false), 1800);
    } catch {
      toast.error('Copy failed');
    }
  };
  const download = () => downloadText(`Calvane经营报告_${new Date().toISOString().slice(0, 10)}.md`, text);
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal org-dialog dept-report" role="dialog" onClick={(e) => e.stopPropagation()}>
        <h2>部门经营报告</h2>
        <p className="muted small">自动汇总各部门任务/消费/交付物。可复制或下载为 Markdown。</p>
        <div className="dept-report-body">
          <Markdown text={text} />
        </div>
        <div className="modal-actions">
          <button type="button" className="dept-download" onClick={download}> 下载 .md</button>
          <button type="button" className="dept-copy" onClick={() => void copy()}>{copied ? ' 已复制' : ' 复制全部'}</button>
          <button type="button" onClick={onClose}>Close</button>
        </div>
      </div>
    </div>
  );
}

function BudgetDialog({ dept, spentFen, onClose }: { dept: OrgNode; spentFen: number; onClose: () => void }) {
  const [amount, setAmount] = useState(dept.budgetFen ? (dept.budgetFen / 100).toFixed(1) : '');
  const save = () => {
    const v = Number(amount);
    st().updateOrgNode(dept.id, amount.trim() && Number.isFinite(v) && v > 0 ? budgetFields(v) : NO_BUDGET);
    onClose();
  };
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal org-dialog dept-budget-dialog" role="dialog" onClick={(e) => e.stopPropagation()}>
        <h2> Monthly budget for {dept.name}</h2>
        <p className="muted small">Tasks routed to this department draw from its budget; when it runs out, the next dispatch pauses to ask you. It resets each month.</p>
        <p>Used this month {usd(spentFen)}</p>
        <div className="org-budget-row">
          <input className="search" aria-label="Monthly budget" inputMode="decimal" placeholder="e.g. 50" value={amount} onChange={(e) => setAmount(e.target.value)} />
          <span className="muted">/mo</span>
        </div>
        <div className="modal-actions">
          <button type="button" onClick={() => (st().updateOrgNode(dept.id, NO_BUDGET), onClose())}>Remove budget</button>
          <button type="button" className="primary" onClick={save}>Save</button>
        </div>
      </div>
    </div>
  );
}

function GoalDialog({ dept, onClose }: { dept: OrgNode; onClose: () => void }) {
  const [goal, setGoal] = useState(dept.goal ?? '');
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal org-dialog dept-goal-dialog" role="dialog" onClick={(e) => e.stopPropagation()}>
        <h2> This month's goal for {dept.name}</h2>
        <p className="muted small">Every day at 10:00 the Chief of Staff checks each goal against the month's real progress and dispatches the next step for departments that are behind.</p>
        <textarea rows={3} aria-label="Goal" placeholder="E.g.: publish 4 newsletter posts + 2 product short videos this month" value={goal} onChange={(e) => setGoal(e.target.value)} />
        <div className="modal-actions">
          <button type="button" onClick={() => (st().updateOrgNode(dept.id, { goal: undefined }), onClose())}>Clear goal</button>
          <button type="button" className="primary" onClick={() => (st().updateOrgNode(dept.id, { goal: goal.trim() || undefined }), onClose())}>Save</button>
        </div>
      </div>
    </div>
  );
}

function DeptCard({ m, totalCost, chart, ledger, onBudget, onGoal }: { m: DeptMetrics; totalCost: number; chart: OrgChart | null; ledger: DeptOpsData['ledger']; onBudget: () => void; onGoal: () => void }) {
  const node = deptNode(chart, m.deptId);
  const budget = node ? getDeptBudgetInfo(chart, ledger, node.id) : null;
  const share = totalCost > 0 ? Math.round((m.costFen / totalCost) * 100) : 0;
  const eff = efficiencyOf(m);
  const ratio = budget && budget.budgetFen > 0 ? budget.spentFen / budget.budgetFen : 0;
  const tone = budget?.exhausted ? 'danger' : ratio >= 0.8 ? 'warning' : 'success';
  return (
    <div className="dept-card" data-dept={m.deptId}>
      <div className="dept-card-head">
        <b className="dept-card-name">{m.deptName}</b>
        <span className="muted small">{TREND_ICON[m.trend]} {m.weeklyTaskCount}本周</span>
      </div>
      <div className="dept-card-figures">
        <span><b>{m.taskCount}</b> 任务</span>
        <span><b>{usd(m.costFen)}</b> 消费</span>
        <span><b>{m.deliverableCount}</b> 交付</span>
      </div>
      <div className="small muted">消费占比 {share}%</div>
      <div className="dept-bar"><div className="dept-bar-fill" style={{ width: `${Math.max(2, share)}%` }} /></div>
      {node && budget && budget.budgetFen > 0 ? (
        <button type="button" className="dept-budget" onClick={onBudget}>
          <span className="small">本月预算 {usd(budget.spentFen)} / {usd(budget.budgetFen)}{budget.exhausted ? ' · 已用完' : ''}</span>
          <span className="dept-bar"><span className={`dept-bar-fill ${tone}`} style={{ width: `${Math.min(100, Math.round(ratio * 100))}%` }} /></span>
        </button>
      ) : node && m.costFen > 0 ? (
        <button type="button" className="link small dept-set-budget" onClick={onBudget}> 设本月预算上限</button>
      ) : null}
      {node &&
        (node.goal && node.goal.trim() ? (
          <button type="button" className="dept-goal" onClick={onGoal}>
            <span className="small muted">本月目标</span> <span className="small">{node.goal}</span>
          </button>
        ) : (
          <button type="button" className="link small dept-set-goal" onClick={onGoal}> 设本月目标（AI 每天自动跟进）</button>
        ))}
      <div className="dept-card-foot small muted">
        <span>工作量(估) {Math.round(m.workload * 10) / 10}</span>
        {eff > 0 ? <span className={eff > 5 ? 'dept-eff-high' : ''}>性价比 {eff} 件/百元</span> : <span>成员 {m.agents.length}</span>}
      </div>
    </div>
  );
}

function Deliverables({ items, metrics }: { items: DeliverableItem[]; metrics: DeptMetrics[] }) {
  const [dept, setDept] = useState('all');
  const [type, setType] = useState<'all' | DeliverableItem['type']>('all');
  const [open, setOpen] = useState<string | null>(null);
  const shown = items.filter((i) => (dept === 'all' || i.deptName === dept) && (type === 'all' || i.type === type));
  const depts = [...new Set([...metrics.map((m) => m.deptName), ...items.map((i) => i.deptName)])];
  if (items.length === 0) {
    return (
      <div className="dept-empty">
        <p>还没有产出物</p>
        <p className="muted small">Code blocks, links and files your employees produce in conversations are collected here.</p>
      </div>
    );
  }
  return (
    <div className="dept-deliverables">
      <div className="dept-filters">
        <select aria-label="Department" value={dept} onChange={(e) => setDept(e.target.value)}>
          <option value="all">全部部门</option>
          {depts.map((d) => <option key={d} value={d}>{d}</option>)}
        </select>
        {([['all', '全部'], ['code', '代码'], ['link', '链接'], ['file', '文件']] as const).map(([k, label]) => (
          <button key={k} type="button" className={type === k ? 'active' : ''} onClick={() => setType(k)}>{label}</button>
        ))}
        <span className="muted small dept-count">{shown.length} 件</span>
      </div>
      {shown.slice(0, 100).map((i) => (
        <div key={i.id} className="dept-item" data-type={i.type}>
          <div className="dept-item-head">
            <span className="org-badge">{i.type === 'code' ? '代码' : i.type === 'link' ? '链接' : '文件'}</span>
            {i.type === 'link' ? (
              <ExternalLink href={i.content} className="dept-item-title">{i.title}</ExternalLink>
            ) : (
              <button type="button" className="dept-item-title" onClick={() => setOpen(open === i.id ? null : i.id)}>{i.title}</button>
            )}
            <span className="muted small">{i.deptName}</span>
          </div>
          {open === i.id && i.type !== 'link' && <pre className="dept-item-content">{i.content}</pre>}
        </div>
      ))}
      {shown.length > 100 && <p className="muted small">仅显示前 100 件，共 {shown.length} 件</p>}
    </div>
  );
}

function relativeZh(at: number | null, now: number): string {
  if (at === null || at <= 0) return '从未活跃';
  const d = Math.max(0, now - at);
  if (d < 3_600_000) return `${Math.floor(d / 60_000)} 分钟前`;
  if (d < 86_400_000) return `${Math.floor(d / 3_600_000)} 小时前`;
  if (d < 30 * 86_400_000) return `${Math.floor(d / 86_400_000)} 天前`;
  const t = new Date(at);
  return `${t.getMonth() + 1}月${t.getDate()}日`;
}

function Growth({ profiles }: { profiles: GrowthProfile[] }) {
  const now = Date.now();
  return (
    <div className="dept-growth">
      <p className="small muted dept-ladder">{RANK_TIERS.map((t) => `${t.title}(${t.minTasks}+)`).join(' → ')}</p>
      {profiles.length === 0 ? (
        <p className="dept-empty">还没有员工成长记录</p>
      ) : (
        <div className="dept-cards">
          {profiles.map((p) => {
            const next = RANK_TIERS.find((t) => t.level === p.rank.level + 1);
            return (
              <div key={p.agentId} className="dept-card dept-growth-card" data-agent-id={p.agentId}>
                <div className="dept-card-head">
                  <b>{p.agentName}</b> <span className="muted small">{p.deptName}</span>
                </div>
                <div className="small">{p.rank.title}</div>
                <div className="dept-card-figures">
                  <span><b>{p.taskCount}</b> 任务</span>
                  <span><b>{usd(p.costFen)}</b> 消费</span>
                  <span><b>{p.deliverableCount}</b> 产出</span>
                </div>
                {next ? (
                  <>
                    <div className="small muted">再合作 {Math.max(0, next.minTasks - p.taskCount)} 次升级到「{next.title}」</div>
                    <div className="dept-bar"><div className="dept-bar-fill" style={{ width: `${p.rankProgress}%` }} /></div>
                  </>
                ) : (
                  <div className="small muted">已是最佳搭档</div>
                )}
                <div className="small muted">最近活跃：{relativeZh(p.lastActiveAt, now)}</div>
                {p.taskTypes.length > 0 && <div className="small">{p.taskTypes.join(' · ')}</div>}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

export default function DeptOpsView() {
  const raw = useWorkspace((s) => s.orgChart);
  const chart = chartOf({ orgChart: raw });
  const [data, setData] = useState<DeptOpsData | null>(null);
  const [loading, setLoading] = useState(true);
  const [tab, setTab] = useState<Tab>('overview');
  const [report, setReport] = useState<string | null>(null);
  const [menu, setMenu] = useState(false);
  const [budgetFor, setBudgetFor] = useState<string | null>(null);
  const [goalFor, setGoalFor] = useState<string | null>(null);
  const seq = useRef(0);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const refresh = useCallback(async () => {
    const mine = ++seq.current;
    setLoading(true);
    try {
      const next = await loadDeptOps(chartOf(st()));
      // Only the newest refresh is shown.
      if (!live.current || mine !== seq.current) return;
      setData(next);
    } catch (e) {
      console.error('[DeptOps] 数据加载失败：', e);
    } finally {
      if (live.current && mine === seq.current) setLoading(false);
    }
  }, []);
  useEffect(() => {
    void refresh();
  }, [refresh]);
  const later = () => setTimeout(() => void refresh(), 50);

  const hasTasks = !!data && data.summary.totalTasks > 0;
  const makeReport = (kind: 'daily' | 'monthly' | 'quarterly') => {
    setMenu(false);
    if (!data) return;
    const now = new Date();
    if (kind === 'daily') setReport(buildDailyReport(data.ledger, now));
    else if (kind === 'monthly') setReport(buildMonthlyReport(data.metrics, data.ledger, now.getFullYear(), now.getMonth() + 1));
    else setReport(buildBusinessReport(data.metrics, data.summary, quarterLabel(now.getTime())));
  };
  const budgetDept = budgetFor ? deptNode(chart, budgetFor) : null;
  const goalDept = goalFor ? deptNode(chart, goalFor) : null;
  const s = data?.summary;
  const diff = s ? s.weeklyTasks - s.prevWeeklyTasks : 0;

  return (
    <ViewFrame
      icon="📊"
      title="Department Ops"
      subtitle="Track your AI employees' tasks, spend, output, and trends like a real department"
      actions={
        <>
          <button type="button" className="dept-refresh" title="Refresh" onClick={() => void refresh()}>⟳</button>
          <span className="dept-report-menu">
            <button type="button" className="primary dept-generate" onClick={() => setMenu(!menu)}> Generate report</button>
            {menu && (
              <div className="org-menu" role="menu">
                <button type="button" role="menuitem" onClick={() => makeReport('daily')}>Daily report</button>
                <button type="button" role="menuitem" onClick={() => makeReport('monthly')}>Monthly report</button>
                <button type="button" role="menuitem" disabled={!hasTasks} onClick={() => makeReport('quarterly')}>Quarterly report</button>
              </div>
            )}
          </span>
          <button type="button" className="link" onClick={() => st().setView('org')}>Org chart</button>
        </>
      }
    >
      {!data && loading ? (
        <p className="muted dept-loading"> Crunching department ops data…</p>
      ) : !hasTasks || !data || !s ? (
        <div className="dept-empty">
          <p>No ops data yet</p>
          <p className="muted small">
            Once you assign work to departments, tasks, real spend, deliverables, and trends will show up here. Spend accrues from the day you enable it (real billing ledger).
          </p>
        </div>
      ) : (
        <>
          <div className="org-tabs dept-tabs">
            {TABS.map(([k, label]) => (
              <button key={k} type="button" className={tab === k ? 'active' : ''} onClick={() => setTab(k)}>{label}</button>
            ))}
          </div>
          {tab === 'overview' && (
            <>
              <div className="dept-figures">
                <div className="dept-figure" data-figure="tasks"><span className="muted small">Total tasks</span><b>{s.totalTasks}</b><span className="muted small">{s.weeklyTasks} this week</span></div>
                <div className="dept-figure" data-figure="spend"><span className="muted small">Total spend</span><b>{usd(s.totalCostFen)}</b><span className="muted small">Real charges</span></div>
                <div className="dept-figure" data-figure="deliverables"><span className="muted small">Deliverables</span><b>{s.totalDeliverables}</b><span className="muted small">Code / links / files</span></div>
                <div className="dept-figure" data-figure="trend"><span className="muted small">Weekly trend</span><b>{diff > 0 ? `+${diff}` : String(diff)}</b><span className="muted small">vs {s.prevWeeklyTasks} last week</span></div>
              </div>
              <h3>Departments (by spend)</h3>
              <div className="dept-cards">
                {data.metrics.map((m) => (
                  <DeptCard key={m.deptId} m={m} totalCost={s.totalCostFen} chart={chart} ledger={data.ledger} onBudget={() => setBudgetFor(m.deptId)} onGoal={() => setGoalFor(m.deptId)} />
                ))}
              </div>
              <p className="muted small">
                Tasks and deliverables come from your local conversations; spend comes from the real billing ledger; workload is an estimate weighted by depth.
              </p>
            </>
          )}
          {tab === 'trends' && (
            <Suspense fallback={<p className="muted">Loading charts…</p>}>
              <DeptTrends metrics={data.metrics} ledger={data.ledger} />
            </Suspense>
          )}
          {tab === 'deliverables' && <Deliverables items={data.deliverables} metrics={data.metrics} />}
          {tab === 'growth' && <Growth profiles={data.growth} />}
        </>
      )}
      {report !== null && <ReportDialog text={report} onClose={() => setReport(null)} />}
      {budgetDept && (
        <BudgetDialog
          dept={budgetDept}
          spentFen={getDeptBudgetInfo(chart, data?.ledger ?? [], budgetDept.id)?.spentFen ?? 0}
          onClose={() => (setBudgetFor(null), later())}
        />
      )}
      {goalDept && <GoalDialog dept={goalDept} onClose={() => (setGoalFor(null), later())} />}
    </ViewFrame>
  );
}
