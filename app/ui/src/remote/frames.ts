// Live frames of the automation browser for the phone: at most one every 800 ms, at most 480
// pixels wide, JPEG quality 0.5, never two compressions at once.

export const FRAME_INTERVAL_MS = 800;
export const FRAME_MAX_WIDTH = 480;
export const FRAME_QUALITY = 0.5;

// The size a frame is sent at, or null for an empty image.
export function frameSize(width: number, height: number): { width: number; height: number } | null {
  if (!(width > 0) || !(height > 0)) return null;
  const scale = Math.min(1, FRAME_MAX_WIDTH / width);
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export interface FrameDeps {
  // Subscribes to the browser's frames (PNG data URLs); answers the unsubscribe.
  subscribe(onFrame: (dataUrl: string) => void): () => void;
  // The frame re-encoded: the Base64 JPEG, or null when it is skipped.
  compress(dataUrl: string): Promise<string | null>;
  report(taskId: string, base64Jpeg: string): Promise<void>;
  now(): number;
}

export function startLiveFrameRelay(taskId: string, deps: FrameDeps): () => void {
  let stopped = false;
  let busy = false;
  let lastSent = -Infinity;
  let unsubscribe: () => void = () => {};
  const onFrame = (dataUrl: string) => {
    if (stopped || busy || deps.now() - lastSent < FRAME_INTERVAL_MS) return;
    busy = true;
    deps
      .compress(dataUrl)
      .catch((e) => {
        console.warn('[live-frames] compress failed', e);
        return null;
      })
      .then(async (jpeg) => {
        if (!jpeg || stopped) return;
        lastSent = deps.now();
        await deps.report(taskId, jpeg);
      })
      .catch((e) => console.warn('[live-frames] relay failed', e))
      .finally(() => {
        busy = false;
      });
  };
  try {
    unsubscribe = deps.subscribe(onFrame);
  } catch (e) {
    console.warn('[live-frames] subscribe failed (live view disabled)', e);
  }
  console.info(`[live-frames] relay started for task ${taskId}`);
  return () => {
    if (stopped) return;
    stopped = true;
    try {
      unsubscribe();
    } catch {
      // gone already
    }
    console.info(`[live-frames] relay stopped for task ${taskId}`);
  };
}

// The page's canvas encoder: decode, scale, JPEG at quality 0.5, the part after the comma.
export async function compressFrame(dataUrl: string): Promise<string | null> {
  const img = new Image();
  img.decoding = 'async';
  img.src = dataUrl;
  await img.decode();
  const size = frameSize(img.naturalWidth, img.naturalHeight);
  if (!size) return null;
  const canvas = document.createElement('canvas');
  canvas.width = size.width;
  canvas.height = size.height;
  const g = canvas.getContext('2d');
  if (!g) throw new Error('no 2d canvas');
  g.drawImage(img, 0, 0, size.width, size.height);
  const out = canvas.toDataURL('image/jpeg', FRAME_QUALITY);
  const comma = out.indexOf(',');
  return comma >= 0 ? out.slice(comma + 1) : null;
}
