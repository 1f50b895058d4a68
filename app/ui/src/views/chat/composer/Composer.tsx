// The input area: the text box, the main button (Send, Run, Interject, Stop), "!" commands,
// images, an attached document, "@file:" references and the pickers.
import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { toast } from '../../../state/toast';
import { invoke, isShell, listen } from '../../../platform/bridge';
import { errorMessage } from '../../../platform/log';
import { confirmDialog } from '../../../platform/window';
import { expertPack } from '../../../org/catalogue';
import { getStore } from '../../../state/store';
import { useWorkspace } from '../../../state/useWorkspace';
import { chatActions } from '../actions';
import { bangCommand, exitCodeOf, isBangLine, runBangCommand, type BangResult } from './bang';
import { expandAtReferences, hasAtFileReference } from './atFile';
import { composerImage, type ComposerImage } from './images';
import { attachmentText, type AttachedFile } from './attachments';
import { AttachButton, AttachmentChip, ImageMenu } from './ComposerMenus';
import { PickerList, usePicker } from './Pickers';
import { ComposerControls } from './ComposerControls';
import { workflowFacts, type Workflow } from './pickers';
import { rankWorkflows } from './workflows';
import { bytesFromReply } from './pick';

function WorkflowOffer({ input }: { input: string }) {
  const workflows = useWorkspace((s) => s.workflows as Workflow[]);
  const selectedId = useWorkspace((s) => (s as unknown as { activeWorkflowId?: string | null }).activeWorkflowId ?? null);
  const select = (id: string | null) => getStore().getState().patch({ activeWorkflowId: id } as never);
  const selected = workflows.find((w) => w.id === selectedId);
  if (selected) {
    return (
      <div className="workflow-chip">
        <strong>{selected.name}</strong> <span className="muted small">{workflowFacts(selected, false)}</span>
        <button type="button" className="link small" onClick={() => select(null)}>
          Unselect workflow
        </button>
      </div>
    );
  }
  const offers = rankWorkflows(input, workflows.filter((w) => w && typeof w.name === 'string')).slice(0, 2);
  if (!offers.length) return null;
  return (
    <div className="workflow-offer">
      <div className="small muted">Complex task detected — a team workflow is recommended:</div>
      {offers.map((w) => (
        <div key={w.id} className="workflow-row">
          <strong>{w.name}</strong>
          <span className="muted small">{workflowFacts(w)}</span>
          <button type="button" className="link small" onClick={() => select(w.id)}>
            Use
          </button>
        </div>
      ))}
    </div>
  );
}

export const MIN_BOX_PX = 88;
export const MAX_BOX_PX = 320;

async function confirmCommand(text: string): Promise<boolean> {
  try {
    return await confirmDialog('Orvanta', text);
  } catch {
    return window.confirm(text);
  }
}

export const readReferencedFile = (path: string, workDir: string | null) =>
  invoke<unknown>('preview_read_file', { path, workDir }).then(bytesFromReply);

function BangCard({ result, onDismiss }: { result: BangResult & { ran: string }; onDismiss(): void }) {
  const code = exitCodeOf(result);
  const out = `${result.stdout ?? ''}${result.stderr ?? ''}`;
  return (
    <div className="bang-card">
      <div className="bang-head">
        <code>{result.ran}</code>
        <span className={`badge ${code === 0 ? 'ok' : 'bad'}`}>exit {code ?? '?'}</span>
        <button type="button" className="link small" onClick={() => navigator.clipboard?.writeText(out).catch(() => {})}>
          Copy output
        </button>
        <button type="button" className="link small" onClick={onDismiss}>
          Dismiss
        </button>
      </div>
      {result.stdout ? <pre className="bang-out">{result.stdout}</pre> : null}
      {result.stderr ? <pre className="bang-err">{result.stderr}</pre> : null}
      {!result.stdout && !result.stderr && <div className="muted small">No output</div>}
    </div>
  );
}

export function Composer({ taskId }: { taskId: string }) {
  const input = useWorkspace((s) => s.input);
  const images = useWorkspace((s) => s.pendingImages as ComposerImage[]);
  const streaming = useWorkspace((s) => s.tasks.find((t) => t.id === taskId)?.streaming ?? false);
  const queued = useWorkspace((s) => (s.messageQueue as { taskId?: string }[]).filter((q) => q.taskId === taskId).length);
  const expertName = useWorkspace((s) => expertPack(s.expertSlug)?.name ?? 'Chief Assistant');
  const box = useRef<HTMLTextAreaElement>(null);
  const [attached, setAttached] = useState<AttachedFile | null>(null);
  const [running, setRunning] = useState(false);
  const [bang, setBang] = useState<(BangResult & { ran: string }) | null>(null);
  const [error, setError] = useState<string | null>(null);
  const showErrorRef = useRef<(t: string) => void>(() => {});
  const picker = usePicker(box, (f) => setAttached(f), (t) => showErrorRef.current(t));

  const setInput = (text: string) => getStore().getState().patch({ input: text });
  const showError = (text: string) => {
    setError(text);
    setTimeout(() => setError((e) => (e === text ? null : e)), 4000);
  };
  showErrorRef.current = showError;

  // The box takes the focus after a task switch and on the global shortcut.
  useEffect(() => {
    const t = setTimeout(() => box.current?.focus(), 60);
    return () => clearTimeout(t);
  }, [taskId]);
  useEffect(() => {
    if (!isShell()) return;
    let stop: (() => void) | null = null;
    let live = true;
    listen('global-hotkey', () => box.current?.focus()).then((s) => (live ? (stop = s) : s()), () => {});
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  // Grows with the text between the two heights.
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(MAX_BOX_PX, Math.max(MIN_BOX_PX, el.scrollHeight))}px`;
  }, [input]);

  const runCommand = async (text: string) => {
    const cmd = bangCommand(text);
    if (!cmd) return;
    setRunning(true);
    try {
      const st = getStore().getState();
      const r = await runBangCommand(cmd, st.workDir, st.permissionMode, confirmCommand);
      if (!r) return;
      setBang({ ...r, ran: cmd });
      if (r.status === 'done') setInput('');
    } catch (e) {
      toast.error(errorMessage(e) || 'Command failed');
    } finally {
      setRunning(false);
    }
  };

  const submit = async () => {
    const st = getStore().getState();
    const raw = st.input;
    if (!raw.trim()) return;
    if (isBangLine(raw)) return runCommand(raw);
    let text = raw;
    if (attached) {
      text += attachmentText(attached);
      setAttached(null);
    }
    const refs = await expandAtReferences(text, st.workDir, isShell() ? readReferencedFile : null);
    if (refs.count) toast.info(`${refs.count} file reference${refs.count > 1 ? 's' : ''} attached`);
    st.patch({ input: refs.attached });
    try {
      await chatActions().send();
    } catch (e) {
      console.error('[Composer] send failed:', e);
      toast.error(errorMessage(e) || 'Send failed, please retry');
    }
  };

  const interject = async () => {
    try {
      await chatActions().interject();
    } catch (e) {
      toast.error(errorMessage(e) || 'Send failed, please retry');
    }
  };

  const hasText = input.trim().length > 0;
  const bangLine = isBangLine(input);
  const mode: 'interject' | 'stop' | 'run' | 'send' = streaming ? (hasText ? 'interject' : 'stop') : bangLine ? 'run' : 'send';
  const main = () => {
    if (mode === 'stop') chatActions().stop();
    else if (mode === 'interject') void interject();
    else void submit();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (picker.onKeyDown(e)) return;
    if (e.key !== 'Enter' || e.shiftKey || e.ctrlKey || e.altKey || e.metaKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    if (!hasText || running) return;
    main();
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const items = [...e.clipboardData.items].filter((i) => i.type.startsWith('image/'));
    if (!items.length) return;
    e.preventDefault();
    for (const item of items) {
      const file = item.getAsFile();
      if (!file) continue;
      file
        .arrayBuffer()
        .then((buf) => addImage(composerImage(new Uint8Array(buf), 'Pasted image', item.type || 'image/png')))
        .catch((err) => toast.error(errorMessage(err) || 'Failed to read image'));
    }
  };

  const addImage = (img: ComposerImage) => {
    const st = getStore().getState();
    st.patch({ pendingImages: [...(st.pendingImages as ComposerImage[]), img] });
  };
  const removeImage = (i: number) => {
    const st = getStore().getState();
    st.patch({ pendingImages: (st.pendingImages as ComposerImage[]).filter((_, k) => k !== i) });
  };

  const placeholder = streaming ? 'Working — type to interject (takes effect next step)…' : `Message ${expertName}…`;
  return (
    <div className="composer">
      {bang && <BangCard result={bang} onDismiss={() => setBang(null)} />}
      {images.length > 0 && (
        <div className="composer-images">
          {images.map((im, i) => (
            <span key={i} className="thumb">
              <img src={im.previewUrl} alt={im.name} />
              <button type="button" title="Remove image" onClick={() => removeImage(i)}>
                ×
              </button>
            </span>
          ))}
        </div>
      )}
      <WorkflowOffer input={input} />
      {attached && <AttachmentChip file={attached} onRemove={() => setAttached(null)} />}
      {bangLine && <div className="composer-note">Running a command directly — no AI involved. Same safety rules as the AI's terminal.</div>}
      {hasAtFileReference(input) && <div className="composer-note">@file: references will be attached when sent (relative to your work folder)</div>}
      <div className="composer-box">
        {picker.view && <PickerList picker={picker} />}
        <textarea
          ref={box}
          value={input}
          placeholder={placeholder}
          onChange={(e) => {
            setInput(e.target.value);
            picker.onChange(e.target);
          }}
          onSelect={(e) => picker.onChange(e.currentTarget)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          style={{ minHeight: MIN_BOX_PX, maxHeight: MAX_BOX_PX }}
        />
        <div className="composer-row">
          <ImageMenu onImage={addImage} onError={(t) => toast.error(t)} />
          <AttachButton onAttach={setAttached} onError={showError} />
          <span className="grow" />
          {mode === 'stop' ? (
            <button type="button" className="danger" title="Stop" onClick={main}>
              Stop
            </button>
          ) : mode === 'interject' ? (
            <button type="button" className="primary" title="Add input (no interruption, takes effect next step)" onClick={main}>
              Interject
            </button>
          ) : (
            <button type="button" className="primary" title={mode === 'run' ? 'Run command (Enter)' : 'Send (Enter)'} disabled={!hasText || running} onClick={main}>
              {running ? <span className="spinner mini" /> : mode === 'run' ? 'Run' : 'Send'}
            </button>
          )}
        </div>
      </div>
      {error && <div className="composer-error">{error}</div>}
      <ComposerControls taskId={taskId} />
      {queued > 0 && <div className="muted small">{queued} queued — auto-sent after the current task</div>}
    </div>
  );
}
