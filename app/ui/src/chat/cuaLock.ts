// The computer-use lock: one chain shared by all tasks, so that one task at a time drives the
// desktop. A holder keeps it until it releases it or 30 s pass.
export const CUA_LOCK_HOLD_MS = 30_000;

const READ_ONLY = new Set([
  'list_apps', 'list_windows', 'get_window_state', 'get_accessibility_tree', 'get_screen_size', 'screenshot',
  'check_permissions', 'health_report', 'get_config', 'check_for_update',
]);

// A desktop-control action: a "cua-driver_" permission or tool that does more than look.
export function isDesktopControl(name: string | null | undefined): boolean {
  if (!name || !name.startsWith('cua-driver_')) return false;
  return !READ_ONLY.has(name.slice('cua-driver_'.length));
}

let chain: Promise<void> = Promise.resolve();
const releases = new Map<string, () => void>();

// Waits for the lock, then holds it for the task; resolves once held.
export function takeCuaLock(taskId: string): Promise<void> {
  const previous = chain;
  let release!: () => void;
  const released = new Promise<void>((resolve) => {
    release = resolve;
  });
  chain = previous.then(() => released);
  return previous.then(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const done = () => {
      if (timer) clearTimeout(timer);
      timer = null;
      if (releases.get(taskId) === done) releases.delete(taskId);
      release();
    };
    releases.set(taskId, done);
    timer = setTimeout(done, CUA_LOCK_HOLD_MS);
  });
}

// Releases the task's hold (nothing when it holds none).
export function releaseCuaLock(taskId: string): void {
  releases.get(taskId)?.();
}
