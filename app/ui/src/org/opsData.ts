// One refresh of the department operations view: the sessions and the ledger read afresh, and
// every figure the tabs show computed from them and the chart.
import { loadCostEntries, loadSessions, type CostEntry } from '../state/sessions';
import type { Clock } from './chart';
import {
  computeDeptMetrics, computeGrowthProfiles, extractDeliverables, summarizeDeptMetrics, toOpsSessions,
  type DeliverableItem, type DeptMetrics, type DeptSummary, type GrowthProfile,
} from './deptOps';

export interface DeptOpsData {
  metrics: DeptMetrics[];
  summary: DeptSummary;
  ledger: CostEntry[];
  deliverables: DeliverableItem[];
  growth: GrowthProfile[];
}

export function computeDeptOps(chart: unknown, rawSessions: readonly unknown[], ledger: CostEntry[], now: Clock = Date.now): DeptOpsData {
  // Sessions are normalised once; each analysis below reads the same list.
  const sessions = toOpsSessions(rawSessions);
  const metrics = computeDeptMetrics(chart, sessions, ledger, now);
  const deliverables = extractDeliverables(sessions, chart);
  return {
    metrics,
    summary: summarizeDeptMetrics(metrics),
    ledger,
    deliverables,
    growth: computeGrowthProfiles(sessions, ledger, chart, deliverables),
  };
}

export async function loadDeptOps(chart: unknown, now: Clock = Date.now): Promise<DeptOpsData> {
  const [sessions, ledger] = await Promise.all([loadSessions(), loadCostEntries()]);
  return computeDeptOps(chart, sessions, ledger, now);
}
