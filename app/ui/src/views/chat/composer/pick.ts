// Choosing a file for the composer. In the desktop shell the dialog plugin's native open dialog
// picks a path (which the pick makes readable) and the file-system plugin reads its bytes; in a
// plain browser the page's own file input does both.
import { invoke, isShell } from '../../../platform/bridge';
import { openDialog, type DialogFilter } from '../../../platform/dialog';

export interface PickedFile {
  name: string;
  // The browser's own type for the file ('' in the shell, where only the name is known).
  type: string;
  bytes(): Promise<Uint8Array>;
}

export interface PickRequest {
  // The native dialog's filter.
  filter: DialogFilter;
  // The browser input's accept list.
  accept: string;
}

export const IMAGE_PICK: PickRequest = {
  filter: { name: 'Images', extensions: ['jpg', 'jpeg', 'png', 'webp', 'gif'] },
  accept: 'image/jpeg,image/png,image/webp,image/gif',
};

export const baseName = (path: string) => path.split(/[\\/]/).pop() || path;

// The bytes the file-system plugin answers (a list of byte values) as one array.
export function bytesFromReply(reply: unknown): Uint8Array {
  if (reply instanceof Uint8Array) return reply;
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (Array.isArray(reply)) return Uint8Array.from(reply as number[]);
  throw new Error('Failed to read file');
}

export async function readPickedPath(path: string): Promise<Uint8Array> {
  return bytesFromReply(await invoke<unknown>('plugin:fs|read_file', { path }));
}

function browserPick(accept: string): Promise<PickedFile | null> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = accept;
    input.style.display = 'none';
    const done = (f: File | null) => {
      input.remove();
      resolve(f ? { name: f.name, type: f.type, bytes: async () => new Uint8Array(await f.arrayBuffer()) } : null);
    };
    input.onchange = () => done(input.files?.[0] ?? null);
    input.oncancel = () => done(null);
    document.body.appendChild(input);
    input.click();
  });
}

// One file, or null when the user cancels.
export async function pickFile(request: PickRequest): Promise<PickedFile | null> {
  if (!isShell()) return browserPick(request.accept);
  const path = await openDialog({ filters: [request.filter] });
  if (!path) return null;
  return { name: baseName(path), type: '', bytes: () => readPickedPath(path) };
}
