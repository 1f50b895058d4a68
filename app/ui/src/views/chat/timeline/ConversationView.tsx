// The active task's conversation: strips, steps, messages in order, and the plan approval.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { useWorkspace } from '../../../state/useWorkspace';
import { chatActions } from '../actions';
import type { ChatMessage, ChatTask } from '../../../state/types';
import { MemoryTip } from '../cards/MemoryTip';
import { ScrollRootContext } from '../markdown/context';
import { useSeen } from '../markdown/useInView';
import { AnswerCard } from './AnswerCard';
import { CollaborationStrip } from './CollaborationStrip';
import { buildFlow, hasTicketMark } from './flow';
import { StepList } from './StepList';
import { SpecialistsStrip } from './SpecialistsStrip';
import { TicketCard } from './TicketCard';
import { UserCard } from './UserCard';
import { useActiveWorkflow, WorkflowDeliveryCard, WorkflowProgressCard } from './WorkflowCards';

const FOLLOW_PX = 80;
const BACK_BUTTON_PX = 240;
// Opening a long conversation draws its last messages at once; each earlier one is drawn when it
// comes within DRAW_AHEAD of the visible part (a box of about its height stands in until then).
export const EAGER_MESSAGES = 12;
const DRAW_AHEAD = '1500px';

export function estimatedHeight(m: ChatMessage): number {
  let breaks = 0;
  for (let i = m.content.indexOf('\n'); i >= 0 && breaks < 200; i = m.content.indexOf('\n', i + 1)) breaks++;
  return Math.min(4000, 64 + 22 * (breaks + Math.ceil(m.content.length / 90)));
}

const NO_BOX = { current: null };

function Deferred({ eager, root, message, children }: { eager: boolean; root: HTMLElement | null; message: ChatMessage; children: ReactNode }) {
  const [drawn] = useState(eager);
  const box = useRef<HTMLDivElement>(null);
  const seen = useSeen(drawn || !root ? NO_BOX : box, root, DRAW_AHEAD);
  if (drawn || seen) return <>{children}</>;
  return <div ref={box} className="message-placeholder" style={{ height: estimatedHeight(message) }} />;
}

function FlowAnswer({ task, message, agentName, avatar, chiefName, detailed }: { task: ChatTask; message: ChatMessage; agentName: string; avatar: string; chiefName: string; detailed: boolean }) {
  const agents = useWorkspace((s) => s.agents);
  const flow = buildFlow(message.content, task.flow ?? [], task.tickets ?? [], chiefName);
  const avatarOf = (name: string) => agents.find((a) => a.name === name)?.icon ?? '🤖';
  return (
    <div className="flow-answer">
      {flow.pieces.map((p, i) =>
        p.kind === 'ticket' ? (
          <TicketCard key={p.ticket.id} ticket={p.ticket} avatar={avatarOf(p.ticket.agentName)} detailed={detailed} />
        ) : p.kind === 'handover' ? (
          <div key={`h${i}`} className="handover">{p.text}</div>
        ) : (
          <AnswerCard key={`t${i}`} task={task} message={{ ...message, error: undefined }} text={p.text} streaming={false} isLast={false} agentName={agentName} avatar={avatar} />
        ),
      )}
      <AnswerCard task={task} message={message} text={flow.rest} streaming={task.streaming} isLast agentName={agentName} avatar={avatar} />
    </div>
  );
}

export function ConversationView({ task }: { task: ChatTask }) {
  const agents = useWorkspace((s) => s.agents);
  const detailed = useWorkspace((s) => s.detailLevel === 'detailed');
  const planMode = useWorkspace((s) => s.permissionMode === 'plan');
  const workflow = useActiveWorkflow();
  const agent = agents.find((a) => a.id === task.agentId);
  const chief = agents.find((a) => a.id === 'general');
  const agentName = agent?.name ?? 'Assistant';
  const avatar = agent?.icon ?? '🤖';
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollRoot, setScrollRoot] = useState<HTMLDivElement | null>(null);
  const holdScroller = useCallback((el: HTMLDivElement | null) => {
    scroller.current = el;
    setScrollRoot(el);
  }, []);
  const following = useRef(true);
  const [farFromEnd, setFarFromEnd] = useState(false);
  const [approving, setApproving] = useState(false);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const gap = el.scrollHeight - el.scrollTop - el.clientHeight;
    following.current = gap <= FOLLOW_PX;
    setFarFromEnd(gap > BACK_BUTTON_PX);
  };
  // Following: one scroll to the end per frame, after the frame's updates (reading the height
  // forces a layout of the whole conversation; once per commit it ran several times a frame).
  const pendingScroll = useRef(0);
  useLayoutEffect(() => {
    if (!following.current || pendingScroll.current) return;
    pendingScroll.current = requestAnimationFrame(() => {
      pendingScroll.current = 0;
      const el = scroller.current;
      if (el && following.current) el.scrollTop = el.scrollHeight;
    });
  });
  useEffect(() => () => cancelAnimationFrame(pendingScroll.current), []);
  useEffect(() => {
    following.current = true;
  }, [task.id]);
  const backToBottom = () => {
    const el = scroller.current;
    if (!el) return;
    following.current = true;
    el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
  };

  const messages = task.messages;
  let lastAssistant = -1;
  for (let i = messages.length - 1; i >= 0; i--)
    if (messages[i].role === 'assistant') {
      lastAssistant = i;
      break;
    }
  const last = messages[lastAssistant];
  const approve = async () => {
    setApproving(true);
    try {
      await chatActions().approveAndExecute();
    } catch (e) {
      console.error('[TaskTimeline] 批准执行失败', e);
    } finally {
      setApproving(false);
    }
  };

  return (
    <div
      className="conversation"
      ref={holdScroller}
      onScroll={onScroll}
    >
      <ScrollRootContext.Provider value={scrollRoot}>
        <div className="conversation-inner">
          <MemoryTip />
          <CollaborationStrip task={task} />
          <SpecialistsStrip task={task} />
          {task.timeline.length > 0 &&
            (workflow ? <WorkflowProgressCard workflow={workflow} task={task} detailed={detailed} /> : <StepList entries={task.timeline} turnOver={!task.streaming} detailed={detailed} />)}
          {workflow && !task.streaming && lastAssistant >= 0 && <WorkflowDeliveryCard workflow={workflow} task={task} />}
          {messages.map((m, i) => (
            <div key={m.id} className={`message message-${m.role}`}>
              <Deferred eager={i >= messages.length - EAGER_MESSAGES} root={scrollRoot} message={m}>
                {m.role === 'user' ? (
                  <UserCard message={m} canEdit={!task.streaming} />
                ) : i === lastAssistant && hasTicketMark(task.flow) ? (
                  <FlowAnswer task={task} message={m} agentName={agentName} avatar={avatar} chiefName={chief?.name ?? 'Chief of Staff'} detailed={detailed} />
                ) : (
                  <AnswerCard task={task} message={m} text={m.content} streaming={task.streaming && i === lastAssistant} isLast={i === lastAssistant} agentName={agentName} avatar={avatar} />
                )}
              </Deferred>
            </div>
          ))}
          {planMode && !task.streaming && last?.content && (
            <div className="plan-approval">
              <button type="button" className="primary" disabled={approving} onClick={approve}>
                {approving ? 'Switching…' : 'Approve plan & execute'}
              </button>
              <span className="muted small">After approval it switches to Autonomous and runs on its own — only delete/payment-type actions will ask you again</span>
            </div>
          )}
        </div>
      </ScrollRootContext.Provider>
      {farFromEnd && (
        <button type="button" className="back-to-bottom" title="Back to bottom" onClick={backToBottom}>
          ↓
        </button>
      )}
    </div>
  );
}
