// What every viewer shares: reading the bytes behind the page-local address, the loading line
// and the failure text with its download link.
import { useEffect, useState } from 'react';
import { heldBlob, takeHeldBytes } from '../blobs';

export interface ViewerProps {
  fileUrl: string;
  filePath: string;
}

// Bytes of the caller's own: it may give them on.
export async function fetchBytes(fileUrl: string, failText = 'Failed to fetch file'): Promise<Uint8Array> {
  const bytes = takeHeldBytes(fileUrl);
  if (bytes) return bytes;
  const blob = heldBlob(fileUrl);
  if (blob) return new Uint8Array(await blob.arrayBuffer());
  const r = await fetch(fileUrl);
  if (!r.ok) throw new Error(`${failText} (HTTP ${r.status})`);
  return new Uint8Array(await r.arrayBuffer());
}

export const fileNameOf = (path: string) => path.split(/[\\/]/).pop() ?? path;

export const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// Runs `load` for the current address; a result that arrives after the viewer closed or the
// address changed is dropped.
export function useLoaded<T>(fileUrl: string, load: (url: string) => Promise<T>, logTag: string): { value: T | null; error: string | null } {
  const [state, setState] = useState<{ value: T | null; error: string | null }>({ value: null, error: null });
  useEffect(() => {
    let live = true;
    setState({ value: null, error: null });
    load(fileUrl).then(
      (value) => live && setState({ value, error: null }),
      (e) => {
        console.error(logTag, e);
        if (live) setState({ value: null, error: errorText(e) });
      },
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [fileUrl]);
  return state;
}

export function Loading({ text }: { text: string }) {
  return (
    <div className="pv-loading">
      <span className="spinner" /> {text}
    </div>
  );
}

export function ViewerFailure({ message, fileUrl, filePath }: { message: string; fileUrl: string; filePath: string }) {
  return (
    <div className="pv-failure" role="alert">
      Preview failed to load ({message}) — please{' '}
      <a href={fileUrl} download={fileNameOf(filePath)}>
        download the file
      </a>{' '}
      to view it
    </div>
  );
}
