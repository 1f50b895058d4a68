// An editable mind map (Mind Elixir, loaded on first use); topics are set as text, never as HTML.
import { useEffect, useRef, useState } from 'react';
import { downloadBlob, downloadText } from '../download';
import { mindmapToMarkdown, parseMindmap, type MindNode } from './mindmap';

interface ElixirNode {
  id: string;
  topic: string;
  children?: ElixirNode[];
  expanded?: boolean;
}

let nextId = 0;
function toElixir(n: MindNode): ElixirNode {
  return { id: `mm${++nextId}`, topic: n.topic, children: n.children.map(toElixir) };
}
function fromElixir(n: ElixirNode): MindNode {
  return { topic: n.topic, children: (n.children ?? []).map(fromElixir) };
}

type Instance = {
  init(data: unknown): unknown;
  destroy(): void;
  getData(): { nodeData: ElixirNode };
  refresh(data?: unknown): void;
  exportPng(noForeignObject?: boolean): Promise<Blob | null>;
};

export function MindmapCard({ source }: { source: string }) {
  const host = useRef<HTMLDivElement>(null);
  const me = useRef<Instance | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const [{ default: MindElixir }] = await Promise.all([import('mind-elixir'), import('mind-elixir/style.css')]);
        if (!live || !host.current) return;
        // The map follows the interface's theme (its own default is light).
        const dark = document.documentElement.getAttribute('data-theme') !== 'light';
        const theme = dark ? MindElixir.DARK_THEME : MindElixir.THEME;
        const inst = new MindElixir({ el: host.current, direction: MindElixir.RIGHT, editable: true, contextMenu: false, toolBar: true, keypress: true, theme }) as unknown as Instance;
        const err = inst.init({ nodeData: toElixir(parseMindmap(source)) });
        if (err instanceof Error) throw err;
        me.current = inst;
      } catch (e) {
        console.error('[MindmapCard] 渲染失败', e);
        if (live) setFailed(true);
      }
    })();
    return () => {
      live = false;
      me.current?.destroy();
      me.current = null;
    };
  }, [source]);

  const setAll = (expanded: boolean) => {
    const inst = me.current;
    if (!inst) return;
    const mark = (n: ElixirNode): ElixirNode => ({ ...n, expanded, children: n.children?.map(mark) });
    const data = inst.getData();
    inst.refresh({ ...data, nodeData: { ...mark(data.nodeData), expanded: true } });
  };
  const exportMarkdown = () => {
    const inst = me.current;
    const tree = inst ? fromElixir(inst.getData().nodeData) : parseMindmap(source);
    downloadText(`mindmap-${Date.now()}.md`, mindmapToMarkdown(tree));
  };
  const exportPng = async () => {
    const blob = await me.current?.exportPng().catch(() => null);
    if (blob) downloadBlob(`mindmap-${Date.now()}.png`, blob);
  };

  return (
    <div className="answer-card-extra mindmap-card">
      <div className="extra-head">
        <strong>🧠 Mind map</strong>
        <span className="muted small">Double-click to edit · Tab adds child · Enter adds sibling · Drag to move</span>
        <span className="extra-actions">
          <button type="button" onClick={() => setAll(true)}>Expand all</button>
          <button type="button" onClick={() => setAll(false)}>Collapse all</button>
          <button type="button" onClick={exportMarkdown}>Export Markdown</button>
          <button type="button" onClick={exportPng}>Export PNG</button>
        </span>
      </div>
      {failed ? <div className="extra-failure">Failed to render mind map</div> : <div className="mindmap-host" ref={host} style={{ height: 420 }} />}
    </div>
  );
}
