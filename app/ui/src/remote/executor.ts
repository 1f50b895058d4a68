// The executor of service tasks: one local "ask" turn per task, its steps, the phone's approvals
// and the result; images and phone files fetched first (a failure degrades to a text-only task).
import { errorMessage } from '../platform/log';
import type { streamChatNative } from '../chat/native';
import type { TurnImage } from '../state/chatTypes';
import { cutMsg } from './metrics';
import type { ExecutorCallbacks, PermissionRequest, StepReport, TaskExecutor } from './bridge';

export const PHONE_FILES_DIR = '手机文件';
export const MAX_IMAGES = 4;
export const REMOTE_PERMISSION_WAIT_SECS = 280;
const HARD_DATA_RULES =
  '[Hard data rules] Never fabricate or guess hard data you cannot find — ask the user directly. Never invent data / sources / capabilities.';

// The local turn driver's own signature.
type Stream = typeof streamChatNative;

export interface ExecutorDeps {
  stream: Stream;
  // The shell's web request (URLs outside its scope fail: the degraded path).
  fetch(url: string): Promise<Response>;
  mkdir(path: string): Promise<void>;
  writeFile(path: string, bytes: Uint8Array): Promise<void>;
  workDir(): string | null;
  routingText(): string;
  capabilities(): string;
  permissionReply(requestId: string, reply: string): Promise<unknown>;
  startFrames(taskId: string): () => void;
  track(event: string, props?: Record<string, unknown> | null): void;
  now(): number;
}

// The name a phone file is saved under: the last component of the given name (after the last
// "/" or "\"), or "file_<ms>" when that is empty, "." or "..".
export function phoneFileName(name: string | null | undefined, now: number): string {
  const last = String(name ?? '').split(/[\\/]/).pop() ?? '';
  return last === '' || last === '.' || last === '..' ? `file_${now}` : last;
}

export function stepProgress(n: number, done: boolean): number {
  return done ? Math.min(n * 30 + 15, 95) : Math.min(n * 30, 90);
}

export function locationLine(loc: { label: string; lat: number; lng: number }): string {
  return `\n\n[User's current location] ${loc.label} (lat ${Number(loc.lat).toFixed(4)}, lng ${Number(loc.lng).toFixed(4)}). If the task is location-related (finding nearby businesses / navigation / weather), use this location.`;
}

function bytesToBase64(bytes: Uint8Array): string {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

const parseObject = (text: string): Record<string, unknown> | null => {
  try {
    const v = JSON.parse(text) as unknown;
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
};
const str = (v: unknown) => (typeof v === 'string' ? v : '');

async function collectImages(deps: ExecutorDeps, urls: string[]): Promise<TurnImage[] | null> {
  try {
    const out: TurnImage[] = [];
    for (const url of urls.slice(0, MAX_IMAGES)) {
      try {
        const res = await deps.fetch(url);
        if (!res.ok) continue;
        const bytes = new Uint8Array(await res.arrayBuffer());
        const type = (res.headers.get('content-type') ?? '').split(';')[0].trim();
        out.push({ image: bytesToBase64(bytes), mimeType: type || 'image/jpeg' });
      } catch (e) {
        console.warn(`[RemoteExec] Failed to download image ${url}:`, e);
      }
    }
    return out.length ? out : null;
  } catch (e) {
    deps.track('task.exec.assets_fail', { kind: 'image', msg: cutMsg(errorMessage(e)) });
    console.warn('[RemoteExec] Image processing failed (falling back to a text-only task):', e);
    return null;
  }
}

async function collectFiles(deps: ExecutorDeps, files: { url: string; name?: string }[], workDir: string): Promise<string[]> {
  const saved: string[] = [];
  try {
    const dir = `${workDir.replace(/[\\/]+$/, '')}/${PHONE_FILES_DIR}`;
    await deps.mkdir(dir);
    for (const f of files) {
      try {
        const res = await deps.fetch(f.url);
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        const bytes = new Uint8Array(await res.arrayBuffer());
        const path = `${dir}/${phoneFileName(f.name, deps.now())}`;
        await deps.writeFile(path, bytes);
        saved.push(path);
      } catch (e) {
        console.warn(`[RemoteExec] Failed to download file ${f.url}:`, e);
      }
    }
  } catch (e) {
    deps.track('task.exec.assets_fail', { kind: 'file', msg: cutMsg(errorMessage(e)) });
    console.warn("[RemoteExec] File download failed (degraded — the AI won't know about the files):", e);
  }
  return saved;
}

export function createRemoteExecutor(deps: ExecutorDeps): TaskExecutor {
  return async (task, cb: ExecutorCallbacks) => {
    let prompt = [deps.routingText(), deps.capabilities(), HARD_DATA_RULES].join('\n\n').trim();
    const images = task.image_urls.length ? await collectImages(deps, task.image_urls) : null;
    const workDir = deps.workDir();
    let fileCount = 0;
    if (task.file_urls.length && workDir) {
      const saved = await collectFiles(deps, task.file_urls, workDir);
      fileCount = saved.length;
      if (saved.length) {
        prompt += `\n\n[Files sent by the user from their phone — downloaded to this computer]\n${saved.map((p) => `- ${p}`).join('\n')}\nThe user may ask you to work with these files.`;
      }
    }
    if (task.location) prompt += locationLine(task.location);
    deps.track('task.exec.assets', { imageCount: images?.length ?? 0, fileCount, hasLocation: !!task.location });

    let stopFrames: () => void = () => {};
    try {
      stopFrames = deps.startFrames(task.id);
    } catch (e) {
      console.warn('[RemoteExec] live frames disabled:', e);
    }
    let answer = '';
    let steps = 0;
    let chargedFen: number | undefined;
    // A question repeated by the back end (it asks again after 30 s) is asked on the phone once.
    const asked = new Set<string>();
    const answerAsk = async (content: string) => {
      const ask = parseObject(content);
      const requestId = ask ? str(ask.requestId) : '';
      if (!ask || !requestId || asked.has(requestId)) return;
      asked.add(requestId);
      const request: PermissionRequest = {
        requestId,
        permission: str(ask.permission),
        patterns: Array.isArray(ask.patterns) ? ask.patterns : [],
        tool: ask.tool ?? null,
        metadata: ask.metadata && typeof ask.metadata === 'object' ? (ask.metadata as Record<string, unknown>) : {},
      };
      try {
        const reply = await cb.onPermission(request);
        await deps.permissionReply(requestId, reply);
      } catch (e) {
        deps.track('task.exec.permission_handle_fail', { msg: cutMsg(errorMessage(e)) });
        console.warn('[RemoteExec] Failed to handle approval:', e);
      }
    };
    try {
      const turn = deps.stream(
        task.user_message,
        null,
        prompt,
        'deep',
        (usage) => {
          if (usage) chargedFen = Math.round(usage.cost * 100);
        },
        'ask',
        workDir,
        undefined,
        images,
        null,
        null,
        REMOTE_PERMISSION_WAIT_SECS,
      );
      for await (const chunk of turn) {
        // Sub-agents' chunks are skipped whole (their questions reach the turn unwrapped).
        if (chunk.sub) continue;
        if (chunk.type === 'text') answer += chunk.content;
        else if (chunk.type === 'tool_call') {
          steps += 1;
          const n = parseObject(chunk.content);
          const step: StepReport = { stepId: `step-${steps}`, status: 'running', output: str(n?.name) || `Step ${steps}`, progress: stepProgress(steps, false) };
          cb.onStep(step);
        } else if (chunk.type === 'tool_result') {
          const n = parseObject(chunk.content);
          const output = str(n?.output) || str(n?.name);
          cb.onStep({ stepId: `step-${steps}`, status: n?.status === 'error' ? 'error' : 'completed', output, progress: stepProgress(steps, true) });
        } else if (chunk.type === 'permission_ask') {
          // Not awaited: the turn's other events go on while the phone decides.
          void answerAsk(chunk.content);
        } else if (chunk.type === 'error') {
          throw new Error(chunk.content || 'AI engine error');
        }
      }
      deps.track('task.exec.result', { chargedFen: chargedFen ?? null, stepCount: steps, resultLen: answer.length });
      cb.onResult({ text: answer || '(Completed with no text output)', files: [], ...(chargedFen !== undefined ? { charged_fen: chargedFen } : {}) });
    } finally {
      try {
        stopFrames();
      } catch {
        // already stopped
      }
    }
  };
}
