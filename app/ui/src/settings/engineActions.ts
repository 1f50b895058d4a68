// Switching the optional engines on and off: download when needed, register the engine's tool
// server, knowledge-base activation, and the silent catch-up at start-up.
import { nativeMcpSetEnabled } from './capabilities';
import { ragDownloader, reelkitDownloader, sheetkitDownloader, type Downloader } from './downloaders';
import type { EngineRunState } from '../state/slices';

export function engineDefaults(): EngineRunState {
  return {
    ragDownloadState: 'idle', ragDownloadProgress: 0,
    sheetkitDownloadState: 'idle', sheetkitDownloadProgress: 0,
    reelkitDownloadState: 'idle', reelkitDownloadProgress: 0,
  };
}

// What these actions read and write of the store.
export interface EngineFields extends EngineRunState {
  ragEnabled: boolean;
  ragReady: boolean;
  sheetkitEnabled: boolean;
  sheetkitReady: boolean;
  reelkitEnabled: boolean;
  reelkitReady: boolean;
}
export interface EngineStore {
  getState(): EngineFields;
  setState(p: Partial<EngineFields>): void;
}

export type EngineId = 'rag' | 'sheetkit' | 'reelkit';

interface EngineSpec {
  downloader: () => Downloader;
  capability: string;
  enabled: 'ragEnabled' | 'sheetkitEnabled' | 'reelkitEnabled';
  ready: 'ragReady' | 'sheetkitReady' | 'reelkitReady';
  state: 'ragDownloadState' | 'sheetkitDownloadState' | 'reelkitDownloadState';
  progress: 'ragDownloadProgress' | 'sheetkitDownloadProgress' | 'reelkitDownloadProgress';
  tag: string;
  failedText: string;
  unregisterText: string;
}

const ENGINES: Record<EngineId, EngineSpec> = {
  rag: {
    downloader: () => ragDownloader, capability: 'calvane-rag', enabled: 'ragEnabled', ready: 'ragReady',
    state: 'ragDownloadState', progress: 'ragDownloadProgress', tag: '[enableRag]',
    failedText: '[enableRag] Knowledge base engine download failed: ',
    unregisterText: '[enableRag] Failed to unregister MCP when disabling the knowledge base (non-blocking):',
  },
  sheetkit: {
    downloader: () => sheetkitDownloader, capability: 'sheetkit', enabled: 'sheetkitEnabled', ready: 'sheetkitReady',
    state: 'sheetkitDownloadState', progress: 'sheetkitDownloadProgress', tag: '[enableSheetkit]',
    failedText: '[enableSheetkit] Advanced spreadsheet engine download failed: ',
    unregisterText: '[enableSheetkit] Failed to unregister MCP when disabling (non-blocking):',
  },
  reelkit: {
    downloader: () => reelkitDownloader, capability: 'reelkit-video', enabled: 'reelkitEnabled', ready: 'reelkitReady',
    state: 'reelkitDownloadState', progress: 'reelkitDownloadProgress', tag: '[enableReelkit]',
    failedText: '[enableReelkit] Stock-footage video engine download failed: ',
    unregisterText: '[enableReelkit] Failed to unregister MCP when disabling (non-blocking):',
  },
};

// Downloaders replaced by tests.
const overrides: Partial<Record<EngineId, Downloader>> = {};
export function setDownloaderForTests(id: EngineId, d: Downloader | null): void {
  if (d) overrides[id] = d;
  else delete overrides[id];
}
const downloaderOf = (id: EngineId) => overrides[id] ?? ENGINES[id].downloader();

async function register(spec: EngineSpec, afterDownload: boolean): Promise<void> {
  try {
    await nativeMcpSetEnabled(spec.capability, true);
  } catch (e) {
    console.warn(`${spec.tag} Failed to register MCP${afterDownload ? ' after download' : ''} (non-blocking):`, e);
  }
}

// Knowledge-base activation: registers its tool server and marks it ready (at once).
export async function scheduleRagActivation(store: EngineStore, reason = 'downloaded', force = false): Promise<void> {
  if (store.getState().ragReady && !force) return;
  try {
    if (!store.getState().ragEnabled) return;
    await nativeMcpSetEnabled('calvane-rag', true);
    store.setState({ ragReady: true });
    console.info(`[rag-lifecycle] RAG 已激活（reason=${reason}）`);
  } catch (e) {
    console.warn('[rag-lifecycle] RAG 激活失败（留待下次启动）:', e);
  }
}

// Nothing waits to be cancelled: activation runs at once.
export function cancelRagActivation(): void {}

export async function enableEngine(store: EngineStore, id: EngineId, on: boolean): Promise<void> {
  const spec = ENGINES[id];
  const d = downloaderOf(id);
  if (!on) {
    store.setState({ [spec.enabled]: false, [spec.ready]: false, [spec.state]: 'idle', [spec.progress]: 0 } as Partial<EngineFields>);
    await d.cancel();
    if (id === 'rag') cancelRagActivation();
    try {
      await nativeMcpSetEnabled(spec.capability, false);
    } catch (e) {
      console.warn(spec.unregisterText, e);
    }
    return;
  }
  store.setState({ [spec.enabled]: true } as Partial<EngineFields>);
  if (store.getState()[spec.ready]) return;
  const status = await d.status();
  if (status.installed) {
    if (id === 'rag') {
      await scheduleRagActivation(store, 'app-start');
    } else {
      store.setState({ [spec.ready]: true } as Partial<EngineFields>);
      await register(spec, false);
    }
    return;
  }
  if (status.downloading) return;
  store.setState({ [spec.state]: 'downloading', [spec.progress]: 0 } as Partial<EngineFields>);
  const result = await d.download((p) => store.setState({ [spec.progress]: p } as Partial<EngineFields>));
  if (result.ok) {
    if (!store.getState()[spec.enabled]) {
      store.setState({ [spec.state]: 'idle', [spec.progress]: 0 } as Partial<EngineFields>);
      return;
    }
    if (id === 'rag') {
      store.setState({ ragDownloadState: 'downloaded', ragDownloadProgress: 0 });
      await scheduleRagActivation(store, 'downloaded');
      return;
    }
    store.setState({ [spec.state]: 'idle', [spec.progress]: 0, [spec.ready]: true } as Partial<EngineFields>);
    await register(spec, true);
    return;
  }
  store.setState({ [spec.state]: 'failed' } as Partial<EngineFields>);
  console.warn(spec.failedText + (result.error || 'unknown reason'));
}

export const enableRag = (store: EngineStore, on: boolean) => enableEngine(store, 'rag', on);
export const enableSheetkit = (store: EngineStore, on: boolean) => enableEngine(store, 'sheetkit', on);
export const enableReelkit = (store: EngineStore, on: boolean) => enableEngine(store, 'reelkit', on);

export async function refreshEngineStatus(store: EngineStore, id: EngineId): Promise<void> {
  const spec = ENGINES[id];
  const s = await downloaderOf(id).status();
  store.setState({ [spec.ready]: !!s.installed && store.getState()[spec.enabled] && !s.downloading } as Partial<EngineFields>);
}
export const refreshRagEngineStatus = (store: EngineStore) => refreshEngineStatus(store, 'rag');
export const refreshSheetkitStatus = (store: EngineStore) => refreshEngineStatus(store, 'sheetkit');
export const refreshReelkitStatus = (store: EngineStore) => refreshEngineStatus(store, 'reelkit');

// Start-up (with a stored sign-in token): the knowledge base and the short-video engine are
// downloaded when missing and silently updated when the vendor has a newer one. The spreadsheet
// engine has no step: it becomes ready only when switched on.
export async function runEngineStartup(store: EngineStore): Promise<void> {
  const rag = async () => {
    if (!store.getState().ragEnabled) return;
    await refreshRagEngineStatus(store);
    const s = await downloaderOf('rag').status();
    if (!s.installed && !s.downloading) {
      try {
        await enableRag(store, true);
      } catch (e) {
        console.warn('[AppShell] 启动时补下知识库引擎失败（不阻塞）:', e);
      }
    } else if (s.installed && s.needs_update && !s.downloading) {
      const r = await downloaderOf('rag').download();
      if (r.ok) await scheduleRagActivation(store, 'app-start', true);
      else console.warn('[AppShell] 知识库引擎静默更新失败（不影响使用，下次重试）:', r.error);
    }
  };
  const reelkit = async () => {
    if (!store.getState().reelkitEnabled) return;
    await refreshReelkitStatus(store);
    const s = await downloaderOf('reelkit').status();
    if (!s.installed && !s.downloading) {
      try {
        await enableReelkit(store, true);
      } catch (e) {
        console.warn('[AppShell] 启动时补下素材短片引擎失败（不阻塞）:', e);
      }
    } else if (s.installed && s.needs_update && !s.downloading) {
      const r = await downloaderOf('reelkit').download();
      if (r.ok) console.info(`[AppShell] 素材短片引擎已静默更新到 v${r.version ?? '?'}（下次启动引擎生效）`);
      else console.warn('[AppShell] 素材短片引擎静默更新失败（不影响使用，下次重试）:', r.error);
    }
  };
  await Promise.all([
    rag().catch((e) => console.warn('[AppShell] knowledge base start-up step failed:', e)),
    reelkit().catch((e) => console.warn('[AppShell] short-video start-up step failed:', e)),
  ]);
}
