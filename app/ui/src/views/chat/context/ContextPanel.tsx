// The context panel beside a conversation: artifacts, file changes, references and the employee.
import { useEffect, useMemo, useRef, useState } from 'react';
import { invoke, isShell } from '../../../platform/bridge';
import { useWorkspace } from '../../../state/useWorkspace';
import { ExternalLink } from '../ExternalLink';
import type { ChatTask } from '../../../state/types';
import { DiffCard } from '../timeline/DiffCard';
import { artifactEntries, FILE_KINDS, type Artifact } from '../../../chat/fileRefs';
import { FilePreview } from '../seams';
import { referenceLinks } from '../timeline/links';

export const MCP_POLL_MS = 5000;
const NO_DIFFS: { path: string }[] = [];
type Tab = 'artifacts' | 'changes' | 'refs' | 'agent';

interface McpServer {
  name?: string;
  id?: string;
}

// The registered tool servers, asked when the tab shows and every 5 s while it does.
export function useMcpServers(active: boolean): McpServer[] {
  const [list, setList] = useState<McpServer[]>([]);
  useEffect(() => {
    if (!active) return;
    let live = true;
    const ask = () =>
      (isShell() ? invoke<unknown>('agent_list_mcp') : Promise.reject(new Error('no shell'))).then(
        (r) => live && setList(Array.isArray(r) ? (r as McpServer[]) : []),
        () => live && setList([]),
      );
    void ask();
    const id = setInterval(ask, MCP_POLL_MS);
    return () => {
      live = false;
      clearInterval(id);
    };
  }, [active]);
  return list;
}

function AgentTab({ agentId }: { agentId: string }) {
  const agent = useWorkspace((s) => s.agents.find((a) => a.id === agentId));
  const servers = useMcpServers(true);
  if (!agent) return null;
  return (
    <div className="ctx-agent">
      <div className="ctx-agent-head">
        <span className="avatar">{agent.icon}</span> <strong>{agent.name}</strong>
        <span className="tag">{!agent.industry || agent.industry === 'general' ? 'General' : agent.industry}</span>
      </div>
      {agent.source === 'market' && <div className="muted small">{agent.creatorTitle ? `Marketplace · ${agent.creatorTitle}` : 'Marketplace'}</div>}
      {agent.isCustom && <div className="muted small">Custom</div>}
      <div className="chips">
        {agent.capabilities.map((c) => (
          <span key={c} className="chip">{c}</span>
        ))}
      </div>
      <div className="small">
        Built-in tools: 7{servers.length ? ` · ${servers.length} extensions` : ''}
      </div>
      <div className="chips">
        {servers.map((s, i) => {
          const name = s.name ?? s.id ?? '';
          return (
            <span key={i} className="chip" title={`MCP server: ${name} (connected)`}>
              {name}
            </span>
          );
        })}
      </div>
    </div>
  );
}

// A document entry opens the preview window; a link entry opens in a new window.
function ArtifactItem({ a }: { a: Artifact }) {
  const [open, setOpen] = useState(false);
  if (a.kind === 'link')
    return (
      <ExternalLink href={a.href} className="ctx-item">
        🔗 {a.title}
      </ExternalLink>
    );
  const kind = FILE_KINDS[a.fileType];
  return (
    <>
      <button type="button" className="ctx-item ctx-doc" title={a.filePath} onClick={() => setOpen(true)}>
        {kind.icon} <span className="file-name">{a.title}</span>{' '}
        <span className="small" style={{ color: kind.color }}>
          {kind.list}
        </span>
      </button>
      {open && <FilePreview filePath={a.filePath} fileType={a.fileType} fileName={a.title} onClose={() => setOpen(false)} />}
    </>
  );
}

export function ContextPanel({ task, width }: { task: ChatTask; width?: number }) {
  const diffs = useWorkspace((s) => ((s as unknown as { appliedDiffs?: unknown[] }).appliedDiffs ?? NO_DIFFS) as { path: string }[]);
  const [tab, setTab] = useState<Tab>('artifacts');
  const artifacts = useMemo(() => artifactEntries(task.messages), [task.messages]);
  const refs = useMemo(() => referenceLinks(task.messages, new Set(artifacts.flatMap((a) => (a.kind === 'link' ? [a.href] : [])))), [task.messages, artifacts]);
  const diffCount = useRef(diffs.length);
  // The first change of a task brings its tab forward.
  useEffect(() => {
    if (diffCount.current === 0 && diffs.length > 0) setTab('changes');
    diffCount.current = diffs.length;
  }, [diffs.length]);
  const tabs: [Tab, string, number | null][] = [
    ['artifacts', 'Artifacts', artifacts.length],
    ['changes', 'Changes', diffs.length],
    ['refs', 'Refs', refs.length],
    ['agent', 'Agent', null],
  ];
  return (
    <aside className="context-panel" style={width ? { width } : undefined}>
      <div className="ctx-tabs">
        {tabs.map(([id, label, n]) => (
          <button type="button" key={id} className={tab === id ? 'on' : ''} data-tab={id} onClick={() => setTab(id)}>
            {label}
            {n !== null && <span className="count">{n}</span>}
          </button>
        ))}
      </div>
      <div className="ctx-body">
        {tab === 'artifacts' &&
          (artifacts.length ? (
            artifacts.map((a) => <ArtifactItem key={a.id} a={a} />)
          ) : (
            <div className="muted">No deliverables in this task yet</div>
          ))}
        {tab === 'changes' && (diffs.length ? diffs.map((d, i) => <DiffCard key={i} diff={d} />) : <div className="muted">No files changed yet</div>)}
        {tab === 'refs' &&
          (refs.length ? (
            refs.map((r) => (
              <ExternalLink key={r.href} href={r.href} className="ctx-item">
                {r.title}
              </ExternalLink>
            ))
          ) : (
            <div className="muted">No references yet</div>
          ))}
        {tab === 'agent' && <AgentTab agentId={task.agentId} />}
      </div>
    </aside>
  );
}
