// Artifacts: the user's generated videos (kept by the vendor) and the documents and links that
// answers mention across the open tasks.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { fetchMyVideos } from '../api/referral';
import { toast } from '../state/toast';
import { useWorkspaceShallow, useWorkspace } from '../state/useWorkspace';
import { getStore } from '../state/store';
import { artifactEntries, type Artifact } from '../chat/fileRefs';
import { ExternalLink, safeHref } from './chat/ExternalLink';
import { ViewFrame } from './ViewFrame';
import './billing/billing.css';

type Obj = Record<string, unknown>;
type TaggedArtifact = Artifact & { taskId: string; agentId: string };

const STATUS: Record<string, string> = { success: 'Done', completed: 'Done', pending: 'Generating', processing: 'Generating', failed: 'Failed', refunded: 'Refunded' };
const zhTime = (v: unknown) => {
  const t = typeof v === 'number' ? v : Date.parse(String(v ?? ''));
  return Number.isFinite(t) ? new Date(t).toLocaleString('zh-CN', { hour12: false }) : '';
};
export const FIRST_DELIVERABLE = 'Make a one-page project summary document about my current work and deliver it as a Word file.';

function VideosTab() {
  const [videos, setVideos] = useState<Obj[]>([]);
  const [state, setState] = useState<'loading' | 'ready' | 'failed'>('loading');
  const seq = useRef(0);
  const load = useCallback(async () => {
    const n = ++seq.current;
    setState('loading');
    try {
      const v = await fetchMyVideos();
      if (n !== seq.current) return;
      setVideos(v);
      setState('ready');
    } catch {
      if (n !== seq.current) return;
      setState('failed');
      toast.error('Failed to load videos, please retry');
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  if (state === 'loading') return <span className="spinner" />;
  if (state === 'failed')
    return (
      <div className="history-failed">
        <p>Failed to load videos</p>
        <button type="button" onClick={() => void load()}>
           Retry
        </button>
      </div>
    );
  const done = videos.filter((v) => typeof v.video_url === 'string' && v.video_url).length;
  return (
    <div className="videos-tab">
      <div className="history-summary">
        <span>Total {videos.length} tasks</span>
        <span>Completed {done}</span>
      </div>
      {videos.length === 0 ? (
        <div className="empty-block">
          <p>No videos yet</p>
          <p className="muted small">Videos generated in chats are saved here automatically</p>
        </div>
      ) : (
        <ul className="video-cards">
          {videos.map((v, i) => {
            const url = typeof v.video_url === 'string' && v.video_url ? safeHref(v.video_url) : null;
            const status = String(v.status ?? '');
            const story = typeof v.story === 'string' && v.story ? v.story : '(no script)';
            return (
              <li key={`${String(v.id)}-${i}`} className="video-card" data-id={String(v.id ?? '')}>
                {url ? (
                  <video src={url} controls preload="metadata" />
                ) : (
                  <div className="video-placeholder">
                    {status === 'pending' || status === 'processing' ? <span className="spinner" /> : <span>🎬 {STATUS[status] ?? status}</span>}
                  </div>
                )}
                <span className="badge video-status">{Object.hasOwn(STATUS, status) ? STATUS[status] : status}</span>
                <p className="video-story small" title={story}>
                  {story}
                </p>
                <div className="muted small">
                  {typeof v.resolution === 'string' && v.resolution ? v.resolution : '—'}
                  {typeof v.final_sec === 'number' ? ` · ${v.final_sec}s` : ''} · Cost ${String(v.charged_yuan ?? 0)}
                </div>
                <div className="muted small">{zhTime(v.created_at)}</div>
                {url && (
                  <ExternalLink href={url} className="button-link small">
                     Download
                  </ExternalLink>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

function DocsTab({ artifacts }: { artifacts: TaggedArtifact[] }) {
  const names = useWorkspace((s) => s.agents);
  const nameOf = (id: string) => names.find((a) => a.id === id)?.name;
  if (!artifacts.length)
    return (
      <div className="empty-block">
        <p>No artifacts yet</p>
        <p className="muted small">AI-generated documents and links are collected here from all tasks</p>
        <button
          type="button"
          className="primary"
          onClick={() => {
            const st = getStore().getState();
            st.patch({ input: FIRST_DELIVERABLE });
            st.setView('workspace');
          }}
        >
           Create your first deliverable
        </button>
      </div>
    );
  const docs = artifacts.filter((a) => a.kind === 'doc').length;
  return (
    <div className="docs-tab">
      <div className="history-summary">
        <span>Total {artifacts.length} artifacts</span>
        <span>Documents {docs}</span>
        <span>Links {artifacts.length - docs}</span>
        <span className="muted">Auto-collected from all tasks</span>
      </div>
      <ul className="artifact-rows">
        {artifacts.map((a) => {
          const agent = nameOf(a.agentId);
          return (
            <li key={`${a.taskId}:${a.id}`} className="artifact-row" data-kind={a.kind}>
              <span>{a.kind === 'doc' ? '📄' : '🔗'}</span>
              <div className="history-main">
                <div>
                  <strong className="artifact-title">{a.title}</strong> <span className="tag">{a.kind === 'doc' ? a.fileType || 'doc' : 'link'}</span>
                </div>
                <div className="muted small artifact-where">{a.kind === 'doc' ? a.filePath : a.href}</div>
                <div className="muted small">
                  {zhTime(a.at)}
                  {agent ? ` · ${agent}` : ''}
                </div>
              </div>
              {a.kind === 'link' && (
                <ExternalLink href={a.href} className="button-link small">
                   Open
                </ExternalLink>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

export default function MyContentView() {
  const [tab, setTab] = useState<'videos' | 'docs'>('videos');
  const tasks = useWorkspaceShallow((s) => s.tasks);
  const artifacts = useMemo(() => {
    const all: TaggedArtifact[] = [];
    for (const t of tasks) for (const a of artifactEntries(t.messages)) all.push({ ...a, taskId: t.id, agentId: t.agentId });
    return all.sort((a, b) => b.at - a.at);
  }, [tasks]);
  return (
    <ViewFrame icon="🗂️" title="Artifacts" subtitle="Generated videos, documents and links, collected automatically">
      <div className="artifacts-page">
        <div className="tabs" role="tablist">
          <button type="button" role="tab" aria-selected={tab === 'videos'} className={`tab${tab === 'videos' ? ' active' : ''}`} onClick={() => setTab('videos')}>
             Videos
          </button>
          <button type="button" role="tab" aria-selected={tab === 'docs'} className={`tab${tab === 'docs' ? ' active' : ''}`} onClick={() => setTab('docs')}>
             Documents &amp; Links ({artifacts.length})
          </button>
        </div>
        {tab === 'videos' ? <VideosTab /> : <DocsTab artifacts={artifacts} />}
      </div>
    </ViewFrame>
  );
}
