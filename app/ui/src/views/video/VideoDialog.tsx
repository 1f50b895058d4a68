// The "Create video" dialog: a stock video made by the local short-video engine, or an AI video
// made by the vendor; the job is followed to the end and the result shown with a player.
import { useCallback, useEffect, useRef, useState } from 'react';
import { accountSummary, fetchMe } from '../../api/account';
import { getAuthToken } from '../../api/auth';
import { httpFetch } from '../../api/http';
import { createVideo, fetchVideoPricing, fetchVideoStatus, generateScript } from '../../api/video';
import { toast } from '../../state/toast';
import { invoke, isShell } from '../../platform/bridge';
import { saveToDownloads } from '../../platform/http';
import { openDialog } from '../../platform/dialog';
import { errorMessage } from '../../platform/log';
import { getReelkitStatus } from '../../settings/downloaders';
import { getStore } from '../../state/store';
import { useWorkspaceShallow } from '../../state/useWorkspace';
import { createEngineTask, engineStreamUrl, fetchEngineTask, waitForEngine } from '../../video/engine';
import {
  AI_STAGES, ASPECTS, aspectLabel, downloadName, engineCreateBody, estimateText, fileNameOf, formatLength, lastErrorLine, RESOLUTIONS, stageOf, STOCK_STAGES, stockCharge,
  type Aspect, type Bgm, type Resolution,
} from '../../video/logic';
import { downloadBlob } from '../chat/download';
import { ExternalLink, safeHref } from '../chat/ExternalLink';
import '../billing/billing.css';
import './video.css';

export const POLL_MS = 5000;
export const STOCK_LIMIT_MS = 1_200_000;
export const AI_LIMIT_MS = 600_000;
const STAGE_STEP_MS = 12_000;

type Step = 'create' | 'progress' | 'preview';
type Mode = 'reelkit' | 'ai';
interface Result {
  videoUrl: string;
  finalSec: number;
  finalChargedFen: number | null;
  resolution: string;
  title: string;
  stock: boolean;
}
interface Progress {
  kind: Mode;
  percent: number;
  stage: number;
  failed: boolean;
  note: string;
  error: string;
  aspect?: string;
  prepaidFen?: number;
}

const balanceOf = (a: { token_balance: number; subscription_balance: number }) => a.token_balance + a.subscription_balance;
async function readBalance(): Promise<number | null> {
  try {
    const me = await fetchMe();
    return me ? balanceOf(accountSummary(me)) : null;
  } catch {
    return null;
  }
}

export default function VideoDialog({ onClose }: { onClose(): void }) {
  const st = getStore().getState;
  const reelkit = useWorkspaceShallow((s) => ({ ready: s.reelkitReady, enabled: s.reelkitEnabled, state: s.reelkitDownloadState, progress: s.reelkitDownloadProgress }));
  const [step, setStep] = useState<Step>('create');
  const [mode, setMode] = useState<Mode>('reelkit');
  const [topic, setTopic] = useState('');
  const [script, setScript] = useState<string | null>(null);
  const [scriptBusy, setScriptBusy] = useState(false);
  const [resolution, setResolution] = useState<Resolution>('720p');
  const [aspect, setAspect] = useState<Aspect>('9:16');
  const [bgm, setBgm] = useState<Bgm>('random');
  const [bgmFile, setBgmFile] = useState<{ name: string; label: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [pricing, setPricing] = useState<Record<string, unknown> | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [result, setResult] = useState<Result | null>(null);
  const [playerFailed, setPlayerFailed] = useState(false);
  const balanceBefore = useRef<number | null>(null);
  const open = useRef(true);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const clearTimers = useCallback(() => {
    for (const t of timers.current) clearTimeout(t);
    timers.current.clear();
  }, []);
  const after = useCallback((ms: number, fn: () => void) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      if (open.current) fn();
    }, ms);
    timers.current.add(t);
  }, []);
  const sleep = useCallback((ms: number) => new Promise<void>((r) => after(ms, r)), [after]);

  useEffect(() => {
    open.current = true;
    void fetchVideoPricing().then((p) => open.current && setPricing(p));
    return () => {
      open.current = false;
      clearTimers();
    };
  }, [clearTimers]);
  useEffect(() => {
    if (step !== 'create') return;
    void readBalance().then((b) => {
      balanceBefore.current = b;
    });
  }, [step]);

  const backToCreate = (message: string) => {
    clearTimers();
    toast.error(message);
    setStep('create');
    setProgress(null);
  };

  const finish = async (r: Omit<Result, 'finalChargedFen'> & { finalChargedFen?: number | null }) => {
    clearTimers();
    let charge = r.finalChargedFen ?? null;
    if (r.stock) charge = stockCharge(balanceBefore.current, await readBalance());
    if (!open.current) return;
    setResult({ ...r, finalChargedFen: charge });
    setPlayerFailed(false);
    setStep('preview');
    toast.success('Video generated');
  };

  const followStock = (taskId: string, port: number, label: string) => {
    const started = Date.now();
    setProgress({ kind: 'reelkit', percent: 0, stage: 0, failed: false, note: '', error: '', aspect: label });
    const tick = async () => {
      if (!open.current) return;
      if (Date.now() - started > STOCK_LIMIT_MS) {
        console.warn('[video] Stock video generation timed out');
        setProgress((p) => p && { ...p, failed: true, error: 'Generation timed out — please retry' });
        backToCreate('Generation timed out — please retry');
        return;
      }
      const t = await fetchEngineTask(port, taskId);
      if (!open.current) return;
      if (!t) {
        setProgress((p) => p && { ...p, note: 'Engine connection unstable, retrying…' });
      } else if (t.state === 1) {
        const produced = Array.isArray(t.videos) ? t.videos.find((v) => typeof v === 'string' && v) : undefined;
        if (!produced) {
          setProgress((p) => p && { ...p, failed: true, error: 'Engine returned no video file' });
          backToCreate('Engine returned no video file');
          return;
        }
        await finish({ videoUrl: engineStreamUrl(port, taskId, produced), finalSec: 0, finalChargedFen: 0, resolution: '1080p', title: 'Stock video', stock: true });
        return;
      } else if (t.state === -1) {
        const msg = lastErrorLine(t.error);
        setProgress((p) => p && { ...p, failed: true, error: msg });
        backToCreate(msg);
        return;
      } else {
        const pct = typeof t.progress === 'number' ? Math.max(0, Math.min(100, t.progress)) : 0;
        setProgress((p) => p && { ...p, percent: pct, stage: stageOf(pct), note: '' });
      }
      after(POLL_MS, () => void tick());
    };
    void tick();
  };

  const followAi = (jobId: string, jobResolution: string, prepaidFen: number) => {
    const started = Date.now();
    let timeStage = 0;
    setProgress({ kind: 'ai', percent: 0, stage: 0, failed: false, note: '', error: '', prepaidFen });
    const advance = () => {
      timeStage = Math.min(timeStage + 1, AI_STAGES.length - 1);
      setProgress((p) => p && { ...p, stage: Math.max(p.stage, timeStage) });
      after(STAGE_STEP_MS, advance);
    };
    after(STAGE_STEP_MS, advance);
    const tick = async () => {
      if (!open.current) return;
      if (Date.now() - started > AI_LIMIT_MS) {
        console.warn('[video] Video generation timed out');
        backToCreate('Generation timed out — please retry later or contact support');
        return;
      }
      const s = await fetchVideoStatus(jobId);
      if (!open.current) return;
      if (typeof s.error === 'string' && s.error) {
        setProgress((p) => p && { ...p, note: 'Connection unstable, retrying…' });
      } else if (s.status === 'completed' && typeof s.video_url === 'string' && s.video_url) {
        await finish({
          videoUrl: s.video_url,
          finalSec: typeof s.final_sec === 'number' ? s.final_sec : 15,
          finalChargedFen: typeof s.final_charged_fen === 'number' ? s.final_charged_fen : prepaidFen,
          resolution: jobResolution || '720p',
          title: 'AI video',
          stock: false,
        });
        return;
      } else if (s.status === 'failed') {
        const refunded = typeof s.refunded_fen === 'number' && s.refunded_fen > 0 ? s.refunded_fen : 0;
        console.warn('[video] Video generation failed', refunded);
        backToCreate(`Video generation failed — please retry${refunded ? ` — refunded $${(refunded / 100).toFixed(2)}` : ''}`);
        return;
      } else {
        const pct = typeof s.progress === 'number' ? Math.max(0, Math.min(100, s.progress)) : null;
        if (pct !== null) setProgress((p) => p && { ...p, percent: pct, stage: Math.max(stageOf(pct), timeStage), note: '' });
        else setProgress((p) => p && { ...p, note: '' });
      }
      after(POLL_MS, () => void tick());
    };
    void tick();
  };

  const generate = async () => {
    setError('');
    if (mode === 'reelkit') {
      if (!topic.trim()) return setError('Please enter a video topic');
      if (bgm === 'custom' && !bgmFile) return setError('Please choose a custom music file (or switch the BGM option)');
      setBusy(true);
      try {
        const token = getAuthToken();
        if (token) await invoke('sync_user_token', { token }).catch((e) => console.warn('[video] token hand-over failed:', e));
        const port = await waitForEngine({ status: getReelkitStatus, sleep });
        if (!open.current) return;
        const taskId = await createEngineTask(port, engineCreateBody({ topic: topic.trim(), script: script?.trim() ? script : null, aspect, bgm, bgmFile: bgmFile?.name ?? null }));
        if (!open.current) return;
        setStep('progress');
        followStock(taskId, port, aspectLabel(aspect));
      } catch (e) {
        const m = errorMessage(e);
        const text = m.startsWith('Stock video engine is not ready') ? m : `Generation failed: ${m}`;
        setError(text);
        toast.error(text);
      } finally {
        if (open.current) setBusy(false);
      }
      return;
    }
    if (!topic.trim()) return setError('Please enter a video description');
    setBusy(true);
    try {
      const r = await createVideo(topic.trim(), resolution);
      if (!open.current) return;
      if (r.ok) {
        setStep('progress');
        followAi(r.data.job_id, r.data.resolution, r.data.prepaid_fen);
      } else if (r.code === 'INSUFFICIENT_BALANCE') {
        setError(`Insufficient balance — estimated need $${((r.need_fen ?? 0) / 100).toFixed(2)} (current balance $${((r.balance_fen ?? 0) / 100).toFixed(2)})`);
      } else setError(r.error);
    } catch (e) {
      setError(`Generation failed: ${errorMessage(e)}`);
    } finally {
      if (open.current) setBusy(false);
    }
  };

  const writeScript = async () => {
    if (!topic.trim()) return setError('Please enter a video topic');
    setError('');
    setScriptBusy(true);
    try {
      const text = await generateScript(topic.trim());
      if (open.current) setScript(text);
    } catch (e) {
      const m = errorMessage(e);
      const text = m.startsWith('Script generation failed') ? m : `Script generation failed: ${m}`;
      if (open.current) setError(text);
      toast.error(text);
    } finally {
      if (open.current) setScriptBusy(false);
    }
  };

  const chooseMusic = async (choice: Bgm) => {
    if (choice !== 'custom') return setBgm(choice);
    let path: string | null = null;
    try {
      path = await openDialog({ filters: [{ name: 'Audio', extensions: ['mp3', 'm4a', 'aac', 'wav', 'flac', 'ogg'] }] });
    } catch (e) {
      setError(`Failed to import music: ${errorMessage(e)}`);
      return;
    }
    if (!path) return;
    try {
      const r = await invoke<{ name?: string }>('reelkit_import_bgm', { path });
      const name = typeof r?.name === 'string' && r.name ? r.name : fileNameOf(path);
      setBgmFile({ name, label: fileNameOf(path) || name });
      setBgm('custom');
    } catch (e) {
      setError(`Failed to import music: ${errorMessage(e)}`);
    }
  };

  const downloadMp4 = async () => {
    if (!result) return;
    try {
      if (isShell()) {
        // Saved by the shell as it arrives: a large video is never gathered in the page.
        const saved = await saveToDownloads(result.videoUrl, downloadName(result.title));
        toast.success(`Saved to ${saved}`);
        return;
      }
      const r = await httpFetch(result.videoUrl, { timeout: 0 });
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      downloadBlob(downloadName(result.title), await r.blob());
    } catch (e) {
      toast.error(`Download failed: ${errorMessage(e)}`);
    }
  };

  const following = step === 'progress';
  const close = () => {
    if (!following) onClose();
  };
  const clearAll = () => {
    clearTimers();
    setTopic('');
    setScript(null);
    setBgm('random');
    setBgmFile(null);
    setError('');
    setResult(null);
    setProgress(null);
    setStep('create');
  };

  const stocking = mode === 'reelkit';
  const notReady = stocking && !reelkit.ready;
  const stages = progress?.kind === 'ai' ? AI_STAGES : STOCK_STAGES;
  const barPct = progress ? (progress.kind === 'ai' ? Math.max(progress.percent, ((progress.stage + 1) / stages.length) * 100) : progress.percent) : 0;
  return (
    <div className="video-dialog" role="dialog" aria-label="Create video" data-step={step}>
      <div className="video-head">
        <h2>{step === 'create' ? 'Create video' : result?.stock || progress?.kind === 'reelkit' ? 'Stock video · Local engine' : 'AI video · Cloud'}</h2>
        <button type="button" className="icon-btn video-close" title="Close" disabled={following} onClick={close}>
          ✕
        </button>
      </div>

      {step === 'create' && (
        <div className="video-create">
          <h3>
            Create video <span className="muted small"> 2 modes</span>
          </h3>
          <div className="tabs">
            <button type="button" className={`tab${stocking ? ' active' : ''}`} onClick={() => (setMode('reelkit'), setError(''))}>
              Stock video <span className="small">Cheap · Local</span>
            </button>
            <button type="button" className={`tab${!stocking ? ' active' : ''}`} onClick={() => (setMode('ai'), setError(''))}>
              AI video <span className="small">High quality · Per-second billing</span>
            </button>
          </div>
          <label className="field-label">{stocking ? 'Video topic' : 'Video description'}</label>
          <textarea
            name="topic"
            rows={2}
            value={topic}
            onChange={(e) => setTopic(e.target.value)}
            placeholder={
              stocking
                ? 'One-line topic, e.g. “Intro to pour-over coffee” — AI writes the script, picks footage, adds voiceover & subtitles'
                : 'Describe the video you want, e.g. “Mid-year sale product recap, highlighting 3 best sellers”'
            }
          />
          {stocking && (
            <>
              <label className="field-label">Script (optional)</label>
              {script === null ? (
                <p className="muted small">Leave empty = the engine writes the script; or generate one first to review, or write your own — the confirmed script is used</p>
              ) : (
                <textarea name="script" rows={5} value={script} placeholder="AI wrote a script from your topic — edit it freely…" onChange={(e) => setScript(e.target.value)} />
              )}
              <div className="choice-row">
                <button type="button" disabled={scriptBusy} onClick={() => void writeScript()}>
                  {scriptBusy ? 'Writing…' : script === null ? 'Generate script first' : 'Regenerate'}
                </button>
                {script !== null && (
                  <button type="button" className="link" onClick={() => setScript(null)}>
                    Skip script
                  </button>
                )}
              </div>
              <label className="field-label">Background music</label>
              <div className="choice-row">
                {(
                  [
                    ['random', 'Random', 'Built-in library'],
                    ['none', 'No music', 'Add when publishing'],
                    ['custom', 'Custom', 'Your own file'],
                  ] as const
                ).map(([id, label, note]) => (
                  <button key={id} type="button" className={`chip${bgm === id ? ' selected' : ''}`} data-bgm={id} onClick={() => void chooseMusic(id)}>
                    {label} <span className="small">{id === 'custom' && bgmFile ? bgmFile.label : note}</span>
                  </button>
                ))}
                {bgm === 'custom' && bgmFile && (
                  <button type="button" className="link small" onClick={() => void chooseMusic('custom')}>
                    Change
                  </button>
                )}
              </div>
              {bgm === 'none' && <p className="muted small">The video has no background music; you can add trending tracks in the platform's editor when publishing.</p>}
            </>
          )}
          {!stocking && (
            <>
              <label className="field-label">Resolution</label>
              <div className="choice-row">
                {RESOLUTIONS.map((r) => (
                  <button key={r.id} type="button" className={`chip${resolution === r.id ? ' selected' : ''}`} onClick={() => setResolution(r.id)}>
                    {r.id} <span className="small">{r.label}</span>
                  </button>
                ))}
              </div>
            </>
          )}
          <label className="field-label">Aspect ratio</label>
          <div className="choice-row">
            {ASPECTS.map((a) => (
              <button key={a.id} type="button" className={`chip${aspect === a.id ? ' selected' : ''}`} onClick={() => setAspect(a.id)}>
                {a.id} <span className="small">{a.label}</span>
              </button>
            ))}
          </div>
          {notReady && (
            <p className="engine-line small">
              {reelkit.state === 'downloading' ? (
                `Downloading stock video engine ${reelkit.progress}% (~134MB, first time only)`
              ) : reelkit.state === 'failed' ? (
                <>
                  Engine download failed —{' '}
                  <button type="button" className="link" onClick={() => void st().enableReelkit(true)}>
                    retry
                  </button>
                </>
              ) : reelkit.enabled ? (
                'Engine starting (~10s on first launch)…'
              ) : (
                <>
                  First use requires downloading the stock video engine (~134MB){' '}
                  <button type="button" className="link" onClick={() => void st().enableReelkit(true)}>
                    Download &amp; enable
                  </button>
                </>
              )}
            </p>
          )}
          <p className="muted small cost-line">
            {stocking ? (
              <>
                Cost <strong>~$0.1–0.2</strong> (script + keywords LLM billing · footage/voiceover free · 1080p)
              </>
            ) : (
              <>
                Estimated cost <strong>{estimateText(pricing, resolution)}</strong> ({resolution} · ~15s)
              </>
            )}
          </p>
          {error && <p className="error-line video-error">{error}</p>}
          <button type="button" className="primary generate" disabled={busy || !topic.trim() || notReady} onClick={() => void generate()}>
            {busy ? ' Generating…' : stocking && script?.trim() ? 'Confirm script & generate' : 'Generate video'}
          </button>
        </div>
      )}

      {step === 'progress' && progress && (
        <div className="video-progress">
          <h3>
            {progress.kind === 'reelkit' ? (progress.failed ? 'Generation failed' : 'Generating stock video…') : progress.failed ? 'Generation failed' : 'Generating AI video…'}
            {progress.kind === 'reelkit' && <span className="muted small"> {progress.aspect} · Local engine</span>}
          </h3>
          <div className="bar" role="progressbar" aria-valuenow={Math.round(barPct)}>
            <div className="bar-fill" style={{ width: `${barPct}%` }} />
          </div>
          <ol className="video-stages">
            {stages.map((s, i) => (
              <li key={s} className={i <= progress.stage ? 'done' : ''} aria-current={i === progress.stage ? 'step' : undefined}>
                {s}
              </li>
            ))}
          </ol>
          {progress.note && <p className="muted small progress-note">{progress.note}</p>}
          <p className="muted small">{progress.kind === 'reelkit' ? 'Generating locally, ~1–3 min · assets/voiceover free' : `~1–3 min left · prepaid $${((progress.prepaidFen ?? 0) / 100).toFixed(2)}`}</p>
        </div>
      )}

      {step === 'preview' && result && (
        <div className="video-preview">
          <h3>
            {result.title} <span className="muted small">{result.resolution} · {formatLength(result.finalSec)}</span>
          </h3>
          {safeHref(result.videoUrl) && !playerFailed ? (
            <video src={safeHref(result.videoUrl)!} controls onError={() => setPlayerFailed(true)} />
          ) : (
            <p className="muted small">
              Video failed to load (local stream not ready or expired) <span> Download MP4 to view</span>
            </p>
          )}
          {result.finalChargedFen !== null && <p className="muted small">Cost ${(result.finalChargedFen / 100).toFixed(2)}</p>}
          <div className="choice-row">
            <button type="button" onClick={clearAll}>
              Regenerate
            </button>
            {result.stock ? (
              <button type="button" className="primary download" onClick={() => void downloadMp4()}>
                 Download MP4
              </button>
            ) : (
              <ExternalLink href={result.videoUrl} className="button-link download">
                 Download MP4
              </ExternalLink>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
