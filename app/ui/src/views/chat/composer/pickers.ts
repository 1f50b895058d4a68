// The "@" and "/" pickers: when they open, what they list, and the command table.

export interface Trigger {
  kind: 'mention' | 'slash';
  query: string;
  // Offset of the "@" or "/".
  start: number;
}

// The picker the text before the cursor asks for: "@" or "/" at the start or after white space,
// followed by characters other than "@", "/" and white space.
export function detectTrigger(beforeCursor: string): Trigger | null {
  const m = /(^|\s)([@/])([^@/\s]*)$/.exec(beforeCursor);
  if (!m) return null;
  return { kind: m[2] === '@' ? 'mention' : 'slash', query: m[3], start: beforeCursor.length - m[3].length - 1 };
}

export interface Employee {
  id: string;
  name: string;
  capabilities: string[];
}

// A team workflow as the store lists it: the templates and the vendor's records carry snake_case
// counts; an employee's own workflows the camelCase ones.
export interface Workflow {
  id: string;
  name: string;
  description?: string;
  agent_count?: number;
  step_count?: number;
  estimated_time?: string | number;
  agentCount?: number;
  stepCount?: number;
  steps?: number;
  estimatedTime?: string;
}

const count = (...values: unknown[]) => {
  const n = values.find((v) => typeof v === 'number' && Number.isFinite(v));
  return typeof n === 'number' ? n : 0;
};

// "3 agents · 6 steps" and, when known, " · ~40 min" (a number of seconds is shown in minutes).
export function workflowFacts(w: Workflow, withTime = true): string {
  const base = `${count(w.agent_count, w.agentCount)} agents · ${count(w.step_count, w.stepCount, w.steps)} steps`;
  const raw = w.estimated_time ?? w.estimatedTime;
  const time = typeof raw === 'number' && Number.isFinite(raw) ? `~${Math.max(1, Math.round(raw / 60))} min` : typeof raw === 'string' ? raw.trim() : '';
  return withTime && time ? `${base} · ${time}` : base;
}

export type PickerItem =
  | { kind: 'file'; label: string; hint: string; tag: 'File' }
  | { kind: 'employee'; employee: Employee; tag: 'Employee' }
  | { kind: 'workflow'; workflow: Workflow; tag: 'Workflow' }
  | { kind: 'command'; command: Command };

export const FILE_ITEM: PickerItem = { kind: 'file', label: 'Add local file…', hint: 'Pick a txt/md/json or other text file to inject as context', tag: 'File' };

export function mentionItems(query: string, employees: Employee[], workflows: Workflow[]): PickerItem[] {
  const q = query.toLowerCase();
  const out: PickerItem[] = [];
  if (!q || '文件'.includes(q) || 'file'.includes(q)) out.push(FILE_ITEM);
  const people = employees.filter((e) => e.name.toLowerCase().includes(q) || e.capabilities.some((c) => c.toLowerCase().includes(q))).slice(0, 6);
  out.push(...people.map((employee) => ({ kind: 'employee' as const, employee, tag: 'Employee' as const })));
  const flows = workflows.filter((w) => w.name.toLowerCase().includes(q) || (w.description ?? '').toLowerCase().includes(q)).slice(0, 8);
  out.push(...flows.map((workflow) => ({ kind: 'workflow' as const, workflow, tag: 'Workflow' as const })));
  return out.slice(0, 10);
}

export interface Command {
  id: 'undo' | 'clear' | 'export' | 'workflow' | 'dream' | 'raw' | 'shortcuts' | 'help';
  label: string;
  hint: string;
}

export const COMMANDS: Command[] = [
  { id: 'undo', label: 'Undo last turn', hint: 'Remove the last exchange and continue from before it' },
  { id: 'clear', label: 'Clear chat', hint: 'Clear the current task and start over' },
  { id: 'export', label: 'Export chat', hint: 'Download this session as a Markdown file' },
  { id: 'workflow', label: 'Team workflow', hint: 'Pick a workflow to run a multi-step task' },
  { id: 'dream', label: 'Dream consolidation', hint: "Consolidate today's conversations into long-term memory now" },
  { id: 'raw', label: 'Switch to Chief Assistant', hint: 'Switch to Chief Assistant (no role persona, full native engine capability)' },
  { id: 'shortcuts', label: 'Shortcuts', hint: 'Show all keyboard shortcuts' },
  { id: 'help', label: 'Help & feedback', hint: 'View usage help and submit feedback' },
];

export function commandItems(query: string): PickerItem[] {
  const q = query.toLowerCase();
  return COMMANDS.filter((c) => c.label.toLowerCase().includes(q) || c.id.includes(q)).map((command) => ({ kind: 'command', command }));
}

// Moves the selection without wrapping.
export function moveSelection(index: number, delta: number, count: number): number {
  return Math.max(0, Math.min(count - 1, index + delta));
}

// The text with the trigger and its query replaced.
export function replaceTrigger(text: string, t: Trigger, cursor: number, insert: string): { text: string; cursor: number } {
  return { text: text.slice(0, t.start) + insert + text.slice(cursor), cursor: t.start + insert.length };
}

export const SHORTCUTS_TEXT = 'Shortcuts: Ctrl+N new task · Ctrl+1-7 switch views · Ctrl+, settings · Ctrl+\\ right panel · Ctrl+B collapse sidebar · Esc stop generation';
export const RAW_TEXT =
  "Switched to Chief of Staff: no role persona — the AI engine's native capabilities (read/write files, fetch web pages, run commands, multi-step tasks) are fully open.";
