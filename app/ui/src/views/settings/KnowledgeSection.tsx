// Knowledge Base: the three engine switches with their download states, and the knowledge-base
// documents (imports, folder indexing, collections).
import { useEffect, useRef, useState } from 'react';
import { toast } from '../../state/toast';
import { openDialog } from '../../platform/dialog';
import { errorMessage } from '../../platform/log';
import { collectionLabel, folderToast, importFiles, importFolder, importTexts, listCollections, type Collection } from '../../settings/knowledge';
import type { DownloadState } from '../../state/types';
import { getStore } from '../../state/store';
import { useWorkspaceShallow } from '../../state/useWorkspace';
import { Panel, Switch } from './parts';

const DOC_EXTENSIONS = ['txt', 'md', 'csv', 'json', 'log', 'tsv', 'docx', 'pdf', 'xlsx', 'xls'];

interface Department {
  id: string;
  name: string;
}

// The org chart's departments other than its root.
export function departmentsOf(chart: unknown): Department[] {
  if (!chart || typeof chart !== 'object') return [];
  const c = chart as { rootId?: unknown; nodes?: unknown };
  if (!Array.isArray(c.nodes)) return [];
  return c.nodes
    .filter((n): n is Record<string, unknown> => !!n && typeof n === 'object')
    .filter((n) => n.type === 'department' && typeof n.id === 'string' && n.id !== c.rootId && n.id !== 'org_root_chief')
    .map((n) => ({ id: n.id as string, name: typeof n.name === 'string' ? n.name : '' }));
}

const LINES = {
  sheetkit: { downloading: (p: number) => `Downloading spreadsheet engine ${p}% (~31MB, runs in background)`, failed: 'Spreadsheet engine download failed — ', other: 'Spreadsheet engine downloaded, activating…' },
  reelkit: { downloading: (p: number) => `Downloading video engine ${p}% (~134MB, runs in background)`, failed: 'Video engine download failed — ', other: 'Video engine downloaded, starting (first start ~10s)…' },
  rag: { downloading: (p: number) => `Downloading knowledge engine ${p}% (~163MB, runs in background)`, failed: 'Knowledge engine download failed — ', other: 'Knowledge engine downloaded, activating (applies during idle moments)…' },
};

function StatusLine({ engine, state, progress, onRetry }: { engine: keyof typeof LINES; state: DownloadState; progress: number; onRetry(): void }) {
  const t = LINES[engine];
  if (state === 'downloading') return <div className="progress-line" data-engine={engine}>{t.downloading(Math.round(progress))}</div>;
  if (state === 'failed') {
    return (
      <div className="error-line" data-engine={engine}>
        {t.failed}
        <button className="link" onClick={onRetry}>
          retry
        </button>
      </div>
    );
  }
  // Only a download of this run is "downloaded, activating": an engine that is merely not
  // installed (signed out, or the spreadsheet engine before it is switched on) says nothing.
  if (state !== 'downloaded') return null;
  return <div className="muted small" data-engine={engine}>{t.other}</div>;
}

function EngineRow(props: { engine: keyof typeof LINES; label: string; note: string; enabled: boolean; ready: boolean; state: DownloadState; progress: number; onChange(on: boolean): void }) {
  return (
    <div className="settings-row" data-engine-row={props.engine}>
      <div className="settings-row-text">
        <div className="settings-row-label">{props.label}</div>
        <div className="settings-row-note">{props.note}</div>
        {props.enabled && !props.ready && <StatusLine engine={props.engine} state={props.state} progress={props.progress} onRetry={() => props.onChange(true)} />}
      </div>
      <Switch label={props.label} on={props.enabled} onChange={props.onChange} />
    </div>
  );
}

export function KnowledgeSection() {
  const s = useWorkspaceShallow((x) => ({
    orgChart: x.orgChart,
    ragEnabled: x.ragEnabled, ragReady: x.ragReady, ragDownloadState: x.ragDownloadState, ragDownloadProgress: x.ragDownloadProgress,
    sheetkitEnabled: x.sheetkitEnabled, sheetkitReady: x.sheetkitReady, sheetkitDownloadState: x.sheetkitDownloadState, sheetkitDownloadProgress: x.sheetkitDownloadProgress,
    reelkitEnabled: x.reelkitEnabled, reelkitReady: x.reelkitReady, reelkitDownloadState: x.reelkitDownloadState, reelkitDownloadProgress: x.reelkitDownloadProgress,
  }));
  const [collections, setCollections] = useState<Collection[]>([]);
  const [loading, setLoading] = useState(false);
  const [importing, setImporting] = useState(false);
  const [error, setError] = useState('');
  const [dept, setDept] = useState('');
  const reloadTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
      if (reloadTimer.current) clearTimeout(reloadTimer.current);
    },
    [],
  );
  const st = getStore().getState;
  const departments = departmentsOf(s.orgChart);

  const reload = async () => {
    setLoading(true);
    const list = await listCollections();
    if (!live.current) return;
    setCollections(list);
    setLoading(false);
  };
  // The list loads when the section opens with the knowledge base on.
  useEffect(() => {
    if (st().ragEnabled) void reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const switchRag = async (on: boolean) => {
    if (!on) setCollections([]);
    await st().enableRag(on);
    if (on && live.current) {
      if (reloadTimer.current) clearTimeout(reloadTimer.current);
      reloadTimer.current = setTimeout(() => void reload(), 500);
    }
  };

  const target = () => {
    const d = departments.find((x) => x.id === dept);
    return d ? { collection: `dept_${d.id}`, label: `"${d.name || d.id}" dept library` } : { collection: null, label: 'global knowledge base' };
  };

  const importChosen = async () => {
    setError('');
    setImporting(true);
    try {
      const picked = await openDialog({ multiple: true, filters: [{ name: 'Documents', extensions: DOC_EXTENSIONS }] });
      if (!picked || picked.length === 0) return;
      const { collection, label } = target();
      toast.info(`Importing ${picked.length} file(s) into ${label}… (downloads the search model on first run, please wait)`);
      const outcome = await importFiles(picked, collection);
      const texts = importTexts(outcome);
      if (texts.toast) toast.success(texts.toast);
      if (texts.error) setError(texts.error);
      await reload();
    } catch (e) {
      setError(`Import failed: ${errorMessage(e)}`);
    } finally {
      setImporting(false);
    }
  };

  const indexFolder = async () => {
    setError('');
    setImporting(true);
    try {
      const dir = await openDialog({ directory: true, title: 'Choose a project folder to index' });
      if (typeof dir !== 'string' || !dir) return;
      const { collection, label } = target();
      toast.info(`Indexing folder into ${label} (recursive scan, may take a few minutes)…`);
      const r = await importFolder(dir, collection);
      if (r.ok) toast.success(folderToast(r));
      else setError(`Indexing failed: ${r.error || 'unknown error'}`);
      await reload();
    } catch (e) {
      setError(`Indexing failed: ${errorMessage(e)}`);
    } finally {
      setImporting(false);
    }
  };

  const totals = collections.reduce((t, c) => ({ documents: t.documents + c.documents, chunks: t.chunks + c.chunks }), { documents: 0, chunks: 0 });
  return (
    <Panel>
      <EngineRow
        engine="rag" label="Local knowledge search"
        note="When on, the AI can search your own documents and business materials (contracts, quotes, client files) — all data stays on this machine"
        enabled={s.ragEnabled} ready={s.ragReady} state={s.ragDownloadState} progress={s.ragDownloadProgress} onChange={(on) => void switchRag(on)}
      />
      <EngineRow
        engine="sheetkit" label="Advanced spreadsheets (formulas / pivot tables)"
        note="When on, the AI produces Excel with real formulas (SUM/VLOOKUP/XIRR) and pivot tables — not needed for basic tables; enable for financial models (on-demand download ~31MB)"
        enabled={s.sheetkitEnabled} ready={s.sheetkitReady} state={s.sheetkitDownloadState} progress={s.sheetkitDownloadProgress} onChange={(on) => void st().enableSheetkit(on)}
      />
      <EngineRow
        engine="reelkit" label="Short-video engine (one-click clips)"
        note="Enter a topic and it writes a script, picks free HD footage, and synthesizes a voiced, subtitled clip — great for content marketing (on-demand download ~134MB; script billed per token, footage/voice free)"
        enabled={s.reelkitEnabled} ready={s.reelkitReady} state={s.reelkitDownloadState} progress={s.reelkitDownloadProgress} onChange={(on) => void st().enableReelkit(on)}
      />
      {s.ragEnabled ? (
        <div className="kb-docs">
          <div className="kb-toolbar">
            <button disabled={importing} onClick={importChosen}>
              {importing ? 'Importing…' : 'Import files'}
            </button>
            <button disabled={importing} title="Index a whole folder of documents (data stays on this machine)" onClick={indexFolder}>
              Index folder
            </button>
            <button disabled={loading} onClick={() => void reload()}>
              Refresh
            </button>
            {departments.length > 0 && (
              <select aria-label="Target knowledge base" title="Import into a department knowledge base (isolated per department)" value={dept} onChange={(e) => setDept(e.target.value)}>
                <option value="">Global knowledge base (visible to all)</option>
                {departments.map((d) => (
                  <option key={d.id} value={d.id}>{`"${d.name}" department only`}</option>
                ))}
              </select>
            )}
          </div>
          <div className="muted small kb-totals">{`${totals.documents} docs · ${totals.chunks} chunks`}</div>
          {error && <p className="error-line" role="alert">{error}</p>}
          {collections.length === 0 ? (
            <p className="muted">Knowledge base is empty — click "Import files" above to add materials</p>
          ) : (
            <ul className="kb-collections">
              {collections.map((c) => (
                <li key={c.collection}>
                  <span>{collectionLabel(c.collection)}</span>
                  <span className="muted small">{`${c.documents} docs · ${c.chunks} chunks`}</span>
                </li>
              ))}
            </ul>
          )}
          <div className="note-box">
            <strong>{' How to use'}</strong>
            <ul>
              <li>Click "Import files" to add documents in bulk (txt/md/docx/pdf supported)</li>
              <li>Ask the AI as usual, e.g. "what did we quote client A"</li>
              <li>First query downloads the search model (~95MB, cached), then it’s instant</li>
            </ul>
          </div>
        </div>
      ) : (
        <div className="note-box">
          <strong>What is the Knowledge Base?</strong>
          <p>
            The AI doesn’t know your company’s materials by default. Once enabled, you can teach it contracts, quotes, client files and manuals — then ask "what
            did we quote client A last time" and it answers directly. Great for teams that rely on their own documents.
          </p>
        </div>
      )}
    </Panel>
  );
}
