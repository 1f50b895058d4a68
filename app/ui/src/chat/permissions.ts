// The user's side of the back end's permission questions: what the bar shows, the answer, and
// the desktop-control lock around it.
import { invoke } from '../platform/bridge';
import { errorMessage } from '../platform/log';
import { vendorOrigin } from '../platform/vendor';
import type { WorkspaceStore } from '../state/store';
import { isDesktopControl, releaseCuaLock, takeCuaLock } from './cuaLock';
import { permissionAnswered } from './permissionWatch';
import { toolCallArguments } from './toolCall';
import { extractDiffsFromMetadata } from './diffs';
import type { PermissionReply } from '../state/chatTypes';

const LABELS: Record<string, string> = {
  edit: 'Edit file',
  write: 'Write file',
  bash: 'Run command',
  webfetch: 'Fetch web page',
  websearch: 'Web search',
  read: 'Read file',
  task: 'Delegate subtask',
  grep: 'Search content',
  glob: 'Find files',
  'cua-driver_launch_app': 'Launch app',
  'cua-driver_close_app': 'Close app',
  'cua-driver_click': 'Click UI element',
  'cua-driver_double_click': 'Double-click UI element',
  'cua-driver_right_click': 'Right-click',
  'cua-driver_type_text': 'Type text into a field',
  'cua-driver_press_key': 'Press key',
  'cua-driver_hotkey': 'Keyboard shortcut',
  'cua-driver_scroll': 'Scroll screen',
  'cua-driver_drag': 'Drag element',
  'cua-driver_move_mouse': 'Move mouse',
  'cua-driver_wait': 'Wait for UI response',
  'cua-driver_focus_window': 'Switch window',
  'cua-driver_resize_window': 'Resize window',
};

export function permissionLabel(permission: string): string {
  if (Object.prototype.hasOwnProperty.call(LABELS, permission)) return LABELS[permission];
  if (permission.startsWith('cua-driver_')) return 'Control UI';
  return permission || 'Perform action';
}

// The local back end asks with an empty pattern list and the call's arguments in
// metadata.arguments (JSON text). So that the bar shows what is asked (and the sensitive-command
// test sees the command), an empty list is filled from the argument that names the target.
const TARGET_KEYS = ['command', 'path', 'filePath', 'file_path', 'url'];

export function questionPatterns(patterns: unknown, metadata: Record<string, unknown>): string[] {
  if (Array.isArray(patterns) && patterns.length) return patterns.map(String);
  const a = toolCallArguments(metadata);
  if (!a) return [];
  const key = TARGET_KEYS.find((k) => typeof a[k] === 'string' && (a[k] as string).trim() !== '');
  return key ? [a[key] as string] : [];
}

// The bar's action line: the label, then up to two patterns and how many more.
export function actionLine(permission: string, patterns: string[]): string {
  const label = permissionLabel(permission);
  if (!patterns.length) return label;
  const shown = patterns.slice(0, 2).map((p) => (permission !== 'bash' && p.length > 48 ? `${p.slice(0, 45)}…` : p));
  const more = patterns.length > 2 ? ` +${patterns.length - 2} more` : '';
  return `${label}: ${shown.join(', ')}${more}`;
}

const TOKEN_VAR = /(^|[^A-Za-z0-9_])\$?(QV_USER_TOKEN|QV_RAG_DATA_DIR)(?![A-Za-z0-9_])/i;
const NET_TOOL = /(^|[^A-Za-z0-9_-])(curl|wget|nc|ncat|netcat|Invoke-WebRequest|iwr|irm)(?![A-Za-z0-9_-])/i;
const HOST = /(?:https?:\/\/|@)?(localhost|\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}|[A-Za-z0-9][A-Za-z0-9.-]*\.[A-Za-z]{2,})/gi;

function vendorHostname(): string {
  try {
    return new URL(vendorOrigin()).hostname.toLowerCase();
  } catch {
    return '';
  }
}

function trustedHost(host: string, trustedDomains: string[]): boolean {
  const h = host.toLowerCase();
  if (h === 'localhost') return true;
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(h)) return h.startsWith('127.') || h === '0.0.0.0';
  return trustedDomains.some((d) => !!d && (h === d || h.endsWith(`.${d}`)));
}

// A command that sends the user's token out: the token variable, a network tool, and no host
// or an untrusted one. Trusted: loopback, 0.0.0.0 and the vendor's host (the model is reached
// through it) with its subdomains.
export function isSensitiveCommand(permission: string, patterns: string[], trustedDomains = [vendorHostname()]): boolean {
  if (permission !== 'bash') return false;
  const text = patterns.join(' ');
  if (!TOKEN_VAR.test(text) || !NET_TOOL.test(text)) return false;
  const hosts = Array.from(text.matchAll(HOST), (m) => m[1]);
  if (!hosts.length) return true;
  return hosts.some((h) => !trustedHost(h, trustedDomains));
}

const OUTBOUND = /send_email|send_message|publish|群发|批量发|发布到|上架|部署上线|发送给客户|发邮件|支付|付款|转账|下单/i;

// An action that sends something out of this computer.
export function isOutboundAction(permission: string, patterns: string[]): boolean {
  return OUTBOUND.test(permission) || patterns.some((p) => OUTBOUND.test(p));
}

// Answers the shown permission question.
export async function respondPermission(store: WorkspaceStore, reply: PermissionReply): Promise<void> {
  const s = store.getState();
  const shown = s.pendingPermission;
  if (!shown) return;
  const { taskId, requestId, permission } = shown;
  const byTask = { ...s.pendingPermissionsByTask };
  if (byTask[taskId]?.requestId === requestId) delete byTask[taskId];
  const rest = byTask[s.activeTaskId];
  store.setState({
    pendingPermissionsByTask: byTask,
    pendingPermission: rest ? { taskId: s.activeTaskId, requestId: rest.requestId, permission: rest.permission, patterns: rest.patterns, tool: null, metadata: {} } : null,
  });
  permissionAnswered(requestId);
  const desktop = isDesktopControl(permission) && reply !== 'reject';
  try {
    if (desktop) {
      store.setState({ cuaLockWaiting: taskId });
      await takeCuaLock(taskId);
      store.setState({ cuaLockWaiting: null, cuaLockHolder: taskId });
    }
    await invoke('agent_permission_reply', { requestId, reply });
    if (reply !== 'reject' && shown.metadata && Object.keys(shown.metadata).length) {
      try {
        const diffs = extractDiffsFromMetadata(shown.metadata, shown.patterns);
        if (diffs.length) {
          const paths = new Set(diffs.map((d) => d.path));
          store.setState((st) => ({ appliedDiffs: [...st.appliedDiffs.filter((d) => !paths.has(d.path)), ...diffs] }));
        }
      } catch {
        // extraction errors ignored
      }
    }
  } catch (e) {
    releaseCuaLock(taskId);
    store.setState({ cuaLockWaiting: null, cuaLockHolder: null });
    const message = `Permission reply failed: ${errorMessage(e)}`;
    store.setState((st) => ({
      tasks: st.tasks.map((t) => {
        if (t.id !== taskId) return t;
        let i = t.messages.length - 1;
        while (i >= 0 && t.messages[i].role !== 'assistant') i--;
        if (i < 0) return t;
        const messages = t.messages.slice();
        messages[i] = { ...messages[i], error: message };
        return { ...t, messages };
      }),
    }));
  }
}
