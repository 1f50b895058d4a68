// One answer: head, reasoning, error box, the Markdown, the cards drawn after the turn (files,
// mind maps, diagrams, sources) and the actions (regenerate, export, copy, read aloud, rate, verify).
import { lazy, memo, Suspense, useEffect, useMemo, useState } from 'react';
import { getFeedback, submitFeedback } from '../../../api/agent';
import { toast } from '../../../state/toast';
import { invoke, isShell } from '../../../platform/bridge';
import { errorMessage, logError } from '../../../platform/log';
import { backendSessionId, chatActions } from '../actions';
import { FileCard } from '../cards/FileCard';
import { fileCards } from '../../../chat/fileRefs';
import { fencedBlocks } from '../cards/mindmap';
import { speakText } from '../composer/voice';
import { Markdown } from '../markdown/Markdown';
import { submitDistillFeedback } from '../seams';
import { useCopied } from '../markdown/useCopied';
import type { ChatMessage, ChatTask } from '../../../state/types';
import type { Citation } from '../../../state/chatTypes';
import { feedbackDetail, POINT_MARKS, REASONS, restoredFeedback, verdictTitle, type FeedbackState, type VerifyReport } from './feedback';

const DiagramCard = lazy(() => import('../cards/DiagramCard').then((m) => ({ default: m.DiagramCard })));
const MindmapCard = lazy(() => import('../cards/MindmapCard').then((m) => ({ default: m.MindmapCard })));

export const EXPORT_FORMATS = [
  { label: 'Word', format: 'Word (.docx)' },
  { label: 'PPT', format: 'PPT (.pptx)' },
  { label: 'Excel', format: 'Excel (.xlsx)' },
];

export function exportDocumentText(answer: string, format: string): string {
  return `Please turn the following content into a well-formatted ${format} file, export it to the desktop, and name the file by its topic:\n\n---\n${answer.slice(0, 4000)}\n---`;
}

// One formatter for every card (making one per call costs more than a whole card's render).
const TIME_OF_DAY = new Intl.DateTimeFormat('en-US', { hour: 'numeric', minute: '2-digit' });
export const timeOfDay = (ms: number) => TIME_OF_DAY.format(ms);

const FILE_ICONS: Record<string, string> = { pdf: '📄', docx: '📄', doc: '📄', xlsx: '📊', xls: '📊', csv: '📊', pptx: '📽️', ppt: '📽️' };

function Sources({ citations }: { citations: Citation[] }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="sources">
      <button type="button" className="link small" onClick={() => setOpen(!open)}>
        Sources · {citations.length}
      </button>
      {open && (
        <ul>
          {citations.map((c, i) => {
            const where = [c.heading, c.page !== undefined && c.page !== null && c.page !== '' ? `p. ${c.page}` : ''].filter(Boolean).join(' · ');
            return (
              <li key={i} className="source">
                <span className="source-icon">{FILE_ICONS[(c.fileType ?? '').toLowerCase()] ?? '📎'}</span>
                <span className="source-name">{c.source || '(unnamed)'}</span>
                {typeof c.score === 'number' && <span className="source-score">{Math.round(c.score * 100)}% match</span>}
                {where && <span className="source-where">{where}</span>}
                {c.snippet && <div className="source-snippet">{c.snippet}</div>}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

function FeedbackForm({ onSubmit }: { onSubmit(reasons: string[], typed: string): void }) {
  const [reasons, setReasons] = useState<string[]>([]);
  const [typed, setTyped] = useState('');
  return (
    <div className="feedback-form">
      <div className="feedback-title">What could be better?</div>
      <div className="chips">
        {REASONS.map((r) => (
          <button type="button" key={r} className={`chip${reasons.includes(r) ? ' on' : ''}`} onClick={() => setReasons(reasons.includes(r) ? reasons.filter((x) => x !== r) : [...reasons, r])}>
            {r}
          </button>
        ))}
      </div>
      <textarea placeholder="Add details (optional)" value={typed} onChange={(e) => setTyped(e.target.value)} rows={2} />
      <button type="button" className="primary" onClick={() => onSubmit(reasons, typed)}>
        Submit feedback
      </button>
    </div>
  );
}

function VerifyBox({ report }: { report: VerifyReport }) {
  return (
    <div className={`verify-report verdict-${report.verdict === 'passed' || report.verdict === 'flagged' ? report.verdict : 'check'}`}>
      <div className="verify-title">
        {verdictTitle(report.verdict)}
        {report.model && <span className="muted small"> · {report.model}</span>}
      </div>
      {report.summary && <div>{report.summary}</div>}
      <ul>
        {(report.points ?? []).map((p, i) => (
          <li key={i}>
            <span className="point-mark">{POINT_MARKS[p.level] ?? '·'}</span> {p.text}
          </li>
        ))}
      </ul>
    </div>
  );
}

export interface AnswerCardProps {
  task: ChatTask;
  message: ChatMessage;
  // The text to draw (the rest after the flow, or the whole answer).
  text: string;
  streaming: boolean;
  isLast: boolean;
  agentName: string;
  avatar: string;
}

export const AnswerCard = memo(function AnswerCard({ task, message, text, streaming, isLast, agentName, avatar }: AnswerCardProps) {
  const [reasoningOpen, setReasoningOpen] = useState<boolean | null>(null);
  const [copied, copy] = useCopied((e) => console.warn('[TimelineCard] 复制失败（可能被浏览器策略拦截）', e));
  const [exportOpen, setExportOpen] = useState(false);
  const [feedback, setFeedback] = useState<FeedbackState>({ rating: 0, submitted: false });
  const [formOpen, setFormOpen] = useState(false);
  const [thanks, setThanks] = useState(false);
  const [verifying, setVerifying] = useState(false);
  const [report, setReport] = useState<VerifyReport | null>(null);
  const sessionId = backendSessionId(task);
  const turnOver = !streaming;

  // A finished answer of a session gets its rating back from the back end.
  useEffect(() => {
    if (!turnOver || !sessionId) return;
    let live = true;
    getFeedback(message.id).then((row) => {
      if (live && row) setFeedback(restoredFeedback(row));
    });
    return () => {
      live = false;
    };
  }, [turnOver, sessionId, message.id]);

  const extras = useMemo(
    () => (turnOver ? { files: fileCards(message.content), mindmaps: fencedBlocks(message.content, 'mindmap'), diagrams: fencedBlocks(message.content, 'mermaid') } : null),
    [turnOver, message.content],
  );

  const helpful = async () => {
    if (feedback.rating !== 0) return;
    setFeedback({ rating: 5, submitted: true });
    if (sessionId) void submitFeedback(message.id, sessionId, 'up');
    if (message.executionId) void submitDistillFeedback(message.executionId, 5).catch(() => {});
    toast.success('Thanks for the encouragement!');
  };
  const notHelpful = () => {
    if (feedback.rating !== 0) return;
    setFormOpen(true);
  };
  const submitDown = async (reasons: string[], typed: string) => {
    if (feedback.submitted) return;
    setFeedback({ rating: 1, submitted: true });
    setFormOpen(false);
    setThanks(true);
    const detail = feedbackDetail(reasons, typed);
    if (sessionId) void submitFeedback(message.id, sessionId, 'down', reasons.length ? reasons.join(', ') : null, detail);
    if (message.executionId) void submitDistillFeedback(message.executionId, 1, detail ?? undefined).catch(() => {});
    toast.success('Thanks for the feedback — this helps me improve');
  };
  const verify = async () => {
    if (!sessionId) return toast.error('No active conversation');
    if (!isShell()) return toast.info('Deep verification is available in the desktop app');
    setVerifying(true);
    try {
      setReport(await invoke<VerifyReport>('agent_deep_verify', { sessionId, messageId: message.id }));
    } catch (e) {
      logError('TimelineCard', e, '深度验证失败');
      toast.error(errorMessage(e) || 'Verification failed, please retry');
    } finally {
      setVerifying(false);
    }
  };
  const exportAs = (format: string) => {
    setExportOpen(false);
    chatActions()
      .sendDirect(exportDocumentText(message.content, format))
      .catch((e) => console.error('[export] 导出失败', e));
  };
  const readAloud = () => speakText(message.content).catch((e) => toast.error(errorMessage(e) || '朗读失败'));
  const retry = () => chatActions().retryLast(task.id).catch(() => toast.error('Retry failed, please try again later'));

  const showReasoning = reasoningOpen ?? streaming;
  return (
    <div className="answer-card">
      <div className="answer-head">
        <span className="avatar">{avatar}</span>
        <span className="answer-name">{agentName}</span>
        <span className="answer-time">{timeOfDay(message.timestamp)}</span>
        {turnOver && message.error && <span className="tag error">Error</span>}
      </div>
      {message.reasoning ? (
        <div className="reasoning">
          <button type="button" className="link small" onClick={() => setReasoningOpen(!showReasoning)}>
            {streaming ? 'Thinking…' : 'View reasoning'}
          </button>
          {showReasoning && <div className="reasoning-text">{message.reasoning}</div>}
        </div>
      ) : null}
      {turnOver && message.error && (
        <div className="error-box">
          <strong>Something went wrong</strong>
          <div>{message.error}</div>
          <button type="button" onClick={retry}>
            Retry
          </button>
        </div>
      )}
      {streaming && !text ? <div className="typing-dots"><span /><span /><span /></div> : <Markdown text={text} streaming={streaming} />}
      {extras && (
        <>
          {extras.files.length > 0 && (
            <div className="file-cards">
              {extras.files.map((f) => (
                <FileCard key={f.path} file={f} />
              ))}
            </div>
          )}
          <Suspense fallback={null}>
            {extras.mindmaps.map((m, i) => (
              <MindmapCard key={`m${i}`} source={m} />
            ))}
            {extras.diagrams.map((d, i) => (
              <DiagramCard key={`d${i}`} code={d} />
            ))}
          </Suspense>
          {message.citations && message.citations.length > 0 && <Sources citations={message.citations} />}
        </>
      )}
      {turnOver && message.content && (
        <div className="answer-actions">
          <button type="button" onClick={retry}>Regenerate</button>
          <span className="menu-anchor">
            <button type="button" onClick={() => setExportOpen(!exportOpen)}>Export as document</button>
            {exportOpen && (
              <span className="menu up">
                {EXPORT_FORMATS.map((f) => (
                  <button type="button" key={f.label} onClick={() => exportAs(f.format)}>
                    {f.label}
                  </button>
                ))}
              </span>
            )}
          </span>
          <button type="button" onClick={() => copy(message.content)}>{copied ? 'Copied' : 'Copy'}</button>
          <button type="button" onClick={readAloud}>Read aloud</button>
          <button type="button" className={feedback.rating === 5 ? 'on' : ''} onClick={helpful}>Helpful</button>
          <button type="button" className={feedback.rating === 1 ? 'on' : ''} onClick={notHelpful}>Not helpful</button>
          {isLast && !message.error && (
            <button type="button" title="Verify this answer with an independent deep check ($0.30)" disabled={verifying} onClick={verify}>
              {verifying ? 'Verifying…' : 'Verify answer'}
            </button>
          )}
        </div>
      )}
      {formOpen && !feedback.submitted && <FeedbackForm onSubmit={submitDown} />}
      {thanks && <div className="muted small">Thanks for the feedback — this helps me improve</div>}
      {report && <VerifyBox report={report} />}
    </div>
  );
});
