// Slides, one at a time, drawn by the slide renderer.
import { useEffect, useRef, useState } from 'react';
import { errorText, fetchBytes, Loading, ViewerFailure, type ViewerProps } from './common';

interface Previewer {
  preview(file: ArrayBuffer): Promise<unknown>;
  renderNextSlide(): void;
  renderPreSlide(): void;
  destroy(): void;
  currentIndex: number;
  slideCount: number;
}

// The slide renderer gives up on a deck whose content-type list names a part the package lacks
// (some generators write such lists; PowerPoint opens them): those entries are dropped first.
async function withoutMissingParts(bytes: Uint8Array): Promise<ArrayBuffer> {
  const { default: JSZip } = await import('jszip');
  const zip = await JSZip.loadAsync(bytes);
  const types = zip.file('[Content_Types].xml');
  const plain = () => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
  if (!types) return plain();
  const xml = await types.async('string');
  let dropped = false;
  const kept = xml.replace(/<Override\b[^>]*PartName="\/([^"]+)"[^>]*\/>/g, (tag, part: string) => {
    if (zip.file(part)) return tag;
    dropped = true;
    return '';
  });
  if (!dropped) return plain();
  zip.file('[Content_Types].xml', kept);
  return zip.generateAsync({ type: 'arraybuffer' });
}

export default function PptxPreview({ fileUrl, filePath }: ViewerProps) {
  const host = useRef<HTMLDivElement>(null);
  const previewer = useRef<Previewer | null>(null);
  const [state, setState] = useState<{ ready: boolean; error: string | null; index: number; count: number }>({ ready: false, error: null, index: 0, count: 0 });

  useEffect(() => {
    let live = true;
    setState({ ready: false, error: null, index: 0, count: 0 });
    (async () => {
      const [{ init }, bytes] = await Promise.all([import('pptx-preview'), fetchBytes(fileUrl)]);
      if (!live || !host.current) return;
      const width = Math.max(320, (host.current.clientWidth || 960) - 16);
      const p = init(host.current, { width, height: Math.round((width * 9) / 16), mode: 'slide' }) as unknown as Previewer;
      previewer.current = p;
      await p.preview(await withoutMissingParts(bytes));
      if (live) setState({ ready: true, error: null, index: p.currentIndex, count: p.slideCount });
    })().catch((e) => {
      console.error('[PptxPreview] 渲染失败', e);
      if (live) setState((s) => ({ ...s, error: errorText(e) }));
    });
    return () => {
      live = false;
      try {
        previewer.current?.destroy();
      } catch {
        // already gone
      }
      previewer.current = null;
    };
  }, [fileUrl]);

  const turn = (next: boolean) => {
    const p = previewer.current;
    if (!p) return;
    try {
      if (next) p.renderNextSlide();
      else p.renderPreSlide();
      setState((s) => ({ ...s, index: p.currentIndex }));
    } catch (e) {
      console.error('[PptxPreview] 翻页失败', e);
    }
  };

  if (state.error) return <ViewerFailure message={state.error} fileUrl={fileUrl} filePath={filePath} />;
  return (
    <div className="pv-pptx">
      {!state.ready && <Loading text="Rendering PPT…" />}
      <div className="pv-pptx-stage" ref={host} />
      {state.ready && state.count > 1 && (
        <div className="pv-pager">
          <button type="button" disabled={state.index <= 0} onClick={() => turn(false)}>
            Previous slide
          </button>
          <span>
            {state.index + 1} / {state.count}
          </span>
          <button type="button" disabled={state.index >= state.count - 1} onClick={() => turn(true)}>
            Next slide
          </button>
        </div>
      )}
    </div>
  );
}
