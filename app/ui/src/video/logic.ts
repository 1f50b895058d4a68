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

// Reasoning between think tags is removed (an unclosed tag removes the rest), then trimmed.
export function stripThinking(text: string): string {
  let out = text.replace(/<think>[\s\S]*?<\/think>/gi, '');
  const open = out.search(/<think>/i);
  if (open >= 0) out = out.slice(0, open);
  return out.trim();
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

export const SCRIPT_INSTRUCTIONS = [
  '# Role: Video Script Generator',
  '',
  '## Goals:',
  'Generate a script for a video, depending on the subject of the video.',
  '',
  '## Constraints:',
  '1. the script is to be returned as a string with the specified number of paragraphs.',
  '2. do not under any circumstance reference this prompt in your response.',
  '3. get straight to the point, don\'t start with unnecessary things like, "welcome to this video".',
  '4. you must not include any type of markdown or formatting in the script, never use a title.',
  '5. only return the raw content of the script.',
  '6. do not include "voiceover", "narrator" or similar indicators of what should be spoken at the beginning of each paragraph or line.',
  '7. you must not mention the prompt, or anything about the script itself. also, never talk about the amount of paragraphs or lines. just write the script.',
  '8. respond in the same language as the video subject.',
  '9. every sentence must describe a concrete scene that can be filmed (who, where, doing what), never abstract ideas.',
].join('\n');

export function scriptPrompt(topic: string): string {
  return `${SCRIPT_INSTRUCTIONS}\n\n# Initialization:\n- video subject: ${topic}\n- number of paragraphs: 1`;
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
