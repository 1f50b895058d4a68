import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useToasts } from '../state/toast';
import { createWorkspaceStore } from '../composition';
import { installUpdate, offeredVersion, probeUpdate, progressPercent, releaseNoteSections, setNotesFetchForTests } from './update';

describe('offered version', () => {
  it.each([
    ['1.0.2 → v1.0.3', '1.0.3'],
    ['1.0.2 → 1.1.0', '1.1.0'],
    ['1.0.2 →  v 2.0', '2.0'],
    ['1.0.2 -> 1.0.3', null],
    ['1.0.3', null],
    ['1.0.2 → beta', null],
    ['', null],
  ])('%j → %s', (answer, version) => {
    expect(offeredVersion(answer)).toBe(version);
  });
});

describe('progress percent', () => {
  it.each([
    [{ downloaded: 50, total: 0 }, 0],
    [{ downloaded: 50, total: null }, 0],
    [{ downloaded: 0, total: 100 }, 0],
    [{ downloaded: 333, total: 1000 }, 33],
    [{ downloaded: 335, total: 1000 }, 34],
    [{ downloaded: 1000, total: 1000 }, 100],
    [{ downloaded: 5000, total: 1000 }, 100],
    [null, 0],
  ])('%j → %i', (p, percent) => {
    expect(progressPercent(p)).toBe(percent);
  });
});

describe('release notes', () => {
  it('splits at headings, with icons by label', () => {
    const notes = [
      'intro line before any heading',
      '## 新功能',
      '- Voice input',
      '* Dark theme',
      '### Bug fixes',
      '- Crash on start',
      '## 性能优化',
      '- Faster search',
      '## Improved things',
      '- Smaller download',
      '## Other',
      'plain line',
      '## Empty section',
      '',
      '##    ',
      '- orphan item',
      '## no newline at end',
    ].join('\n');
    expect(releaseNoteSections(notes)).toEqual([
      { icon: 'feature', label: '新功能', items: ['Voice input', 'Dark theme'] },
      { icon: 'fix', label: 'Bug fixes', items: ['Crash on start'] },
      { icon: 'improve', label: '性能优化', items: ['Faster search'] },
      { icon: 'improve', label: 'Improved things', items: ['Smaller download'] },
      { icon: 'check', label: 'Other', items: ['plain line'] },
    ]);
  });

  it.each([
    ['Features', 'feature'],
    ['FIX list', 'fix'],
    ['已知问题', 'fix'],
    ['改进', 'improve'],
    ['Misc', 'check'],
  ])('label %s gets the %s icon', (label, icon) => {
    expect(releaseNoteSections(`## ${label}\n- x`)[0].icon).toBe(icon);
  });

  it('notes without headings give one "What\'s new" section', () => {
    expect(releaseNoteSections('- one\n* two\n\nthree\n')).toEqual([{ icon: 'check', label: "What's new", items: ['one', 'two', 'three'] }]);
    expect(releaseNoteSections('  \n ')).toEqual([]);
    expect(releaseNoteSections('<script>alert(1)</script>')[0].items).toEqual(['<script>alert(1)</script>']);
  });
});

describe('probe and install against a scripted bridge', () => {
  const answers: Record<string, (() => unknown)[]> = {};
  const calls: string[] = [];
  beforeEach(() => {
    calls.length = 0;
    for (const k of Object.keys(answers)) delete answers[k];
    useToasts.setState({ toasts: [] });
    window.__ORV__ = {
      invoke: async (cmd: string) => {
        calls.push(cmd);
        const next = answers[cmd]?.shift();
        if (!next) throw new Error(`no answer for ${cmd}`);
        return next();
      },
      listen: () => () => {},
      Channel: class {} as never,
    };
  });
  afterEach(() => {
    delete window.__ORV__;
    setNotesFetchForTests(null);
    vi.useRealTimers();
  });

  it('an arrow answer sets the update with its notes; no arrow or null clears it', async () => {
    const store = createWorkspaceStore();
    setNotesFetchForTests(async () => new Response(JSON.stringify({ notes: '## Fix\n- a', pub_date: '2026-12-01T00:00:00Z' })));
    answers.check_for_update = [() => '1.0.2 → v1.0.3', () => '1.0.3', () => null];
    expect(await probeUpdate(store)).toBe('1.0.3');
    expect(store.getState().updateAvailable).toEqual({ version: '1.0.3', notes: '## Fix\n- a', pubDate: '2026-12-01T00:00:00Z' });
    expect(await probeUpdate(store)).toBeNull();
    expect(store.getState().updateAvailable).toBeNull();
    store.getState().patch({ updateAvailable: { version: '9', notes: '' } });
    expect(await probeUpdate(store)).toBeNull();
    expect(store.getState().updateAvailable).toBeNull();
  });

  it('failing notes leave them empty; a failing check keeps the badge', async () => {
    const store = createWorkspaceStore();
    setNotesFetchForTests(async () => {
      throw new TypeError('Failed to fetch');
    });
    answers.check_for_update = [() => '1.0.2 → 1.0.4', () => { throw new Error('检查更新失败：offline'); }];
    expect(await probeUpdate(store)).toBe('1.0.4');
    expect(store.getState().updateAvailable).toEqual({ version: '1.0.4', notes: '' });
    expect(await probeUpdate(store)).toBeNull();
    expect(store.getState().updateAvailable?.version).toBe('1.0.4');
  });

  it('retries at 2 s and 4 s, then reports the last error', async () => {
    vi.useFakeTimers();
    const store = createWorkspaceStore();
    const fail = (m: string) => () => { throw new Error(m); };
    answers.install_update = [fail('one'), fail('two'), fail('当前已是最新版本，无需更新')];
    store.getState().patch({ updateProgress: { phase: 'downloading', downloaded: 1, total: 2, version: '1.0.3' } });
    const done = installUpdate(store);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(['install_update']);
    expect(useToasts.getState().toasts.at(-1)?.text).toBe('Update failed — retrying automatically in 2s (1/2)…');
    await vi.advanceTimersByTimeAsync(1999);
    expect(calls.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.length).toBe(2);
    expect(store.getState().updateProgress).toBeNull();
    expect(useToasts.getState().toasts.at(-1)?.text).toBe('Update failed — retrying automatically in 4s (2/2)…');
    await vi.advanceTimersByTimeAsync(3999);
    expect(calls.length).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(await done).toBe(false);
    expect(calls.length).toBe(3);
    expect(useToasts.getState().toasts.at(-1)).toMatchObject({ kind: 'error', text: 'Update failed (retried 2 times): 当前已是最新版本，无需更新' });
  });

  it('success on a retry announces the restart', async () => {
    vi.useFakeTimers();
    const store = createWorkspaceStore();
    answers.install_update = [() => { throw new Error('net'); }, () => '已安装 v1.0.3，即将重启'];
    const done = installUpdate(store);
    await vi.advanceTimersByTimeAsync(2000);
    expect(await done).toBe(true);
    expect(useToasts.getState().toasts.at(-1)?.text).toBe('Update installed, restarting…');
  });

  it('outside the shell: no probe, and install asks for the desktop app', async () => {
    delete window.__ORV__;
    const store = createWorkspaceStore();
    expect(await probeUpdate(store)).toBeNull();
    expect(await installUpdate(store)).toBe(false);
    expect(useToasts.getState().toasts.at(-1)?.text).toBe('Please update inside the desktop app');
  });
});
