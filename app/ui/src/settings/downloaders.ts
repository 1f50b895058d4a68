// The optional engines' downloader modules: status, download with progress and cancel over the
// back end's engine commands, one module per engine with the same shape.
import { channel, invoke, isShell, type ShellChannel } from '../platform/bridge';
import { errorMessage } from '../platform/log';

export interface EngineStatus {
  installed: boolean;
  downloading: boolean;
  version?: string | null;
  remote_version?: string | null;
  needs_update?: boolean;
  port?: number | null;
}

export interface DownloadResult {
  ok: boolean;
  version?: string;
  already_installed?: boolean;
  error?: string;
}

export interface Downloader {
  status(): Promise<EngineStatus>;
  download(onProgress?: (percent: number) => void): Promise<DownloadResult>;
  cancel(): Promise<void>;
}

interface DownloaderSpec {
  status: string;
  download: string;
  cancel: string;
  tag: string;
  desktopOnly: string;
}

export function makeDownloader(spec: DownloaderSpec): Downloader {
  return {
    async status() {
      if (!isShell()) return { installed: false, downloading: false };
      try {
        const s = await invoke<EngineStatus>(spec.status);
        return s && typeof s === 'object' ? s : { installed: false, downloading: false };
      } catch (e) {
        console.warn(spec.tag, '查询引擎状态失败:', e);
        return { installed: false, downloading: false };
      }
    },
    async download(onProgress) {
      if (!isShell()) return { ok: false, error: spec.desktopOnly };
      let progress: ShellChannel | null = null;
      try {
        progress = channel((text) => {
          const n = Number(text);
          if (onProgress && Number.isFinite(n)) onProgress(n);
        });
        const r = await invoke<DownloadResult>(spec.download, { onProgress: progress });
        return r && typeof r === 'object' ? r : { ok: false, error: 'unknown reply' };
      } catch (e) {
        return { ok: false, error: errorMessage(e) };
      } finally {
        progress?.close();
      }
    },
    async cancel() {
      if (!isShell()) return;
      try {
        await invoke(spec.cancel);
      } catch (e) {
        console.warn(spec.tag, '取消下载失败（忽略）:', e);
      }
    },
  };
}

export const ragDownloader = makeDownloader({
  status: 'rag_engine_status', download: 'rag_download_engine', cancel: 'rag_cancel_download',
  tag: '[rag-downloader]', desktopOnly: 'Knowledge base is only available on desktop',
});
export const sheetkitDownloader = makeDownloader({
  status: 'sheetkit_status', download: 'sheetkit_download', cancel: 'sheetkit_cancel_download',
  tag: '[sheetkit-downloader]', desktopOnly: 'The advanced spreadsheet engine is only available on desktop',
});
export const reelkitDownloader = makeDownloader({
  status: 'reelkit_status', download: 'reelkit_download', cancel: 'reelkit_cancel_download',
  tag: '[reelkit-downloader]', desktopOnly: 'The short-video engine is only available on desktop',
});
export const ffmpegDownloader = makeDownloader({
  status: 'ffmpeg_status', download: 'ffmpeg_download', cancel: 'ffmpeg_cancel_download',
  tag: '[BuiltinMcp]', desktopOnly: 'The video tool is only available on desktop',
});

export const getRagEngineStatus = () => ragDownloader.status();
export const downloadRagEngine = (p?: (n: number) => void) => ragDownloader.download(p);
export const cancelRagDownload = () => ragDownloader.cancel();
export const getSheetkitStatus = () => sheetkitDownloader.status();
export const downloadSheetkit = (p?: (n: number) => void) => sheetkitDownloader.download(p);
export const cancelSheetkitDownload = () => sheetkitDownloader.cancel();
export const getReelkitStatus = () => reelkitDownloader.status();
export const downloadReelkit = (p?: (n: number) => void) => reelkitDownloader.download(p);
export const cancelReelkitDownload = () => reelkitDownloader.cancel();
