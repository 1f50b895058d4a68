// The user's tool servers as editor rows: reading the back end's file, KEY=VALUE text, the checks
// before a save and the saved form (the entries without the surrounding braces, which the back end
// adds).
import { invoke, isShell } from '../platform/bridge';

export interface RemoteServer {
  type: 'remote';
  url: string;
  headers?: Record<string, string>;
  disabled?: boolean;
}
export interface LocalServer {
  type: 'local';
  command: string[];
  environment?: Record<string, string>;
  disabled?: boolean;
}
export type ServerEntry = RemoteServer | LocalServer;

export interface ServerRow {
  id: string;
  name: string;
  server: ServerEntry;
}

let rowCounter = 0;
export function newRowId(): string {
  rowCounter += 1;
  return `row_${rowCounter}`;
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

function stringMap(v: unknown): Record<string, string> | undefined {
  if (!isObject(v)) return undefined;
  const out: Record<string, string> = {};
  for (const [k, x] of Object.entries(v)) if (typeof x === 'string') out[k] = x;
  return Object.keys(out).length ? out : undefined;
}

// One loaded entry as the editor knows it (a missing or unknown type reads as local).
export function entryFromJson(v: unknown): ServerEntry {
  const o = isObject(v) ? v : {};
  const disabled = o.disabled === true ? { disabled: true as const } : {};
  if (o.type === 'remote') {
    const headers = stringMap(o.headers);
    return { type: 'remote', url: typeof o.url === 'string' ? o.url : '', ...(headers ? { headers } : {}), ...disabled };
  }
  const command = Array.isArray(o.command) ? o.command.filter((x): x is string => typeof x === 'string') : [];
  const environment = stringMap(o.environment);
  return { type: 'local', command, ...(environment ? { environment } : {}), ...disabled };
}

export function rowsFromServers(servers: unknown): ServerRow[] {
  if (!isObject(servers)) return [];
  return Object.entries(servers).map(([name, entry]) => ({ id: newRowId(), name, server: entryFromJson(entry) }));
}

// KEY=VALUE lines: trimmed, empty lines and lines without a key skipped, a later key wins.
export function parseKeyValueLines(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const raw of text.split('\n')) {
    const line = raw.replace(/\r$/, '').trim();
    if (!line) continue;
    const eq = line.indexOf('=');
    if (eq <= 0) continue;
    const key = line.slice(0, eq).trim();
    if (!key) continue;
    out[key] = line.slice(eq + 1).trim();
  }
  return out;
}

export function formatKeyValueLines(map: Record<string, string> | undefined): string {
  return map ? Object.entries(map).map(([k, v]) => `${k}=${v}`).join('\n') : '';
}

// The command field: split at runs of white space, empty parts dropped.
export function splitCommand(text: string): string[] {
  return text.split(/\s+/).filter((p) => p.length > 0);
}

const NAME_RULE = /^[A-Za-z0-9_-]{1,40}$/;

function isHttpUrl(text: string): boolean {
  try {
    const u = new URL(text);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

// The first failing row's message, or null when every row may be saved.
export function validateRows(rows: ServerRow[]): string | null {
  const seen = new Set<string>();
  for (const row of rows) {
    const name = row.name.trim();
    if (!NAME_RULE.test(name)) return `Invalid name "${name}": letters/digits/hyphen/underscore only, 1-40 chars`;
    if (seen.has(name)) return `Name "${name}" already exists — must be unique`;
    seen.add(name);
    if (row.server.type === 'remote') {
      if (!isHttpUrl(row.server.url.trim())) return `Invalid URL for "${name}" (http/https required)`;
    } else if (row.server.command.filter((p) => p.trim()).length === 0) {
      return `Launch command for "${name}" cannot be empty`;
    }
  }
  return null;
}

// The `mcpServersJson` text: one `"name": {entry}` per row, joined by a comma, a line break and
// six spaces.
export function savedForm(rows: ServerRow[]): string {
  return rows
    .map((row) => {
      const s = row.server;
      const entry: Record<string, unknown> = { type: s.type };
      if (s.type === 'remote') {
        entry.url = s.url.trim();
        if (s.headers && Object.keys(s.headers).length) entry.headers = s.headers;
      } else {
        entry.command = s.command;
        if (s.environment && Object.keys(s.environment).length) entry.environment = s.environment;
      }
      if (s.disabled) entry.disabled = true;
      return `${JSON.stringify(row.name.trim())}: ${JSON.stringify(entry)}`;
    })
    .join(',\n      ');
}

// The user's servers from the back end; an empty object outside the shell or on failure.
export async function loadUserServers(): Promise<Record<string, unknown>> {
  if (!isShell()) return {};
  try {
    const v = await invoke<unknown>('get_mcp_servers');
    return isObject(v) ? v : {};
  } catch (e) {
    console.warn('[mcp] get_mcp_servers 失败:', e);
    return {};
  }
}

// Writes the rows (already checked); outside the shell nothing happens.
export async function saveUserServers(rows: ServerRow[]): Promise<void> {
  if (!isShell()) return;
  await invoke('set_mcp_servers', { mcpServersJson: savedForm(rows) });
}
