// Server-sent event lines from a byte stream: UTF-8 decoded, split at line feeds; the unfinished
// last line waits for more bytes. Yields the text after "data: " of each trimmed data line.
export async function* sseDataLines(body: ReadableStream<Uint8Array>): AsyncGenerator<string> {
  const reader = body.getReader();
  const decoder = new TextDecoder('utf-8');
  let pending = '';
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      pending += decoder.decode(value, { stream: true });
      let nl: number;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl).trim();
        pending = pending.slice(nl + 1);
        if (line.startsWith('data: ')) yield line.slice(6);
      }
    }
    pending += decoder.decode();
    const last = pending.trim();
    if (last.startsWith('data: ')) yield last.slice(6);
  } finally {
    reader.releaseLock();
  }
}

// The text piece of one event of the vendor's chat stream: its "content", or an OpenAI-style
// choices[0].delta.content; null for other events and for lines that are not JSON.
export function streamPiece(data: string): string | null {
  let j: { content?: unknown; choices?: { delta?: { content?: unknown } }[] } | null;
  try {
    j = JSON.parse(data) as typeof j;
  } catch {
    return null;
  }
  if (!j || typeof j !== 'object') return null;
  const piece = typeof j.content === 'string' ? j.content : Array.isArray(j.choices) ? j.choices[0]?.delta?.content : undefined;
  return typeof piece === 'string' ? piece : null;
}
