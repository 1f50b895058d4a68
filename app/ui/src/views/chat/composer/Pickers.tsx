// The "@" and "/" pickers over the text box.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type RefObject } from 'react';
import { toast } from '../../../state/toast';
import { errorMessage } from '../../../platform/log';
import { getStore } from '../../../state/store';
import { useWorkspace } from '../../../state/useWorkspace';
import { downloadText, isoDay } from '../download';
import { exportMarkdown } from '../timeline/exportChat';
import type { AttachedFile } from './attachments';
import { attachPicked } from './ComposerMenus';
import {
  commandItems, detectTrigger, mentionItems, moveSelection, RAW_TEXT, replaceTrigger, SHORTCUTS_TEXT, workflowFacts,
  type Command, type PickerItem, type Trigger, type Workflow,
} from './pickers';

export interface PickerState {
  view: { trigger: Trigger; items: PickerItem[]; selected: number } | null;
  onChange(el: HTMLTextAreaElement): void;
  onKeyDown(e: KeyboardEvent<HTMLTextAreaElement>): boolean;
  close(): void;
  choose(i: number): void;
  setSelected(i: number): void;
}

function employees() {
  return getStore().getState().agents.filter((a) => a.hired !== false).map((a) => ({ id: a.id, name: a.name, capabilities: a.capabilities ?? [] }));
}
function workflows(): Workflow[] {
  return (getStore().getState().workflows as Workflow[]).filter((w) => w && typeof w.name === 'string');
}

export async function runCommand(c: Command): Promise<void> {
  const st = getStore().getState();
  const task = st.tasks.find((t) => t.id === st.activeTaskId);
  const hasMessages = !!task?.messages.length;
  switch (c.id) {
    case 'undo': {
      if (!hasMessages) return void toast.info('Nothing to undo');
      const undo = (st as unknown as { undoLastTurn?: () => Promise<{ ok: boolean; error?: string }> }).undoLastTurn;
      if (typeof undo !== 'function') return void toast.info('Nothing to undo');
      try {
        const r = await undo();
        if (r?.ok) toast.success('Last turn undone — you can continue from before it');
        else toast.error(r?.error || 'Nothing to undo');
      } catch (e) {
        toast.error(errorMessage(e) || 'Nothing to undo');
      }
      return;
    }
    case 'clear':
      if (!hasMessages) return void toast.info('No conversation yet');
      st.newTask(task?.agentId);
      return void toast.success('Cleared — new task started');
    case 'export': {
      if (!task || !hasMessages) return void toast.info('Nothing to export');
      const name = st.agents.find((a) => a.id === task.agentId)?.name ?? 'Employee';
      downloadText(`Orvanta-chat_${isoDay(new Date())}.md`, exportMarkdown(task.messages, name));
      return void toast.success('Conversation exported as Markdown');
    }
    case 'workflow':
      st.setView('workspace');
      return void toast.info('Type your task — matching team workflows are suggested automatically');
    case 'dream':
      st.setView('automation');
      return void toast.info('Enable Dreaming in Scheduled tasks');
    case 'raw':
      st.patch({ useLocalEngine: true });
      st.newTask('general');
      return void toast.info(RAW_TEXT);
    case 'shortcuts':
      return void toast.info(SHORTCUTS_TEXT);
    case 'help':
      st.setView('settings');
      return void toast.info('See Help & feedback in Settings');
  }
}

export function usePicker(box: RefObject<HTMLTextAreaElement | null>, onAttach?: (f: AttachedFile) => void, onError?: (t: string) => void): PickerState {
  const [view, setView] = useState<PickerState['view']>(null);
  const viewRef = useRef(view);
  viewRef.current = view;

  const close = useCallback(() => setView(null), []);
  const onChange = useCallback((el: HTMLTextAreaElement) => {
    const t = detectTrigger(el.value.slice(0, el.selectionStart ?? el.value.length));
    if (!t) return setView(null);
    const items = t.kind === 'mention' ? mentionItems(t.query, employees(), workflows()) : commandItems(t.query);
    setView((v) => ({ trigger: t, items, selected: v && v.trigger.kind === t.kind && v.trigger.start === t.start ? Math.min(v.selected, Math.max(0, items.length - 1)) : 0 }));
  }, []);

  const choose = useCallback(
    (i: number) => {
      const v = viewRef.current;
      const el = box.current;
      if (!v || !el) return;
      const item = v.items[i];
      setView(null);
      if (!item) return;
      const st = getStore().getState();
      const cursor = el.selectionStart ?? el.value.length;
      const cut = replaceTrigger(st.input, v.trigger, cursor, '');
      if (item.kind === 'command') {
        st.patch({ input: cut.text });
        void runCommand(item.command);
      } else if (item.kind === 'file') {
        st.patch({ input: cut.text });
        void attachPicked(
          (f) => {
            onAttach?.(f);
            const now = getStore().getState().input;
            getStore().getState().patch({ input: `${now.slice(0, cut.cursor)} @${f.name} ${now.slice(cut.cursor)}` });
            toast.success(`File added: ${f.name}`);
          },
          (t) => onError?.(t),
        );
      } else if (item.kind === 'employee') {
        const text = replaceTrigger(st.input, v.trigger, cursor, `@${item.employee.name} `).text;
        st.newTask(item.employee.id);
        getStore().getState().patch({ input: text, activeWorkflowId: null } as never);
        toast.success(`Switched to ${item.employee.name}`);
      } else {
        const text = replaceTrigger(st.input, v.trigger, cursor, `@${item.workflow.name} `).text;
        st.patch({ input: text, activeWorkflowId: item.workflow.id } as never);
        toast.success(`Workflow selected: ${item.workflow.name}`);
      }
      el.focus();
    },
    [box, onAttach, onError],
  );

  const onKeyDown = useCallback(
    (e: KeyboardEvent<HTMLTextAreaElement>): boolean => {
      const v = viewRef.current;
      if (!v) return false;
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        setView({ ...v, selected: moveSelection(v.selected, e.key === 'ArrowDown' ? 1 : -1, v.items.length) });
        return true;
      }
      if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
        e.preventDefault();
        if (v.items.length) choose(v.selected);
        else setView(null);
        return true;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        setView(null);
        return true;
      }
      return false;
    },
    [choose],
  );

  const setSelected = useCallback((i: number) => setView((v) => (v ? { ...v, selected: i } : v)), []);
  return { view, onChange, onKeyDown, close, choose, setSelected };
}

export function PickerList({ picker }: { picker: PickerState }) {
  const ref = useRef<HTMLDivElement>(null);
  const agents = useWorkspace((s) => s.agents);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) picker.close();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [picker]);
  const v = picker.view;
  if (!v) return null;
  const mention = v.trigger.kind === 'mention';
  return (
    <div className="picker" ref={ref} role="listbox">
      <div className="picker-hint">{mention ? '@ employee or workflow' : '/ commands'}</div>
      {v.items.length === 0 && <div className="picker-empty">{mention ? 'No matching employees or workflows' : 'No matching command'}</div>}
      {v.items.map((item, i) => (
        <button
          type="button"
          key={i}
          role="option"
          aria-selected={i === v.selected}
          className={`picker-item${i === v.selected ? ' selected' : ''}`}
          onMouseEnter={() => picker.setSelected(i)}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => picker.choose(i)}
        >
          {item.kind === 'file' && (
            <>
              <span className="picker-label">{item.label}</span>
              <span className="picker-sub">{item.hint}</span>
              <span className="tag">{item.tag}</span>
            </>
          )}
          {item.kind === 'employee' && (
            <>
              <span>{agents.find((a) => a.id === item.employee.id)?.icon}</span>
              <span className="picker-label">{item.employee.name}</span>
              <span className="tag">{item.tag}</span>
            </>
          )}
          {item.kind === 'workflow' && (
            <>
              <span className="picker-label">{item.workflow.name}</span>
              <span className="picker-sub">
                {workflowFacts(item.workflow)}
              </span>
              <span className="tag">{item.tag}</span>
            </>
          )}
          {item.kind === 'command' && (
            <>
              <span className="picker-label">{item.command.label}</span>
              <span className="picker-sub">{item.command.hint}</span>
            </>
          )}
        </button>
      ))}
    </div>
  );
}
