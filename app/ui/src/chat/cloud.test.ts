// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import {
  appendStateSnapshot, cloudHistory, COMPACTION_REMINDER, compactText, fallbackSummary, LANGUAGE_RULE, snapshotBlock, snapshotTime, summaryTranscript,
  type TextFiles,
} from './cloud';
import type { ChatMessage } from '../state/types';

const msgs = (n: number): ChatMessage[] =>
  Array.from({ length: n }, (_, i) => ({ id: `m${i}`, role: i % 2 ? 'assistant' : 'user', content: `message ${i}`, timestamp: i }));

describe('cloud history', () => {
  it('12 earlier messages: the summary of the first 2, then the last 10', async () => {
    const summarise = vi.fn(async () => 'SUMMARY');
    const h = await cloudHistory(msgs(12), { memory: '', workflow: false, workDir: null, summarise });
    expect(summarise).toHaveBeenCalledWith(msgs(12).slice(0, 2));
    expect(h[0]).toEqual({ role: 'system', content: LANGUAGE_RULE });
    expect(h[1]).toEqual({ role: 'system', content: `${COMPACTION_REMINDER}\n[Conversation summary] SUMMARY` });
    expect(h.slice(2).map((m) => m.content)).toEqual(msgs(12).slice(2).map((m) => m.content));
  });

  it('10 messages go whole; with a workflow only 4 are kept; memory comes first; empty texts are left out', async () => {
    const summarise = vi.fn(async () => 'S');
    const all = await cloudHistory([...msgs(10), { id: 'e', role: 'assistant', content: '', timestamp: 0 }], { memory: 'likes tea', workflow: false, workDir: null, summarise });
    expect(summarise).not.toHaveBeenCalled();
    expect(all[1]).toEqual({ role: 'system', content: '[Long-term memory]\nlikes tea' });
    expect(all.length).toBe(12);
    const wf = await cloudHistory(msgs(6), { memory: '', workflow: true, workDir: null, summarise });
    expect(summarise).toHaveBeenCalledWith(msgs(6).slice(0, 2));
    expect(wf.slice(2).map((m) => m.content)).toEqual(['message 2', 'message 3', 'message 4', 'message 5']);
  });

  it('compacts long assistant texts only', async () => {
    const long = `<div>${'x'.repeat(2500)}</div>`;
    const h = await cloudHistory(
      [{ id: 'u', role: 'user', content: long, timestamp: 0 }, { id: 'a', role: 'assistant', content: long, timestamp: 1 }],
      { memory: '', workflow: false, workDir: null },
    );
    expect(h[1].content).toBe(long);
    expect(h[2].content).toBe(`${'x'.repeat(1900)}\n\n[...content truncated; original ${long.length} chars, compressed to 1950 chars...]`);
  });
});

describe('compaction of long texts', () => {
  it.each<[string, string, string]>([
    ['200 characters stay', 'a'.repeat(200), 'a'.repeat(200)],
    ['JSON without spaces', `{ "k": "${'v'.repeat(210)}",  "n": [1, 2] }`, `{"k":"${'v'.repeat(210)}","n":[1,2]}`],
    ['blank runs cut', `${'a'.repeat(200)}\n\n\n\n\n\nb    \t  c`, `${'a'.repeat(200)}\n\n\nb  c`],
    ['markup stripped', `<p>${'w'.repeat(201)}</p><br/>`, 'w'.repeat(201)],
  ])('%s', (_n, input, expected) => {
    expect(compactText(input)).toBe(expected);
  });
});

describe('summary texts', () => {
  it('the transcript replaces code, folds blank runs and cuts at 300', () => {
    expect(summaryTranscript([
      { role: 'user', content: ' see ```js\nx()\n``` here\n\n\n\nnext ' },
      { role: 'assistant', content: 'y'.repeat(400) },
      { role: 'system', content: 'sys' },
    ])).toBe(`User: see [code block] here\nnext\n\nAssistant: ${'y'.repeat(300)}\n\nSystem: sys`);
  });

  it('the fallback lists each message cut to 100, marks runs replaced, all cut to 600', () => {
    expect(fallbackSummary([{ role: 'user', content: '## Title **bold**\n\nok' }, { role: 'assistant', content: 'answer' }])).toBe(
      '[Summary of earlier conversation]\nUser:   Title  bold ok\nAI: answer',
    );
    const many = Array.from({ length: 20 }, () => ({ role: 'user', content: 'z'.repeat(100) }));
    expect(fallbackSummary(many).length).toBe(600);
  });
});

describe('STATE.md snapshot', () => {
  const files = (initial: string | null, readFails = false) => {
    const written: string[] = [];
    const f: TextFiles = {
      exists: async () => initial !== null,
      read: async () => {
        if (readFails) throw new Error('permission denied');
        return initial ?? '';
      },
      write: async (_p, data) => {
        written.push(data);
      },
    };
    return { f, written };
  };

  it('appends the block to the existing file, or starts a missing one', async () => {
    const block = snapshotBlock('the summary', '12/14/2026, 20:45:07');
    expect(block).toBe(
      '\n<!-- compaction-snapshot @ 12/14/2026, 20:45:07 -->\n## Conversation compaction snapshot (12/14/2026, 20:45:07)\n> The context of this conversation has been compacted. The following is the key information preserved before compaction. Continue subsequent conversation based on this — do not make the user repeat themselves.\n\nthe summary\n<!-- /compaction-snapshot -->\n',
    );
    const a = files('# State\n');
    await appendStateSnapshot('/w', 'the summary', a.f, '12/14/2026, 20:45:07');
    expect(a.written).toEqual([`# State\n${block}`]);
    const b = files(null);
    await appendStateSnapshot('/w', 'the summary', b.f, '12/14/2026, 20:45:07');
    expect(b.written).toEqual([block]);
  });

  it('leaves an unreadable file untouched', async () => {
    const c = files('precious', true);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await appendStateSnapshot('/w', 's', c.f);
    expect(c.written).toEqual([]);
    expect(warn.mock.calls[0][0]).toBe('[compaction] Failed to persist STATE.md (does not affect the conversation):');
    warn.mockRestore();
  });

  it('writes the time in the US form with a 24-hour clock', () => {
    expect(snapshotTime(new Date(2026, 11, 14, 20, 45, 7))).toBe('12/14/2026, 20:45:07');
  });
});
