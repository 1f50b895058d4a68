// The interface's wrappers over the back end's tool-server and capability commands, and the
// built-in capability switches kept under "qv_builtin_mcp" (one reader for the Connectors section
// and the start-up capability list).
import { invoke, isShell } from '../platform/bridge';
import { storage } from '../platform/storage';

export const BUILTIN_MCP_KEY = 'qv_builtin_mcp';

export type BuiltinKey = 'excel' | 'docs' | 'pdf' | 'psd' | 'video' | 'cad';
export type BuiltinSwitches = Record<BuiltinKey, boolean>;

export const BUILTIN_CAPABILITIES: { key: BuiltinKey; label: string; description: string; capability: string }[] = [
  { key: 'excel', label: 'Excel data', description: 'Read and write your Excel spreadsheets (inventory, financials)', capability: 'calvane-excel' },
  { key: 'docs', label: 'Document generation', description: 'Produce Word/PPT/Excel with consulting-grade layout', capability: 'docs' },
  { key: 'pdf', label: 'PDF tools', description: 'Merge/split/watermark/paginate/compress PDFs', capability: 'pdf' },
  { key: 'psd', label: 'PSD layer editing', description: 'Edit text and layer visibility in design files', capability: 'psd' },
  { key: 'video', label: 'Video post-processing', description: 'Stitch/subtitles/BGM/trim (downloads ffmpeg on first use)', capability: 'video' },
  { key: 'cad', label: 'CAD local parsing', description: 'Read DWG/DXF drawings locally (offline + private)', capability: 'calvane-cad' },
];

// What a never-written or unreadable value means: the three document tools on, the three that
// need a download or a heavier server off.
export const BUILTIN_DEFAULTS: BuiltinSwitches = { excel: true, docs: true, pdf: true, psd: false, video: false, cad: false };

// The switches from their stored text; a key that is missing or not a boolean takes its default.
export function parseBuiltinSwitches(raw: string | null): BuiltinSwitches {
  const out = { ...BUILTIN_DEFAULTS };
  if (raw === null) return out;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return out;
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return out;
  for (const k of Object.keys(out) as BuiltinKey[]) {
    const v = (value as Record<string, unknown>)[k];
    if (typeof v === 'boolean') out[k] = v;
  }
  return out;
}

export function readBuiltinSwitches(): BuiltinSwitches {
  return parseBuiltinSwitches(storage.get(BUILTIN_MCP_KEY));
}

export function writeBuiltinSwitches(s: BuiltinSwitches): void {
  storage.set(BUILTIN_MCP_KEY, JSON.stringify(s));
}

// The capability names of the switched-on built-ins, in the start-up list's order.
export function builtinCapabilityNames(s: BuiltinSwitches): string[] {
  const out: string[] = [];
  if (s.docs) out.push('docs');
  if (s.excel) out.push('calvane-excel');
  if (s.pdf) out.push('pdf');
  return out;
}
export function optionalBuiltinNames(s: BuiltinSwitches): string[] {
  const out: string[] = [];
  if (s.psd) out.push('psd');
  if (s.video) out.push('video');
  if (s.cad) out.push('calvane-cad');
  return out;
}

// Starts or stops one capability's tool server; failures are logged and never reach the caller.
export async function nativeMcpSetEnabled(name: string, enabled: boolean): Promise<void> {
  if (!isShell()) return;
  try {
    await invoke('agent_mcp_set_enabled', { name, enabled });
  } catch (e) {
    console.warn('[native-mcp] agent_mcp_set_enabled 失败:', name, enabled, e);
  }
}

// The names of the running tool servers; an empty list on failure.
export async function nativeListMcp(): Promise<string[]> {
  if (!isShell()) return [];
  try {
    const list = await invoke<unknown>('agent_list_mcp');
    return Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : [];
  } catch (e) {
    console.warn('[native-mcp] agent_list_mcp 失败:', e);
    return [];
  }
}

export async function nativeSetEnabledCapabilities(names: string[]): Promise<void> {
  if (!isShell()) return;
  try {
    await invoke('agent_set_enabled_capabilities', { names });
  } catch (e) {
    console.warn('[native-mcp] set_enabled_capabilities 失败（不阻塞）:', e);
  }
}
