// The preview window: reads the file through the host (work directory or data folder only),
// loads the kind's viewer on first use and shows it in a modal that keeps the keyboard inside.
import { useEffect, useRef, useState, type ComponentType } from 'react';
import { createPortal, flushSync } from 'react-dom';
import { invoke, isShell } from '../../platform/bridge';
import { getStore } from '../../state/store';
import { holdBlob, releaseBlob } from './blobs';
import { fileUrlOf, mimeOf, type PreviewKind } from './paths';
import type { ViewerProps } from './viewers/common';
import './preview.css';

// A viewer module; `ready` settles once what it needs before it can draw (pdf.js and its worker)
// has been asked for.
type Loader = () => Promise<{ default: ComponentType<ViewerProps>; ready?: Promise<unknown> }>;
export const VIEWERS: Record<PreviewKind, Loader> = {
  pdf: () => import('./viewers/PdfPreview'),
  xlsx: () => import('./viewers/XlsxPreview'),
  docx: () => import('./viewers/DocxPreview'),
  pptx: () => import('./viewers/PptxPreview'),
  psd: () => import('./viewers/PsdPreview'),
  html: () => import('./viewers/HtmlPreview'),
  zip: () => import('./viewers/ZipPreview'),
};
const kindOf = (type: string): PreviewKind | null => {
  const t = type.toLowerCase() === 'htm' ? 'html' : type.toLowerCase();
  return t in VIEWERS ? (t as PreviewKind) : null;
};

// The kind's viewer is asked for before the file: its code then does not queue behind the file's
// bytes, and it gets ready (pdf.js's worker starts) while they arrive.
function viewerAsked(fileType: string): Promise<unknown> {
  const kind = kindOf(fileType);
  if (!kind) return Promise.resolve();
  return VIEWERS[kind]().then(
    (m) => m.ready,
    () => undefined,
  );
}

export const cutError = (m: string) => (m.length > 200 ? m.slice(0, 200) : m);

// The file's bytes as a page-local address (revoked by the caller).
export async function readFileUrl(filePath: string, fileType: string): Promise<string> {
  if (!isShell()) return fileUrlOf(filePath);
  // A Uint8Array from the shell; a number array from a bridge that carries JSON only.
  const bytes = await invoke<Uint8Array<ArrayBuffer> | number[]>('preview_read_file', { path: filePath, workDir: getStore().getState().workDir ?? null });
  const data = bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes);
  return holdBlob(new Blob([data], { type: mimeOf(fileType) }), data);
}

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), iframe, [tabindex]:not([tabindex="-1"])';

export default function PreviewWindow({ filePath, fileType, fileName, onClose }: { filePath: string; fileType: string; fileName: string; onClose(): void }) {
  const [url, setUrl] = useState<string | null>(null);
  const [Viewer, setViewer] = useState<ComponentType<ViewerProps> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    let live = true;
    let made: string | null = null;
    setUrl(null);
    setError(null);
    viewerAsked(fileType)
      .catch(() => undefined)
      .then(() => readFileUrl(filePath, fileType))
      .then(
      (u) => {
        if (u.startsWith('blob:')) made = u;
        // At once: the viewer starts on the bytes now, not when the page next gets round to it.
        if (live) flushSync(() => setUrl(u));
        else if (made) releaseBlob(made);
      },
      (e) => {
        console.error('[DocPreview] 读取文件失败', e);
        if (live) setError(cutError(e instanceof Error ? e.message : String(e)));
      },
    );
    return () => {
      live = false;
      if (made) releaseBlob(made);
    };
  }, [filePath, fileType]);

  useEffect(() => {
    let live = true;
    setViewer(null);
    const kind = kindOf(fileType);
    if (!kind) {
      setError(`Preview not supported for ${fileType}`);
      return;
    }
    VIEWERS[kind]().then(
      (m) => live && setViewer(() => m.default),
      (e) => {
        console.error('[DocPreview] 加载预览器失败', e);
        if (live) setError(cutError(e instanceof Error ? e.message : String(e)));
      },
    );
    return () => {
      live = false;
    };
  }, [fileType]);

  // Focus moves in on opening, cycles inside, and returns where it was on closing.
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    box.current?.querySelector<HTMLElement>('[data-close]')?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        closeRef.current();
        return;
      }
      if (e.key !== 'Tab' || !box.current) return;
      const items = Array.from(box.current.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.offsetParent !== null || el === document.activeElement);
      if (!items.length) return;
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement as HTMLElement | null;
      const inside = !!active && box.current.contains(active);
      if (e.shiftKey && (active === first || !inside)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (active === last || !inside)) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      before?.focus?.();
    };
  }, []);

  // Drawn over the whole window, outside the card that opened it (whose scrolling or stacking
  // would otherwise clip it).
  return createPortal(
    <div className="pv-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="pv-window" role="dialog" aria-modal="true" aria-label="File preview" ref={box}>
        <div className="pv-head">
          <strong className="pv-name" title={filePath}>
            {fileName}
          </strong>
          {kindOf(fileType) === 'docx' && <span className="tag">Editable · AI revision tracking</span>}
          <span className="grow" />
          {url && (
            <a href={url} download={fileName}>
              Download
            </a>
          )}
          <button type="button" data-close aria-label="Close preview" title="Close preview" onClick={onClose}>
            ✕
          </button>
        </div>
        <div className="pv-body">
          {error ? (
            <div className="pv-failure" role="alert">
              <div>Preview failed to load ({error})</div>
              <div className="muted small">You can open it in the file manager: {filePath}</div>
            </div>
          ) : !url || !Viewer ? (
            <div className="pv-loading">
              <span className="spinner" /> Loading preview…
            </div>
          ) : (
            <Viewer fileUrl={url} filePath={filePath} />
          )}
        </div>
      </div>
    </div>,
    document.body,
  );
}
