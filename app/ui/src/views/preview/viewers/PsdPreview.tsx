// A Photoshop document: the composite image and every layer of its tree.
import { useEffect, useRef, useState } from 'react';
import type { Layer, Psd } from 'ag-psd';
import { fetchBytes, Loading, useLoaded, type ViewerProps } from './common';

interface Row {
  key: string;
  layer: Layer;
  depth: number;
}

function flatten(layers: Layer[] | undefined, depth: number, out: Row[], prefix: string): Row[] {
  (layers ?? []).forEach((layer, i) => {
    const key = `${prefix}${i}`;
    out.push({ key, layer, depth });
    if (layer.children) flatten(layer.children, depth + 1, out, `${key}.`);
  });
  return out;
}

async function loadPsd(fileUrl: string): Promise<Psd> {
  const [{ readPsd }, bytes] = await Promise.all([import('ag-psd'), fetchBytes(fileUrl)]);
  return readPsd(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer, { skipThumbnail: true });
}

function CanvasView({ canvas }: { canvas: HTMLCanvasElement }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = host.current;
    if (!el) return;
    canvas.classList.add('pv-psd-canvas');
    el.replaceChildren(canvas);
  }, [canvas]);
  return <div className="pv-checker" ref={host} />;
}

export default function PsdPreview({ fileUrl }: ViewerProps) {
  const { value: psd, error } = useLoaded(fileUrl, loadPsd, '[PsdPreview] 解析失败');
  const [chosen, setChosen] = useState<string | null>(null);
  if (error) return <div className="pv-failure" role="alert">Failed to parse PSD — please download the file and open it in Photoshop</div>;
  if (!psd) return <Loading text="Parsing layers…" />;
  const rows = flatten(psd.children, 0, [], '');
  const row = rows.find((r) => r.key === chosen) ?? null;
  const canvas = row ? row.layer.canvas : psd.canvas;
  const layerId = row ? (row.layer.id ?? row.key) : 'composite';
  return (
    <div className="pv-psd">
      <div className="pv-psd-layers">
        <div className="pv-psd-head">
          Layers <span className="muted small">· {psd.width}×{psd.height}</span>
        </div>
        <button type="button" className={chosen === null ? 'on' : ''} onClick={() => setChosen(null)}>
          🖼️ Composite
        </button>
        {rows.map((r) => (
          <button
            key={r.key}
            type="button"
            className={`${chosen === r.key ? 'on' : ''}${r.layer.hidden ? ' faded' : ''}`}
            style={{ paddingLeft: 12 + 12 * r.depth }}
            onClick={() => setChosen(r.key)}
          >
            <span>{r.layer.children ? '📁' : r.layer.canvas ? '🖼️' : '▫️'}</span> {r.layer.name || 'Layer'}
          </button>
        ))}
      </div>
      <div className="pv-psd-stage">
        {canvas ? (
          <>
            <CanvasView canvas={canvas} />
            {row && (
              <a href={canvas.toDataURL('image/png')} download={`${layerId}.png`}>
                Export this layer as PNG
              </a>
            )}
          </>
        ) : (
          <div className="muted">Nothing previewable in this layer (may be a text/adjustment layer)</div>
        )}
      </div>
    </div>
  );
}
