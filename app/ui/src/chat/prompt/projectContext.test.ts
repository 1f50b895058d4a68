// The work directory's project description: which file, the cut, failures and the reload.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type WorkspaceStore } from '../../state/store';
import { createWorkspaceStore } from '../../composition';
import { loadProjectContext, projectFileCandidates, readProjectDescription, watchProjectContext, type ProjectFiles } from './projectContext';

const NOTE = '\n...(project description truncated; see the original file for the full content)';

function folder(files: Record<string, string | Error>): ProjectFiles & { reads: string[] } {
  const reads: string[] = [];
  return {
    reads,
    listFiles: async (dir) => Object.keys(files).filter((p) => p.startsWith(`${dir}/`)).map((p) => p.slice(dir.length + 1)),
    readText: async (path) => {
      reads.push(path);
      const v = files[path];
      if (v === undefined) throw new Error('not found');
      if (v instanceof Error) throw v;
      return v;
    },
  };
}

describe('project description', () => {
  it.each<[string, Record<string, string | Error>, string | null]>([
    ['AGENTS.md of 5 characters beside a README.md loads README', { '/w/AGENTS.md': '12345', '/w/README.md': 'readme text here' }, 'readme text here'],
    ['the order of preference', { '/w/README.md': 'readme text here', '/w/CLAUDE.md': 'claude notes here', '/w/项目说明.md': '项目说明，这里有足够的字数了' }, '项目说明，这里有足够的字数了'],
    ['names match ignoring ASCII case', { '/w/Readme.md': '  readme in mixed case  ' }, 'readme in mixed case'],
    ['exactly 10 characters after trimming does not qualify', { '/w/AGENTS.md': '  0123456789  ' }, null],
    ['a 3,000-character cut with its note', { '/w/Orvanta.md': 'x'.repeat(3500) }, 'x'.repeat(3000) + NOTE],
    ['a cut never splits a surrogate pair', { '/w/Orvanta.md': 'x'.repeat(2999) + '😀'.repeat(10) }, 'x'.repeat(2999) + NOTE],
    ['no notes file', { '/w/notes.txt': 'something long enough here' }, null],
  ])('%s', async (_n, files, expected) => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    expect(await readProjectDescription('/w', folder(files))).toBe(expected);
    if (expected) expect(info.mock.calls[0][0]).toMatch(/^\[projectContext\] Loaded \S+ \(\d+ chars\)$/);
    info.mockRestore();
  });

  it('prefers the exact name when two entries differ only in case', () => {
    expect(projectFileCandidates(['readme.md', 'README.md', 'agents.MD'])).toEqual([
      { file: 'AGENTS.md', entry: 'agents.MD' },
      { file: 'README.md', entry: 'README.md' },
    ]);
  });
});

describe('projectContext in the store', () => {
  let store: WorkspaceStore;
  beforeEach(() => {
    localStorage.clear();
    store = createWorkspaceStore();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('an unreadable file logs and clears; no work directory clears; outside the shell nothing happens', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    store.getState().patch({ workDir: '/w', projectContext: 'old' });
    await loadProjectContext(store, folder({ '/w/AGENTS.md': new Error('permission denied') }));
    expect(store.getState().projectContext).toBeNull();
    expect(warn.mock.calls[0][0]).toBe('[projectContext] Read failed (non-blocking):');

    store.getState().patch({ workDir: null, projectContext: 'old' });
    await loadProjectContext(store, folder({}));
    expect(store.getState().projectContext).toBeNull();

    store.getState().patch({ workDir: '/w', projectContext: 'kept' });
    await loadProjectContext(store, null);
    expect(store.getState().projectContext).toBe('kept');
  });

  it('reloads 100 ms after the work directory changes, once for a quick series of changes', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const files = folder({ '/a/README.md': 'project a description', '/b/README.md': 'project b description' });
    const stop = watchProjectContext(store, files);
    store.getState().setWorkDir('/a');
    store.getState().setWorkDir('/b');
    await vi.advanceTimersByTimeAsync(99);
    expect(files.reads).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.runAllTimersAsync();
    expect(files.reads).toEqual(['/b/README.md']);
    expect(store.getState().projectContext).toBe('project b description');
    stop();
    store.getState().setWorkDir('/a');
    await vi.advanceTimersByTimeAsync(200);
    expect(files.reads).toEqual(['/b/README.md']);
  });
});
