import { useEffect, useState } from 'react';
import { useTheme } from '../../../frame/ThemeProvider';
import { errorMessage } from '../../../platform/log';
import { renderDiagram, svgImageUrl } from './diagram';

export function DiagramCard({ code }: { code: string }) {
  const { theme } = useTheme();
  const [state, setState] = useState<{ svg?: string; error?: string }>({});
  useEffect(() => {
    let live = true;
    setState({});
    renderDiagram(code, theme).then(
      (svg) => live && setState({ svg }),
      (e) => {
        console.error('[MermaidCard] 渲染失败', e);
        if (live) setState({ error: errorMessage(e) });
      },
    );
    return () => {
      live = false;
    };
  }, [code, theme]);
  return (
    <div className="answer-card-extra diagram-card">
      <div className="extra-head">
        <strong>Diagram</strong> <span className="muted small">Flowchart / sequence / Gantt and more</span>
      </div>
      {state.error !== undefined ? (
        <div className="extra-failure">
          <div>Failed to render diagram: {state.error.slice(0, 80)}</div>
          <pre>{code}</pre>
        </div>
      ) : state.svg ? (
        <img className="diagram-image" alt="Diagram" src={svgImageUrl(state.svg)} />
      ) : (
        <div className="muted small">…</div>
      )}
    </div>
  );
}
