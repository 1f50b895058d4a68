// The turn's steps: a collapsible list with its progress header, and one row per step.
import { memo, useEffect, useRef, useState } from 'react';
import type { TimelineEntry } from '../../../state/chatTypes';
import { parseDetail } from './toolDetail';
import { ExternalLink } from '../ExternalLink';
import { encouragementSlot, formatDuration, KIND_BADGES, pickEncouragement, stepHeader, stepLabel, toolFamily } from './steps';

const KIND_ICONS: Record<string, string> = { plan: '🧭', read: '📖', tool: '🔧', deliverable: '📦', info: 'ℹ️', warn: '⚠️' };
const FAMILY_ICONS: Record<string, string> = { Desktop: '🖥️', Browser: '🌐', Knowledge: '📚' };

function show(v: unknown): string {
  if (v === undefined || v === null) return '';
  return typeof v === 'string' ? v : JSON.stringify(v, null, 2);
}

// The running time of a step, ticking each second, with an encouragement from the tenth on.
function useElapsed(since: number, running: boolean, now: () => number = Date.now): number {
  const [t, setT] = useState(() => now());
  useEffect(() => {
    if (!running) return;
    const id = setInterval(() => setT(now()), 1000);
    return () => clearInterval(id);
  }, [running, now]);
  return Math.max(0, t - since);
}

function LiveOutput({ text }: { text: string }) {
  const box = useRef<HTMLPreElement>(null);
  useEffect(() => {
    if (box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [text]);
  return (
    <div className="step-box">
      <div className="step-box-head">Live output</div>
      <pre ref={box}>{text}</pre>
    </div>
  );
}

export function StepRow({ entry, detailed }: { entry: TimelineEntry; detailed: boolean }) {
  const detail = parseDetail(entry.detail);
  const running = entry.status === 'running';
  const [open, setOpen] = useState<boolean | null>(null);
  const elapsed = useElapsed(entry.at, running);
  const slot = running ? encouragementSlot(elapsed) : 0;
  const [cheer, setCheer] = useState<string | null>(null);
  useEffect(() => {
    setCheer(slot > 0 ? pickEncouragement() : null);
  }, [slot]);
  const family = entry.kind === 'tool' ? toolFamily(detail?.tool ?? entry.label) : null;
  const expanded = entry.status === 'error' || (open ?? (detailed && !!entry.detail));
  return (
    <div className={`step-row step-${entry.status}`} data-kind={entry.kind}>
      <button type="button" className="step-line" onClick={() => setOpen(!expanded)} aria-expanded={expanded}>
        <span className="step-icon">{family ? FAMILY_ICONS[family] : KIND_ICONS[entry.kind] ?? '•'}</span>
        <span className="step-badge">{family ?? KIND_BADGES[entry.kind] ?? entry.kind}</span>
        <span className="step-label">{stepLabel(entry)}</span>
        {entry.agentName && <span className="step-agent">{entry.agentName}</span>}
        {running && <span className="step-elapsed">{formatDuration(elapsed)}</span>}
        {running && cheer && <span className="step-cheer">{cheer}</span>}
        {entry.status === 'running' ? <span className="spinner mini" /> : entry.status === 'error' ? <span className="mark error" /> : <span className="step-done">✓</span>}
      </button>
      {entry.href && (
        <ExternalLink href={entry.href} className="step-open">
          Open
        </ExternalLink>
      )}
      {running && detail?.liveOutput ? <LiveOutput text={detail.liveOutput} /> : null}
      {expanded && detail && (
        <div className="step-details">
          <div className="step-box">
            <div className="step-box-head">Input</div>
            <pre>{show(detail.input)}</pre>
          </div>
          {detail.output !== undefined && (
            <div className="step-box">
              <div className="step-box-head">Output</div>
              <pre>{show(detail.output)}</pre>
            </div>
          )}
        </div>
      )}
    </div>
  );
}

export const StepList = memo(function StepList({ entries, turnOver, detailed }: { entries: TimelineEntry[]; turnOver: boolean; detailed: boolean }) {
  const header = stepHeader(entries);
  const [userOpen, setUserOpen] = useState<boolean | null>(null);
  if (entries.length === 0) return null;
  const open = userOpen ?? !(header?.allDone && turnOver);
  return (
    <div className="step-list">
      {header && (
        <button type="button" className="step-header" onClick={() => setUserOpen(!open)} aria-expanded={open}>
          {header.text}
          <span className="chev">{open ? '▾' : '▸'}</span>
        </button>
      )}
      {(open || !header) && entries.map((e) => <StepRow key={e.id} entry={e} detailed={detailed} />)}
    </div>
  );
});
