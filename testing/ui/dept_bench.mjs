// Benchmark (not a test): a Department Ops refresh in Chromium over 2,000 sessions of 50 messages
// and 50,000 ledger rows, beside a bare loadSessions plus loadCostEntries of the same data in the
// same run (the floor any refresh pays for reading the database).
//   node testing/ui/dept_bench.mjs
// Reports the median and best of 5 runs of each, and the JS heap after each step (Chromium's
// performance.memory with precise figures; a collection is forced between runs).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { benchPage } from './rig.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = (p) => JSON.stringify(path.join(here, '../../app/ui/src', p));
const entry = `
import { loadDeptOps } from ${src('org/opsData.ts')};
import { loadSessions, loadCostEntries } from ${src('state/sessions.ts')};
import { db, transactionDone } from ${src('state/db.ts')};
window.__bench = { loadDeptOps, loadSessions, loadCostEntries, db, transactionDone };
`;
const { page, close } = await benchPage(entry, ['--enable-precise-memory-info', '--js-flags=--expose-gc']);

const results = await page.evaluate(async () => {
  const B = window.__bench;
  const SESSIONS = 2000;
  const MESSAGES = 50;
  const ROWS = 50000;
  const now = Date.now();
  const DAY = 86_400_000;
  const agents = Array.from({ length: 24 }, (_, i) => `agent_${i}`);
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const pick = (a) => a[Math.floor(rnd() * a.length)];
  const bodies = [
    'Here is the plan for next week: three posts, one video and a newsletter. Let me know what to change.',
    'Done. ```python\nimport pandas as pd\nprint(pd.read_csv("sales.csv").describe())\n``` The summary is above.',
    'I found two sources: [Market overview 2026](https://example.com/market) and [Competitor pricing](https://example.com/prices).',
    '已生成 周报-第12周.docx 并保存在工作目录里。',
    'The refund policy reply is ready; it states the 30-day window and the after-sales promise.',
  ];
  const chart = { rootId: 'org_root_chief', version: 1, createdAt: 1, updatedAt: 1, nodes: [{ id: 'org_root_chief', type: 'department', name: 'Chief of Staff', parentId: '', order: 0 }] };
  for (let d = 0; d < 4; d++) {
    chart.nodes.push({ id: `d${d}`, type: 'department', name: `Dept ${d}`, parentId: 'org_root_chief', order: d, budgetFen: 50000 });
    for (let e = 0; e < 5; e++) chart.nodes.push({ id: `org_emp_agent_${d * 5 + e}`, type: 'employee', name: `Employee ${d * 5 + e}`, agentId: `agent_${d * 5 + e}`, parentId: `d${d}`, order: e });
  }
  const database = await B.db();
  let tx = database.transaction(['sessions', 'cost_ledger'], 'readwrite');
  tx.objectStore('sessions').clear();
  tx.objectStore('cost_ledger').clear();
  for (let i = 0; i < SESSIONS; i++) {
    const at = now - Math.floor(rnd() * 120) * DAY;
    const messages = Array.from({ length: MESSAGES }, (_, k) => ({
      id: `m${i}_${k}`, role: k % 2 ? 'assistant' : 'user', content: k % 2 ? pick(bodies) : '请分析上个月的销售数据并写一份周报', timestamp: at + k * 1000,
    }));
    tx.objectStore('sessions').put({ id: `s${i}`, title: pick(['分析销售数据', '撰写周报', 'Plan launch', '代码评审']), agentId: pick(agents), messages, timeline: [], createdAt: at, updatedAt: at });
  }
  for (let i = 0; i < ROWS; i++) {
    tx.objectStore('cost_ledger').put({ id: `r${i}`, taskId: `s${i % SESSIONS}`, agentId: pick(agents), depth: pick(['quick', 'standard', 'deep', 'deeper']), chargedFen: 1 + Math.floor(rnd() * 50), cost: 0.01, tokens: 1000 + Math.floor(rnd() * 5000), at: now - Math.floor(rnd() * 100 * DAY) });
  }
  await B.transactionDone(tx);

  const heap = () => performance.memory.usedJSHeapSize / 1048576;
  const stats = (times) => {
    const sorted = [...times].sort((a, b) => a - b);
    return { median: sorted[Math.floor(sorted.length / 2)], best: sorted[0] };
  };
  const run = async (fn) => {
    const times = [];
    let peak = 0;
    for (let i = 0; i < 5; i++) {
      window.gc?.();
      const base = heap();
      const t0 = performance.now();
      const kept = await fn();
      times.push(performance.now() - t0);
      peak = Math.max(peak, heap() - base);
      void kept;
    }
    return { ...stats(times), heapMB: peak };
  };
  const bare = await run(async () => [await B.loadSessions(), await B.loadCostEntries()]);
  const refresh = await run(() => B.loadDeptOps(chart));
  const sample = await B.loadDeptOps(chart);
  return { bare, refresh, counts: { departments: sample.metrics.length, deliverables: sample.deliverables.length, growth: sample.growth.length, tasks: sample.summary.totalTasks } };
});

const f = (n) => n.toFixed(0).padStart(6);
console.log('Department Ops refresh — 2,000 sessions × 50 messages, 50,000 ledger rows (Chromium, 5 runs each)');
console.log(`  bare loadSessions + loadCostEntries : median ${f(results.bare.median)} ms  best ${f(results.bare.best)} ms  heap +${results.bare.heapMB.toFixed(0)} MB`);
console.log(`  Department Ops refresh (loadDeptOps): median ${f(results.refresh.median)} ms  best ${f(results.refresh.best)} ms  heap +${results.refresh.heapMB.toFixed(0)} MB`);
console.log(`  computed: ${JSON.stringify(results.counts)}`);
await close();
