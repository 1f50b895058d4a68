// The self-check report: the back end's checks plus the two only the page can make (its database
// and the stored sign-in), cached for 300 s, and its printed form.
import { invoke, isShell } from '../platform/bridge';
import { errorMessage } from '../platform/log';
import { vendorHost } from '../platform/vendor';

export interface Check {
  name: string;
  ok: boolean;
  detail: string;
  latency_ms?: number;
}

export interface DoctorReport {
  app_version?: string;
  os?: string;
  arch?: string;
  collected_at: string;
  checks: Check[];
  summary: { passed: number; total: number };
}

export const DOCTOR_CACHE_MS = 300_000;

export function checkLabel(id: string): string {
  switch (id) {
    case 'sidecar_port_4199': return 'AI Engine (port 4199)';
    case 'mem0_port_8888': return 'mem0 Memory Service (port 8888)';
    case 'remote_calvane': return `Orvanta Server (${vendorHost()})`;
    case 'workdir_writable': return 'Work directory writable';
    case 'cua_driver_ready': return 'cua-driver (GUI control)';
    case 'rag_data_dir': return 'RAG knowledge base data directory';
    case 'rag_engine_present': return 'Knowledge base engine (download on demand)';
    case 'indexeddb': return 'Local database (IndexedDB)';
    case 'auth_token': return 'Login status';
    default: return id;
  }
}

export function formatDoctorReport(report: DoctorReport, longestDetail = 200): string {
  const lines = [
    `Orvanta self-check v${report.app_version || '?'} (${report.os || '?'}/${report.arch || '?'})`,
    `Time: ${report.collected_at}`,
    `Passed ${report.summary.passed}/${report.summary.total} checks:`,
    '',
  ];
  for (const c of report.checks) {
    const detail = [...(c.detail ?? '')];
    const cut = detail.length > longestDetail ? `${detail.slice(0, longestDetail).join('')}…` : detail.join('');
    const latency = typeof c.latency_ms === 'number' ? ` (${c.latency_ms}ms)` : '';
    lines.push(`${c.ok ? '✓' : '✗'} ${checkLabel(c.name)}${latency}：${cut}`);
  }
  return lines.join('\n');
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

function databaseCheck(): Promise<Check> {
  const name = 'indexeddb';
  if (typeof indexedDB === 'undefined' || !indexedDB) return Promise.resolve({ name, ok: false, detail: 'No IndexedDB in this environment (not a browser or private mode)' });
  return new Promise((resolve) => {
    try {
      const req = indexedDB.open('calvane');
      // Nothing is created: an upgrade (the database does not exist yet) is left empty.
      req.onsuccess = () => {
        req.result.close();
        resolve({ name, ok: true, detail: 'IndexedDB opens normally' });
      };
      req.onerror = () => resolve({ name, ok: false, detail: `Failed to open IndexedDB: ${errorMessage(req.error)}` });
      req.onblocked = () => resolve({ name, ok: false, detail: 'Failed to open IndexedDB: blocked' });
    } catch (e) {
      resolve({ name, ok: false, detail: `Failed to open IndexedDB: ${errorMessage(e)}` });
    }
  });
}

function signInCheck(): Check {
  const name = 'auth_token';
  try {
    return localStorage.getItem('qv-token')
      ? { name, ok: true, detail: 'Logged in (token found locally)' }
      : { name, ok: false, detail: 'Not logged in (some features restricted)' };
  } catch (e) {
    return { name, ok: false, detail: `Failed to read token: ${errorMessage(e)}` };
  }
}

let cached: { at: number; report: DoctorReport } | null = null;
export function forgetDoctorReport(): void {
  cached = null;
}

export async function runDoctorCheckCached(): Promise<DoctorReport> {
  if (cached && Date.now() - cached.at < DOCTOR_CACHE_MS) return cached.report;
  let backEnd: Record<string, unknown> = {};
  const checks: Check[] = [];
  if (isShell()) {
    try {
      const text = await invoke<unknown>('doctor_check');
      const parsed = typeof text === 'string' ? (JSON.parse(text) as unknown) : text;
      if (!isObject(parsed)) throw new Error('doctor_check returned a non-object structure');
      backEnd = parsed;
      if (Array.isArray(parsed.checks)) {
        for (const c of parsed.checks) {
          if (!isObject(c)) continue;
          checks.push({
            name: String(c.name ?? ''),
            ok: c.ok === true,
            detail: typeof c.detail === 'string' ? c.detail : String(c.detail ?? ''),
            ...(typeof c.latency_ms === 'number' ? { latency_ms: c.latency_ms } : {}),
          });
        }
      }
    } catch (e) {
      console.warn('[Doctor] doctor_check failed:', e);
      checks.push({ name: 'backend_doctor', ok: false, detail: `Back-end self-check call failed: ${errorMessage(e)}` });
    }
  }
  checks.push(await databaseCheck());
  checks.push(signInCheck());
  const str = (v: unknown) => (typeof v === 'string' && v ? v : undefined);
  const report: DoctorReport = {
    ...(str(backEnd.app_version) ? { app_version: str(backEnd.app_version) } : {}),
    ...(str(backEnd.os) ? { os: str(backEnd.os) } : {}),
    ...(str(backEnd.arch) ? { arch: str(backEnd.arch) } : {}),
    collected_at: str(backEnd.collected_at) ?? new Date().toISOString(),
    checks,
    summary: { passed: checks.filter((c) => c.ok).length, total: checks.length },
  };
  cached = { at: Date.now(), report };
  return report;
}
