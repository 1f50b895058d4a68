// What scheduled runs take from other areas: the phone service (pairing, mirrored tasks,
// red-line approvals, through the remote-control bridge) and the department builders (the two
// system tasks' prompts at trigger time, built from the org chart and the ledger).
import { buildDeptGoalPrompt, buildMonthlyReportPrompt } from '../org/deptOps';
import * as remote from '../remote';
import type { CostEntry } from '../state/sessions';

export interface PhoneApprovalRequest {
  requestId: string;
  permission: string;
  patterns: unknown[];
  tool: unknown;
  metadata: Record<string, unknown>;
}

export interface PhoneService {
  isPaired(): boolean;
  // The mirror task's id, or null when it could not be made.
  createDesktopTask(text: string): Promise<string | null>;
  // The phone's reply ("once", "always", "reject", …); "reject" on failure or time-out.
  requestPhoneApproval(remoteId: string, request: PhoneApprovalRequest): Promise<string>;
  reportResult(remoteId: string, result: { text: string; charged_fen?: number; silent: boolean }): Promise<void>;
  reportError(remoteId: string, message: string): Promise<void>;
}

// Each call of a scheduled run gets its own trace id (the bridge makes one when none is given).
export const phone: PhoneService = {
  isPaired: () => remote.isPaired(),
  createDesktopTask: (text) => remote.createDesktopTask(text),
  requestPhoneApproval: (remoteId, request) => remote.requestPhoneApproval(remoteId, request),
  reportResult: (remoteId, result) => remote.reportResult(remoteId, { ...result, files: [] }),
  reportError: (remoteId, message) => remote.reportError(remoteId, message),
};

export interface DeptBuilders {
  // The monthly report instruction for last month, or null when it has no ledger rows.
  buildMonthlyReportPrompt(orgChart: unknown, sessions: unknown[], costEntries: CostEntry[], workDir: string | null): string | null;
  // The goal follow-up instruction, or null when no department has a goal.
  buildDeptGoalPrompt(orgChart: unknown, costEntries: CostEntry[]): string | null;
}

export const deptBuilders: DeptBuilders = {
  buildMonthlyReportPrompt: (chart, sessions, entries, workDir) => buildMonthlyReportPrompt(chart, sessions, entries, workDir),
  buildDeptGoalPrompt: (chart, entries) => buildDeptGoalPrompt(chart, entries),
};
