// Connectors: the recommended tool servers, the user's own servers and the built-in switches.
import { useEffect, useRef, useState } from 'react';
import { toast } from '../../state/toast';
import { invoke, isShell } from '../../platform/bridge';
import { errorMessage } from '../../platform/log';
import { BUILTIN_CAPABILITIES, nativeMcpSetEnabled, readBuiltinSwitches, writeBuiltinSwitches, type BuiltinKey, type BuiltinSwitches } from '../../settings/capabilities';
import { ffmpegDownloader } from '../../settings/downloaders';
import { DEPENDENCY_BADGES, MCP_CATALOGUE } from '../../settings/mcpCatalogue';
import {
  formatKeyValueLines, loadUserServers, newRowId, parseKeyValueLines, rowsFromServers, saveUserServers, splitCommand, validateRows, type ServerRow,
} from '../../settings/mcpServers';
import { Panel, Switch } from './parts';

function ServerRowEditor({ row, onChange, onDelete }: { row: ServerRow; onChange(r: ServerRow): void; onDelete(): void }) {
  const s = row.server;
  // The multi-line fields keep the user's text while typing; the entry holds what it means.
  const [pairs, setPairs] = useState(() => formatKeyValueLines(s.type === 'remote' ? s.headers : s.environment));
  const [command, setCommand] = useState(() => (s.type === 'local' ? s.command.join(' ') : ''));
  return (
    <div className="mcp-row" data-row={row.name}>
      <div className="mcp-row-head">
        <input aria-label="Server name" placeholder="Server name (e.g. my-shop)" value={row.name} onChange={(e) => onChange({ ...row, name: e.target.value })} />
        <select
          aria-label="Server kind"
          value={s.type}
          onChange={(e) => {
            setPairs('');
            setCommand('');
            onChange({ ...row, server: e.target.value === 'remote' ? { type: 'remote', url: '' } : { type: 'local', command: [''] } });
          }}
        >
          <option value="remote">Remote (HTTP)</option>
          <option value="local">Local (command)</option>
        </select>
        <button className="icon-btn" title="Delete" onClick={onDelete}>
          🗑
        </button>
      </div>
      {s.type === 'remote' ? (
        <>
          <input aria-label="Server URL" placeholder="https://example.com/mcp" value={s.url} onChange={(e) => onChange({ ...row, server: { ...s, url: e.target.value } })} />
          <textarea
            rows={2}
            aria-label="Headers"
            placeholder="Custom headers (optional, one KEY=VALUE per line)"
            value={pairs}
            onChange={(e) => {
              setPairs(e.target.value);
              onChange({ ...row, server: { ...s, headers: parseKeyValueLines(e.target.value) } });
            }}
          />
        </>
      ) : (
        <>
          <input
            aria-label="Launch command"
            placeholder="Launch command (e.g. npx -y @modelcontextprotocol/server-filesystem /path)"
            value={command}
            onChange={(e) => {
              setCommand(e.target.value);
              onChange({ ...row, server: { ...s, command: splitCommand(e.target.value) } });
            }}
          />
          <textarea
            rows={2}
            aria-label="Environment variables"
            placeholder="Environment variables (optional, one KEY=VALUE per line)"
            value={pairs}
            onChange={(e) => {
              setPairs(e.target.value);
              onChange({ ...row, server: { ...s, environment: parseKeyValueLines(e.target.value) } });
            }}
          />
        </>
      )}
    </div>
  );
}

function BuiltinSwitchesBlock() {
  const [switches, setSwitches] = useState<BuiltinSwitches>(() => readBuiltinSwitches());
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [video, setVideo] = useState<{ percent: number } | 'failed' | null>(null);

  const change = async (key: BuiltinKey, on: boolean) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      const next = { ...switches, [key]: on };
      setSwitches(next);
      writeBuiltinSwitches(next);
      if (key === 'video' && on && isShell()) {
        let installed = true;
        try {
          const s = await invoke<{ installed?: boolean }>('ffmpeg_status');
          installed = !!s?.installed;
        } catch (e) {
          console.warn('[BuiltinMcp] ffmpeg_status failed, assuming installed:', e);
        }
        if (!installed) {
          setVideo({ percent: 0 });
          const r = await ffmpegDownloader.download((p) => setVideo({ percent: p }));
          if (r.ok) setVideo(null);
          else {
            console.warn('[BuiltinMcp] ffmpeg download failed:', r.error);
            setVideo('failed');
          }
        }
      }
      const capability = BUILTIN_CAPABILITIES.find((c) => c.key === key)!.capability;
      try {
        await nativeMcpSetEnabled(capability, on);
      } catch (e) {
        console.warn('[BuiltinMcp] MCP toggle failed (non-blocking):', e);
      }
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  return (
    <div className="builtin-caps">
      <h3>
        Built-in capabilities (applies immediately){busy && <span className="muted small"> Switching…</span>}
      </h3>
      {BUILTIN_CAPABILITIES.map((c) => (
        <div key={c.key} className="settings-row" data-builtin={c.key}>
          <div className="settings-row-text">
            <div className="settings-row-label">{c.label}</div>
            <div className="settings-row-note">{c.description}</div>
            {c.key === 'video' && video && video !== 'failed' && (
              <div className="progress-line">Downloading video engine (~97MB)… {Math.round(video.percent)}%</div>
            )}
            {c.key === 'video' && video === 'failed' && <div className="error-line">Download failed — retry later</div>}
          </div>
          <Switch label={c.label} on={switches[c.key]} onChange={(on) => void change(c.key, on)} />
        </div>
      ))}
    </div>
  );
}

export function ConnectorsSection() {
  const [rows, setRows] = useState<ServerRow[] | null>(null);
  const [keys, setKeys] = useState<Record<string, string>>({});
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const [savedAt, setSavedAt] = useState<number | null>(null);

  useEffect(() => {
    let live = true;
    loadUserServers().then((servers) => live && setRows(rowsFromServers(servers)));
    return () => {
      live = false;
    };
  }, []);

  const edit = (next: ServerRow[]) => {
    setRows(next);
    setError('');
  };
  const list = rows ?? [];

  const add = (key: string) => {
    const entry = MCP_CATALOGUE.find((e) => e.key === key)!;
    if (list.some((r) => r.name === entry.key)) return;
    const server = entry.build(entry.needsKey ? (keys[key] ?? '').trim() : '');
    edit([...list, { id: newRowId(), name: entry.key, server }]);
    toast.success(`Added "${entry.label}" — save and restart the engine`);
  };

  const save = async () => {
    setError('');
    const problem = validateRows(list);
    if (problem) {
      setError(problem);
      return;
    }
    setSaving(true);
    try {
      await saveUserServers(list);
      setSavedAt(Date.now());
      toast.success('MCP config saved — restart the local engine to apply');
    } catch (e) {
      setError(`Save failed: ${errorMessage(e)}`);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Panel>
      <p>
        Manage the AI’s capabilities — connect external tools and data sources via custom MCP servers. Built-in connectors (Word/Excel/knowledge base/desktop
        control) are managed on the Connectors page. Changes apply after <strong>restarting the local engine</strong>.
      </p>
      {rows === null ? (
        <p className="muted">Loading…</p>
      ) : (
        <>
          <h3>Recommended (verified, one-click add)</h3>
          <div className="mcp-catalogue">
            {MCP_CATALOGUE.map((e) => {
              const added = list.some((r) => r.name === e.key);
              return (
                <div key={e.key} className="mcp-card" data-entry={e.key}>
                  <div className="mcp-card-head">
                    <strong>{e.label}</strong>
                    <span className="badge">{DEPENDENCY_BADGES[e.dependency]}</span>
                  </div>
                  <div className="muted small">{e.description}</div>
                  <div className="muted small">{[e.licence, e.category].join(' · ')}</div>
                  {e.needsKey && !added && (
                    <input aria-label={`${e.label} key`} placeholder={e.keyHint} value={keys[e.key] ?? ''} onChange={(ev) => setKeys({ ...keys, [e.key]: ev.target.value })} />
                  )}
                  <button disabled={added} onClick={() => add(e.key)}>
                    {added ? '✓ Added' : '+ Add'}
                  </button>
                </div>
              );
            })}
          </div>
          <p className="muted small">
            "Requires Node" needs Node.js 18 or later. "Requires uv" is met by installing uv (for example `pipx install uv`). Entries with a key need the key pasted before Add.
          </p>
          <h3>Your MCP servers</h3>
          {list.length === 0 && <p className="muted">No MCP servers yet. Click "Add remote server" below to connect one.</p>}
          {list.map((r) => (
            <ServerRowEditor
              key={r.id}
              row={r}
              onChange={(next) => edit(list.map((x) => (x.id === r.id ? next : x)))}
              onDelete={() => edit(list.filter((x) => x.id !== r.id))}
            />
          ))}
          <div className="mcp-actions">
            <button onClick={() => edit([...list, { id: newRowId(), name: `server-${list.length + 1}`, server: { type: 'remote', url: '' } }])}>
              {' Add remote server'}
            </button>
            <button className="primary" disabled={saving} onClick={save}>
              {saving ? 'Saving…' : 'Save config'}
            </button>
            {savedAt !== null && !error && <span className="ok-text">✓ Saved</span>}
          </div>
          {error && (
            <p className="error-line" role="alert">
              {error}
            </p>
          )}
        </>
      )}
      <BuiltinSwitchesBlock />
    </Panel>
  );
}
