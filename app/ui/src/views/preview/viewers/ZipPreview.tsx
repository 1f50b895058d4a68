// A ZIP archive as a folder tree; a chosen file is extracted on demand and shown as text, an
// image or a PDF (drawn by the PDF viewer from a blob of its bytes), else offered for download.
import { lazy, Suspense, useEffect, useMemo, useState } from 'react';
import { holdBlob, releaseBlob } from '../blobs';
import { entryTree, extractZipEntry, formatSize, listZipEntries, type ExtractedEntry, type TreeNode, type ZipEntry } from '../zip';
import { errorText, fetchBytes, Loading, type ViewerProps } from './common';

const PdfPreview = lazy(() => import('./PdfPreview'));

const ICONS: Record<string, string> = { text: '📄', image: '🖼️', office: '📎', pdf: '📕', zip: '🗜️', audio: '🎵', video: '🎬', other: '📦' };

function Node({ node, depth, onPick }: { node: TreeNode; depth: number; onPick(e: ZipEntry): void }) {
  const [open, setOpen] = useState(false);
  const isDir = !node.entry || node.entry.isDir;
  const toggle = () => (isDir ? setOpen(!open) : onPick(node.entry as ZipEntry));
  return (
    <>
      <div
        className="pv-zip-row"
        role="treeitem"
        tabIndex={0}
        aria-expanded={isDir ? open : undefined}
        style={{ paddingLeft: 8 + depth * 14 }}
        onClick={toggle}
        onKeyDown={(e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            toggle();
          }
        }}
      >
        <span>{isDir ? (open ? '📂' : '📁') : ICONS[node.entry?.kind ?? 'other']}</span>
        <span className="pv-zip-name">{node.name}</span>
        {!isDir && <span className="muted small">{formatSize(node.entry?.size ?? 0)}</span>}
      </div>
      {isDir && open && node.children.map((c) => <Node key={c.path} node={c} depth={depth + 1} onPick={onPick} />)}
    </>
  );
}

function pdfBlobUrl(dataUrl: string): string {
  const b64 = dataUrl.slice(dataUrl.indexOf(',') + 1);
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return holdBlob(new Blob([bytes], { type: 'application/pdf' }), bytes);
}

function EntryView({ entry, onBack }: { entry: ExtractedEntry; onBack(): void }) {
  const pdfUrl = useMemo(() => (entry.kind === 'pdf' && entry.dataUrl ? pdfBlobUrl(entry.dataUrl) : null), [entry]);
  useEffect(() => () => void (pdfUrl && releaseBlob(pdfUrl)), [pdfUrl]);
  const previewable = entry.text !== undefined || entry.kind === 'image' || (entry.kind === 'pdf' && pdfUrl);
  return (
    <div className="pv-zip-entry">
      <div className="pv-zip-entry-head">
        <button type="button" onClick={onBack}>
          Back to list
        </button>
        <span>{ICONS[entry.kind]}</span>
        <strong className="pv-zip-name">{entry.name}</strong>
        <span className="muted small">{formatSize(entry.size)}</span>
        {entry.dataUrl && (
          <a href={entry.dataUrl} download={entry.name}>
            Download
          </a>
        )}
      </div>
      {entry.text !== undefined ? (
        <pre className="pv-zip-text">{entry.text}</pre>
      ) : entry.kind === 'image' && entry.dataUrl ? (
        <img className="pv-zip-image" src={entry.dataUrl} alt={entry.name} />
      ) : entry.kind === 'pdf' && pdfUrl ? (
        <Suspense fallback={<Loading text="Parsing PDF…" />}>
          <PdfPreview fileUrl={pdfUrl} filePath={entry.path} />
        </Suspense>
      ) : null}
      {!previewable && (
        <div className="muted">
          {entry.name} can't be previewed in the browser{entry.dataUrl ? ' — click Download (top right) to open it with the appropriate app' : ''}
        </div>
      )}
    </div>
  );
}

export default function ZipPreview({ fileUrl }: ViewerProps) {
  const [bytes, setBytes] = useState<Uint8Array | null>(null);
  const [entries, setEntries] = useState<ZipEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<ExtractedEntry | null>(null);
  const [extracting, setExtracting] = useState(false);
  useEffect(() => {
    let live = true;
    setEntries(null);
    setError(null);
    setChosen(null);
    fetchBytes(fileUrl, 'Fetch failed')
      .then((b) => {
        const list = listZipEntries(b);
        if (!live) return;
        setBytes(b);
        setEntries(list);
      })
      .catch((e) => {
        console.error('[ZipPreview] 加载失败', e);
        if (live) setError(errorText(e));
      });
    return () => {
      live = false;
    };
  }, [fileUrl]);
  const tree = useMemo(() => (entries ? entryTree(entries) : []), [entries]);
  if (error) return <div className="pv-failure" role="alert">Failed to parse archive ({error}) — the file may be corrupted or encrypted</div>;
  if (!entries || !bytes) return <Loading text="Loading archive…" />;
  const files = entries.filter((e) => !e.isDir);
  const pick = (e: ZipEntry) => {
    setExtracting(true);
    // Let the spinner paint before the work.
    setTimeout(() => {
      try {
        setChosen(extractZipEntry(bytes, e.path));
      } catch (err) {
        setChosen({ path: e.path, name: e.name, kind: e.kind, size: e.size, text: `Extraction failed: ${errorText(err)}` });
      }
      setExtracting(false);
    }, 0);
  };
  if (extracting) return <Loading text="Extracting…" />;
  if (chosen) return <EntryView entry={chosen} onBack={() => setChosen(null)} />;
  return (
    <div className="pv-zip">
      <div className="pv-zip-head">
        {files.length} files <span className="muted">· {formatSize(files.reduce((n, e) => n + e.size, 0))} total</span>
      </div>
      <div className="pv-zip-tree" role="tree">
        {tree.map((n) => (
          <Node key={n.path} node={n} depth={0} onPick={pick} />
        ))}
      </div>
    </div>
  );
}
