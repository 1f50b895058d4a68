// "@file:" references: each referenced file's text is attached to the message when it is sent.

const REF = /@file:([^\s，。；、！？（）()"'“”‘’]+)/g;
export const REF_LIMIT = 8000;

export function hasAtFileReference(text: string): boolean {
  return /@file:[^\s，。；、！？（）()"'“”‘’]/.test(text);
}

// The path of a reference: an absolute path as it is (a drive path, or a POSIX path here), else
// beneath the work directory; null without one.
export function referencePath(ref: string, workDir: string | null): string | null {
  if (/^[A-Za-z]:[\\/]/.test(ref) || ref.startsWith('/')) return ref;
  if (!workDir) return null;
  return `${workDir.replace(/[\\/]+$/, '')}/${ref}`;
}

export type ReadFile = (path: string, workDir: string | null) => Promise<Uint8Array | string>;

export async function expandAtReferences(text: string, workDir: string | null, read: ReadFile | null): Promise<{ attached: string; count: number }> {
  if (!read) return { attached: text, count: 0 };
  const blocks: string[] = [];
  for (const m of text.matchAll(REF)) {
    const ref = m[1];
    const path = referencePath(ref, workDir);
    if (!path) continue;
    let content: string;
    try {
      const data = await read(path, workDir);
      content = typeof data === 'string' ? data : new TextDecoder('utf-8').decode(data);
    } catch {
      continue;
    }
    if (content.length > REF_LIMIT) content = `${content.slice(0, REF_LIMIT)}\n…[truncated]`;
    blocks.push(`[Referenced file: ${ref}]\n${content}`);
  }
  if (!blocks.length) return { attached: text, count: 0 };
  return { attached: `${text}\n\n\n--- Attached file references ---\n${blocks.join('\n\n')}`, count: blocks.length };
}
