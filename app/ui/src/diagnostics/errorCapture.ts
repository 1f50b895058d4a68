// The ring of the page's most recent script errors (at most 50, newest last), filled by the
// page's error and unhandled-rejection events and by the error boundary.
export interface CapturedError {
  type: 'error' | 'unhandledrejection' | 'react';
  message: string;
  stack?: string;
  source?: string;
  lineno?: number;
  time: string;
}

export const MAX_CAPTURED = 50;
const ring: CapturedError[] = [];

export function captureError(e: Omit<CapturedError, 'time'>): void {
  const record: CapturedError = { ...e, time: new Date().toISOString() };
  ring.push(record);
  if (ring.length > MAX_CAPTURED) ring.splice(0, ring.length - MAX_CAPTURED);
  console.error(`[Diagnostics] ${record.type}:`, record.message);
}

export function capturedErrors(): CapturedError[] {
  return ring.map((e) => ({ ...e }));
}

export function clearCapturedErrors(): void {
  ring.length = 0;
}

const messageOf = (v: unknown): string | undefined => (v instanceof Error ? v.message : v && typeof v === 'object' && typeof (v as { message?: unknown }).message === 'string' ? (v as { message: string }).message : undefined);

let installed = false;
export function installErrorCapture(target: Window = window): void {
  if (installed) return;
  installed = true;
  target.addEventListener('error', (ev: ErrorEvent) => {
    captureError({
      type: 'error',
      message: ev.message || messageOf(ev.error) || 'Unknown error',
      ...(ev.error instanceof Error && ev.error.stack ? { stack: ev.error.stack } : {}),
      source: ev.filename,
      lineno: ev.lineno,
    });
  });
  target.addEventListener('unhandledrejection', (ev: PromiseRejectionEvent) => {
    const reason = ev.reason as unknown;
    captureError({
      type: 'unhandledrejection',
      message: messageOf(reason) ?? String(reason),
      ...(reason instanceof Error && reason.stack ? { stack: reason.stack } : {}),
    });
  });
  console.info('[Diagnostics] 全局错误捕获已安装');
}

// The error boundary's report.
export function captureRenderError(error: Error, componentStack?: string | null): void {
  captureError({ type: 'react', message: error.message, stack: componentStack || error.stack });
}
