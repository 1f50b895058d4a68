// What the chat screen shows of other areas: the file preview window, the browser panel, social
// publishing, the video dialog, the experience save of market employees and the cloud answers'
// distillation feedback. A body that is still a stand-in says so (the props and results stay as
// they are when its area replaces it).
import { lazy, Suspense, useEffect, useRef } from 'react';
import { useWorkspace } from '../../state/useWorkspace';
import type { FileKind } from '../../chat/fileRefs';

export interface FilePreviewProps {
  filePath: string;
  fileType: FileKind | string;
  fileName: string;
  onClose(): void;
}

// A modal dialog over the chat; Escape, the close button and a click on the backdrop close it.
export function Modal({ label, onClose, children }: { label: string; onClose(): void; children: React.ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const back = document.activeElement as HTMLElement | null;
    box.current?.focus();
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      back?.focus?.();
    };
  }, [onClose]);
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="modal" role="dialog" aria-label={label} tabIndex={-1} ref={box}>
        {children}
      </div>
    </div>
  );
}

// The preview window of a produced document, the browser panel and the publishing dialog, each
// loaded when first shown.
const PreviewWindow = lazy(() => import('../preview/PreviewWindow'));
const LazyBrowserPanel = lazy(() => import('../browser/BrowserPanel').then((m) => ({ default: m.BrowserPanel })));
const LazyPublishDialog = lazy(() => import('../browser/PublishDialog').then((m) => ({ default: m.PublishDialog })));

export function FilePreview(props: FilePreviewProps) {
  return (
    <Suspense fallback={null}>
      <PreviewWindow {...props} />
    </Suspense>
  );
}

export function BrowserPanel() {
  return (
    <Suspense fallback={null}>
      <LazyBrowserPanel />
    </Suspense>
  );
}

// The social publishing dialog, opened from the header's "Publish": the active conversation's
// last question and answer.
export function PublishDialog({ onClose }: { onClose(): void }) {
  const messages = useWorkspace((s) => s.tasks.find((t) => t.id === s.activeTaskId)?.messages ?? NO_MESSAGES);
  return (
    <Suspense fallback={null}>
      <LazyPublishDialog messages={messages} onClose={onClose} />
    </Suspense>
  );
}
const NO_MESSAGES: { role: string; content: string }[] = [];

// The video creation dialog above the composer while it is open (loaded when first shown).
const LazyVideoDialog = lazy(() => import('../video/VideoDialog'));
export function VideoDialog({ onClose }: { onClose(): void }) {
  return (
    <Suspense fallback={null}>
      <LazyVideoDialog onClose={onClose} />
    </Suspense>
  );
}

export type ExperienceResult = { ok: true; newSamples: number } | { ok: false; error: string };

// Saves a market employee's session as its experience (agent market).
export async function saveExperience(sessionId: string, agentId: string): Promise<ExperienceResult> {
  const { enhanceAgentFromSession } = await import('../../market/flywheel');
  return enhanceAgentFromSession(sessionId, agentId);
}

// The rating of a cloud answer for the vendor's distillation (agent market); failures ignored.
export async function submitDistillFeedback(executionId: string, score: number, detail?: string): Promise<void> {
  const market = await import('../../api/market');
  await market.submitDistillFeedback(executionId, score, detail);
}
