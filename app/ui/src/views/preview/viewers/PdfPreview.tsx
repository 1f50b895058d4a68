// A PDF, one page at a time on a canvas, scaled to the container's width and drawn again when it
// resizes. JPEG 2000 pages decode through pdf.js's JavaScript fallback (no WebAssembly under
// the page's policy), served from our own files.
import { useEffect, useRef, useState } from 'react';
import type { PDFDocumentProxy, PDFWorker, RenderTask } from 'pdfjs-dist';
import { errorText, fetchBytes, Loading, ViewerFailure, type ViewerProps } from './common';

export function pdfScale(containerWidth: number, pageWidth: number, dpr: number): number {
  const width = containerWidth > 0 ? containerWidth - 24 : 800;
  return Math.min(2, Math.max(0.3, width / pageWidth)) * dpr;
}

// pdf.js and its worker start with this module, which the preview window asks for before the
// file's bytes, so the worker is up by the time they have arrived. The one worker serves every
// document the page opens.
let pdfjsLoaded: Promise<{ pdfjs: typeof import('pdfjs-dist'); worker: PDFWorker }> | null = null;
function loadPdfjs() {
  pdfjsLoaded ??= Promise.all([import('pdfjs-dist'), import('pdfjs-dist/build/pdf.worker.min.mjs?url')]).then(([pdfjs, src]) => {
    pdfjs.GlobalWorkerOptions.workerSrc = src.default;
    return { pdfjs, worker: new pdfjs.PDFWorker() };
  });
  pdfjsLoaded.catch(() => {
    pdfjsLoaded = null;
  });
  return pdfjsLoaded;
}
export const ready = loadPdfjs().catch(() => undefined);

async function openPdf(fileUrl: string): Promise<PDFDocumentProxy> {
  const [{ pdfjs, worker }, bytes] = await Promise.all([loadPdfjs(), fetchBytes(fileUrl)]);
  return pdfjs.getDocument({
    data: bytes,
    worker,
    // Images are made ready for the canvas on the main thread (WebKitGTK's canvas in a worker takes
    // about twice as long for them); pdf.js's scratch canvases are not set up for reading back.
    isOffscreenCanvasSupported: false,
    enableHWA: true,
    isEvalSupported: false,
    useSystemFonts: true,
    useWasm: false,
    wasmUrl: new URL('/pdfjs/', location.href).href,
  }).promise;
}

export default function PdfPreview({ fileUrl, filePath }: ViewerProps) {
  const [doc, setDoc] = useState<PDFDocumentProxy | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [page, setPage] = useState(1);
  const [drawing, setDrawing] = useState(false);
  const [width, setWidth] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    let live = true;
    let opened: PDFDocumentProxy | null = null;
    setDoc(null);
    setError(null);
    setPage(1);
    openPdf(fileUrl).then(
      (d) => {
        opened = d;
        if (live) setDoc(d);
        else void d.destroy();
      },
      (e) => {
        console.error('[PdfPreview] 加载失败', e);
        if (live) setError(errorText(e));
      },
    );
    return () => {
      live = false;
      if (opened) void opened.destroy();
    };
  }, [fileUrl]);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    setWidth(el.clientWidth);
    return () => ro.disconnect();
  }, [doc]);

  useEffect(() => {
    if (!doc) return;
    let task: RenderTask | null = null;
    let live = true;
    setDrawing(true);
    (async () => {
      const p = await doc.getPage(page);
      if (!live) return;
      const base = p.getViewport({ scale: 1 });
      const viewport = p.getViewport({ scale: pdfScale(width, base.width, window.devicePixelRatio || 1) });
      const c = canvas.current;
      const ctx = c?.getContext('2d');
      if (!c || !ctx) throw new Error('Could not create canvas context');
      c.width = Math.floor(viewport.width);
      c.height = Math.floor(viewport.height);
      c.style.width = `${Math.floor(viewport.width / (window.devicePixelRatio || 1))}px`;
      task = p.render({ canvas: c, canvasContext: ctx, viewport });
      await task.promise;
      if (live) c.dataset.page = String(page);
    })()
      .catch((e) => {
        if ((e as { name?: string })?.name === 'RenderingCancelledException') return;
        console.error('[PdfPreview] 渲染页面失败', e);
        if (live) setError(errorText(e));
      })
      .finally(() => live && setDrawing(false));
    return () => {
      live = false;
      task?.cancel();
    };
  }, [doc, page, width]);

  if (error) return <ViewerFailure message={error} fileUrl={fileUrl} filePath={filePath} />;
  if (!doc) return <Loading text="Parsing PDF…" />;
  const count = doc.numPages;
  return (
    <div className="pv-pdf" ref={box}>
      {count > 1 && (
        <div className="pv-pager">
          <button type="button" disabled={page <= 1} onClick={() => setPage(page - 1)}>
            Previous page
          </button>
          <span>{drawing ? 'Rendering…' : `${page} / ${count}`}</span>
          <button type="button" disabled={page >= count} onClick={() => setPage(page + 1)}>
            Next page
          </button>
        </div>
      )}
      <canvas ref={canvas} className="pv-page" aria-label={`Page ${page}`} />
    </div>
  );
}
