// The video dialog's rules: lengths, estimates, the script request, stages and engine texts.

export type Aspect = '9:16' | '16:9' | '1:1';
export type Resolution = '480p' | '720p' | '1080p';
export type Bgm = 'random' | 'none' | 'custom';

export const ASPECTS: { id: Aspect; label: string }[] = [
  { id: '9:16', label: 'Vertical' },
  { id: '16:9', label: 'Landscape' },
  { id: '1:1', label: 'Square' },
];
export const RESOLUTIONS: { id: Resolution; label: string }[] = [
  { id: '480p', label: 'SD' },
  { id: '720p', label: 'HD' },
  { id: '1080p', label: 'Full HD' },
];
export const aspectLabel = (a: string) => ASPECTS.find((x) => x.id === a)?.label ?? a;

export const ASSUMED_SECONDS = 15;
const DEFAULT_PRICE_FEN: Record<Resolution, number> = { '480p': 120, '720p': 200, '1080p': 400 };

// Per-second price of a resolution (cents): the vendor's pricing, else the defaults.
export function pricePerSecond(pricing: Record<string, unknown> | null, resolution: Resolution): number {
  const table = pricing && typeof pricing.resolutions === 'object' && pricing.resolutions ? (pricing.resolutions as Record<string, unknown>) : null;
  const entry = table?.[resolution] as Record<string, unknown> | undefined;
  const p = entry && typeof entry.price_fen === 'number' && Number.isFinite(entry.price_fen) ? entry.price_fen : null;
  return p ?? DEFAULT_PRICE_FEN[resolution];
}

// "$" + price × 15 ÷ 100 with two decimals.
export function estimateText(pricing: Record<string, unknown> | null, resolution: Resolution): string {
  return `$${((pricePerSecond(pricing, resolution) * ASSUMED_SECONDS) / 100).toFixed(2)}`;
}

// Minutes, a colon and two-digit seconds from 60 seconds on; below that the seconds and "s".
export function formatLength(sec: number): string {
  const s = Math.max(0, Math.round(sec));
  if (s >= 60) return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
  return `${s}s`;
}

// The last non-empty line of an engine error, or the fallback.
export function lastErrorLine(error: unknown, fallback = 'Generation failed'): string {
  if (typeof error !== 'string') return fallback;
  const lines = error.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  return lines.length ? lines[lines.length - 1] : fallback;
}

export const STOCK_STAGES = ['Script', 'Assets', 'Voiceover', 'Compose'];
export const AI_STAGES = ['Script', 'Storyboard', 'Generate', 'Render'];

// The stage of a progress number: min(⌊progress ÷ 25⌋, 3).
export function stageOf(progress: number): number {
  if (!Number.isFinite(progress) || progress < 0) return 0;
  return Math.min(Math.floor(progress / 25), 3);
}

export interface StockForm {
  topic: string;
  script: string | null;
  aspect: Aspect;
  bgm: Bgm;
  bgmFile?: string | null;
}

// The engine's create body.
export function engineCreateBody(f: StockForm): Record<string, unknown> {
  const body: Record<string, unknown> = {
    video_subject: f.topic,
    video_script: f.script ?? '',
    video_aspect: f.aspect,
    voice_name: 'zh-CN-XiaoxiaoNeural-Female',
    voice_rate: 1.1,
    video_clip_duration: 3,
    subtitle_enabled: true,
    bgm_type: f.bgm === 'none' ? '' : f.bgm,
  };
  if (f.bgm === 'custom' && f.bgmFile) body.bgm_file = f.bgmFile;
  body.font_name = 'MicrosoftYaHeiBold.ttc';
  body.n_threads = 2;
  return body;
}

export const fileNameOf = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? path;

// The stream address of a produced file.
export function streamPath(taskId: string, producedPath: string): string {
  return `/api/v1/stream/${encodeURIComponent(taskId)}/${encodeURIComponent(fileNameOf(producedPath))}`;
}

// The download's file name: the title with ".mp4" added when missing.
export const downloadName = (title: string) => (/\.mp4$/i.test(title) ? title : `${title}.mp4`);

// The charge of a stock video: the balance before minus the balance now (never below 0).
export function stockCharge(before: number | null, after: number | null): number {
  if (before === null || after === null) return 0;
  return Math.max(0, before - after);
}

export const NOT_READY = 'Stock video engine is not ready yet — please retry shortly (first launch takes ~10s)';
