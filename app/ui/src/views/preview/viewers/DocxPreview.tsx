// A Word document, with AI edits proposed as tracked changes by "Orvanta AI". Changes stay in
// the window; "Export with revisions" saves a copy that carries them, "Download" the file as read.
import { useCallback, useEffect, useRef, useState } from 'react';
import type JSZip from 'jszip';
import { streamChat } from '../../../api/cloudChat';
import { applyTrackedEdit, paragraphsOf, paragraphText, parseDocumentXml, serialize, viewOf, type ParagraphView } from '../docxModel';
import { LANGUAGES, quoteOf, requestText, type AiAction } from '../aiEdit';
import { errorText, fetchBytes, fileNameOf, Loading, type ViewerProps } from './common';

export const AI_AUTHOR = 'Orvanta AI';
const HIGHLIGHT = 'rgba(34, 197, 94, 0.35)';

interface Loaded {
  zip: JSZip;
  doc: Document;
}

async function loadDocx(fileUrl: string): Promise<Loaded> {
  const [{ default: JSZip }, bytes] = await Promise.all([import('jszip'), fetchBytes(fileUrl)]);
  const zip = await JSZip.loadAsync(bytes);
  const part = zip.file('word/document.xml');
  if (!part) throw new Error('word/document.xml is missing');
  return { zip, doc: parseDocumentXml(await part.async('string')) };
}

interface Selection {
  paragraphId: number;
  text: string;
  paragraph: string;
  top: number;
  left: number;
  above: boolean;
}

type Phase = { kind: 'menu' } | { kind: 'custom' } | { kind: 'languages' } | { kind: 'streaming'; text: string } | { kind: 'done'; text: string } | { kind: 'error'; text: string };

function Paragraph({ p, highlighted }: { p: ParagraphView; highlighted: boolean }) {
  const Tag = (p.heading ? `h${Math.min(6, p.heading + 1)}` : 'p') as 'p';
  return (
    <Tag data-para={p.id} className={p.inTable ? 'in-table' : undefined} style={highlighted ? { background: HIGHLIGHT } : undefined}>
      {p.runs.map((r, i) => (
        <span key={i} className={r.change ? `rev-${r.change}` : undefined} style={{ fontWeight: r.bold ? 700 : undefined, fontStyle: r.italic ? 'italic' : undefined }}>
          {r.text}
        </span>
      ))}
    </Tag>
  );
}

function AiPopup({ sel, onApply, onClose }: { sel: Selection; onApply(text: string, action: AiAction): void; onClose(): void }) {
  const [phase, setPhase] = useState<Phase>({ kind: 'menu' });
  const [custom, setCustom] = useState('');
  const last = useRef<{ action: AiAction; opts: { language?: string; custom?: string } } | null>(null);
  const cancel = useRef<(() => void) | null>(null);
  useEffect(() => () => cancel.current?.(), []);

  const run = async (action: AiAction, opts: { language?: string; custom?: string } = {}) => {
    if (!sel.text.trim()) {
      setPhase({ kind: 'error', text: 'Please select the text you want to process first.' });
      return;
    }
    last.current = { action, opts };
    let text = '';
    let stopped = false;
    cancel.current = () => (stopped = true);
    setPhase({ kind: 'streaming', text: '' });
    try {
      for await (const chunk of streamChat(requestText(action, sel.text, sel.paragraph, opts), { depth: 'deep', registerCancel: (c) => (cancel.current = () => ((stopped = true), c())) })) {
        if (stopped) return;
        if (chunk.type === 'error') {
          setPhase({ kind: 'error', text: chunk.content || 'AI request failed' });
          return;
        }
        if (chunk.type === 'text') {
          text += chunk.content;
          setPhase({ kind: 'streaming', text });
        }
      }
      if (!stopped) setPhase({ kind: 'done', text });
    } catch (e) {
      if (!stopped) setPhase({ kind: 'error', text: errorText(e) || 'AI request failed' });
    }
  };

  return (
    <div className="pv-ai" role="dialog" aria-label="AI Edit" style={{ top: sel.top, left: sel.left, transform: sel.above ? 'translateY(-100%)' : undefined }}>
      <div className="pv-ai-head">
        <strong>AI Edit</strong> <span className="muted">“{quoteOf(sel.text)}”</span>
      </div>
      {phase.kind === 'menu' && (
        <div className="pv-ai-actions">
          <button type="button" onClick={() => void run('polish')}>Polish</button>
          <button type="button" onClick={() => setPhase({ kind: 'languages' })}>Translate</button>
          <button type="button" onClick={() => void run('continue')}>Continue</button>
          <button type="button" onClick={() => void run('summarize')}>Summarize</button>
          <button type="button" onClick={() => setPhase({ kind: 'custom' })}>Custom</button>
        </div>
      )}
      {phase.kind === 'languages' && (
        <div className="pv-ai-actions">
          {LANGUAGES.map((l) => (
            <button key={l} type="button" onClick={() => void run('translate', { language: l })}>
              {l}
            </button>
          ))}
        </div>
      )}
      {phase.kind === 'custom' && (
        <div className="pv-ai-custom">
          <textarea
            value={custom}
            autoFocus
            placeholder={'Tell AI how to rewrite this text, e.g. "make it more formal" or "shorten to 50 words"'}
            onChange={(e) => setCustom(e.target.value)}
          />
          <div className="pv-ai-buttons">
            <button type="button" onClick={() => setPhase({ kind: 'menu' })}>Cancel</button>
            <button type="button" disabled={!custom.trim()} onClick={() => void run('custom', { custom })}>Run</button>
          </div>
        </div>
      )}
      {phase.kind === 'streaming' && (
        <div>
          <div className="muted small">AI generating…</div>
          <div className="pv-ai-result">{phase.text}</div>
          <button
            type="button"
            onClick={() => {
              cancel.current?.();
              setPhase({ kind: 'menu' });
            }}
          >
            Cancel
          </button>
        </div>
      )}
      {phase.kind === 'done' && (
        <div>
          <div className="muted small">AI result</div>
          <div className="pv-ai-result">{phase.text}</div>
          <div className="pv-ai-buttons">
            <button type="button" onClick={onClose}>Reject</button>
            <button type="button" className="primary" onClick={() => onApply(phase.text.trim(), last.current?.action ?? 'polish')}>
              Accept (tracked)
            </button>
          </div>
        </div>
      )}
      {phase.kind === 'error' && (
        <div>
          <div className="pv-ai-error">Something went wrong: {phase.text}</div>
          <div className="pv-ai-buttons">
            <button type="button" onClick={onClose}>Close</button>
            <button type="button" onClick={() => (last.current ? void run(last.current.action, last.current.opts) : setPhase({ kind: 'menu' }))}>Retry</button>
          </div>
        </div>
      )}
    </div>
  );
}

export default function DocxPreview({ fileUrl, filePath }: ViewerProps) {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [paragraphs, setParagraphs] = useState<ParagraphView[]>([]);
  const [sel, setSel] = useState<Selection | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [highlight, setHighlight] = useState<number | null>(null);
  const [zoom, setZoom] = useState(100);
  const [exportUrl, setExportUrl] = useState<string | null>(null);
  const area = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    setLoaded(null);
    setError(null);
    loadDocx(fileUrl).then(
      (l) => {
        if (!live) return;
        setLoaded(l);
        setParagraphs(viewOf(l.doc));
      },
      (e) => {
        console.error('[DocxPreview] 加载文件失败', e);
        if (live) setError(errorText(e));
      },
    );
    return () => {
      live = false;
    };
  }, [fileUrl]);
  useEffect(() => () => void (exportUrl && URL.revokeObjectURL(exportUrl)), [exportUrl]);

  const onMouseUp = useCallback(() => {
    const s = window.getSelection();
    const text = s?.toString() ?? '';
    if (!s || s.isCollapsed || !text.trim() || !area.current || !loaded) return;
    const node = s.anchorNode instanceof Element ? s.anchorNode : s.anchorNode?.parentElement;
    const para = node?.closest<HTMLElement>('[data-para]');
    if (!para || !area.current.contains(para)) return;
    const rect = s.getRangeAt(0).getBoundingClientRect();
    const box = area.current.getBoundingClientRect();
    const id = Number(para.dataset.para);
    const top = rect.top - box.top + area.current.scrollTop;
    const above = rect.top - box.top > 220;
    setNotice(null);
    setSel({ paragraphId: id, text, paragraph: paragraphText(paragraphsOf(loaded.doc)[id]), top: above ? top - 8 : top + rect.height + 8, left: Math.max(0, Math.min(rect.left - box.left, box.width - 360)), above });
  }, [loaded]);

  const apply = (result: string, action: AiAction) => {
    if (!sel || !loaded) return;
    const current = sel;
    setSel(null);
    if (!result) return;
    const outcome = applyTrackedEdit(loaded.doc, current.paragraphId, action === 'continue' ? '' : current.text, action === 'continue' ? ` ${result}` : result, AI_AUTHOR);
    if (outcome === 'no_paragraph') {
      setNotice("Couldn't locate the paragraph — please select the text again");
      return;
    }
    if (outcome !== 'applied') {
      setNotice("Couldn't apply the edit — the text may not be unique; select a longer, more complete sentence and retry");
      return;
    }
    setParagraphs(viewOf(loaded.doc));
    setHighlight(current.paragraphId);
    setTimeout(() => area.current?.querySelector(`[data-para="${current.paragraphId}"]`)?.scrollIntoView({ block: 'center' }), 0);
  };

  const exportRevised = async () => {
    if (!loaded) return;
    loaded.zip.file('word/document.xml', serialize(loaded.doc));
    const blob = await loaded.zip.generateAsync({ type: 'blob', mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document' });
    setExportUrl(URL.createObjectURL(blob));
  };

  if (error) return <div className="pv-failure" role="alert">Preview failed to load ({error}) — please <a href={fileUrl} download={fileNameOf(filePath)}>download the file</a> to view it</div>;
  if (!loaded) return <Loading text="Rendering Word document…" />;
  return (
    <div className="pv-docx">
      <div className="pv-toolbar">
        <button type="button" onClick={() => setZoom(Math.max(50, zoom - 10))} aria-label="Zoom out">−</button>
        <span>{zoom}%</span>
        <button type="button" onClick={() => setZoom(Math.min(200, zoom + 10))} aria-label="Zoom in">＋</button>
        <span className="grow" />
        <button type="button" onClick={() => void exportRevised()}>Export with revisions</button>
        {exportUrl && (
          <a href={exportUrl} download={fileNameOf(filePath).replace(/\.docx$/i, '') + ' (revised).docx'} data-export>
            Save revised copy
          </a>
        )}
      </div>
      {notice && <div className="pv-notice" role="status">{notice}</div>}
      <div className="pv-docx-page" ref={area} onMouseUp={onMouseUp} style={{ fontSize: `${zoom}%` }}>
        {paragraphs.map((p) => (
          <Paragraph key={p.id} p={p} highlighted={highlight === p.id} />
        ))}
        {sel && <AiPopup sel={sel} onApply={apply} onClose={() => setSel(null)} />}
      </div>
    </div>
  );
}
