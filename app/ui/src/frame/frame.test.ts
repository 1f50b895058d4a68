import { describe, expect, it, vi } from 'vitest';
import { capabilityNames, declaredWorkDirs } from '../settings/shellSync';
import { ageText, conversationEntries, groupByTime, VISIBLE_WITHOUT_SEARCH } from '../conversations/entries';
import { handleShortcut, type ShortcutTarget } from './shortcuts';
import type { ChatSession } from '../state/sessions';

describe('conversation list', () => {
  const now = new Date(2026, 5, 15, 12, 0, 0).getTime();
  const session = (id: string, updatedAt: number, over: Partial<ChatSession> = {}): ChatSession => ({
    id, title: id, messages: [{ id: 'm', role: 'user', content: 'hi' }], agentId: 'general', createdAt: 0, updatedAt,
    titleSource: 'manual', ocSessionId: null, timeline: [], ...over,
  });

  it.each([
    [now - 5_000, 'now'],
    [now - 5 * 60_000, '5m'],
    [now - 3 * 3_600_000, '3h'],
    [now - 6 * 86_400_000, '6d'],
    [new Date(2026, 0, 2).getTime(), '01-02'],
    [new Date(2025, 11, 31).getTime(), '2025-12-31'],
  ])('age of %i is %s', (at, text) => {
    expect(ageText(at, now)).toBe(text);
  });

  it('lists pinned first, then newest, and leaves out archived and empty untitled sessions', () => {
    const entries = conversationEntries([], [
      session('a', now - 1000),
      session('b', now - 500),
      session('p', now - 99_999, { pinned: true }),
      session('x', now, { archived: true }),
      session('e', now, { messages: [], title: 'New chat' }),
      session('t', now - 10, { messages: [], title: 'Named' }),
    ]);
    expect(entries.map((e) => e.id)).toEqual(['p', 't', 'b', 'a']);
  });

  it('shows six of seven without a search', () => {
    const entries = conversationEntries([], Array.from({ length: 7 }, (_, i) => session(`s${i}`, now - i)));
    expect(entries.length - VISIBLE_WITHOUT_SEARCH).toBe(1);
  });

  it('groups by local midnight', () => {
    const midnight = new Date(2026, 5, 15).getTime();
    const groups = groupByTime(
      conversationEntries([], [
        session('today', midnight + 1),
        session('yday', midnight - 1),
        session('week', midnight - 3 * 86_400_000),
        session('old', midnight - 8 * 86_400_000),
        session('pin', midnight - 9 * 86_400_000, { pinned: true }),
      ]),
      now,
    );
    expect(groups.map((g) => [g.label, g.entries.map((e) => e.id)])).toEqual([
      ['Pinned', ['pin']],
      ['Today', ['today']],
      ['Yesterday', ['yday']],
      ['This week', ['week']],
      ['Earlier', ['old']],
    ]);
  });
});

describe('shortcuts', () => {
  const target = (over: Partial<ShortcutTarget> = {}): ShortcutTarget => ({
    searchOpen: false, streaming: false, setSearchOpen: vi.fn(), stopAllReplies: vi.fn(), newTask: vi.fn(),
    toggleRightPanel: vi.fn(), toggleRail: vi.fn(), setView: vi.fn(), ...over,
  });
  const key = (k: string, mods: KeyboardEventInit = {}) => new KeyboardEvent('keydown', { key: k, cancelable: true, ...mods });

  it.each([
    ['k', 'setSearchOpen', [true]],
    ['n', 'newTask', ['general']],
    ['\\', 'toggleRightPanel', []],
    ['b', 'toggleRail', []],
    ['1', 'setView', ['workspace']],
    ['3', 'setView', ['automation']],
    ['5', 'setView', ['billing']],
    [',', 'setView', ['settings']],
  ])('Ctrl+%s calls %s', (k, fn, args) => {
    const t = target();
    const e = key(k, { ctrlKey: true });
    expect(handleShortcut(e, t)).toBe(true);
    expect(e.defaultPrevented).toBe(true);
    expect((t as unknown as Record<string, ReturnType<typeof vi.fn>>)[fn]).toHaveBeenCalledWith(...args);
  });

  it('Escape with the search open only closes it', () => {
    const t = target({ searchOpen: true, streaming: true });
    handleShortcut(key('Escape'), t);
    expect(t.setSearchOpen).toHaveBeenCalledWith(false);
    expect(t.stopAllReplies).not.toHaveBeenCalled();
  });

  it('Escape while typing does not stop a streaming reply; outside an input it does', () => {
    const input = document.createElement('textarea');
    document.body.appendChild(input);
    input.focus();
    const t = target({ streaming: true });
    expect(handleShortcut(key('Escape'), t)).toBe(false);
    input.blur();
    expect(handleShortcut(key('Escape'), t)).toBe(true);
    expect(t.stopAllReplies).toHaveBeenCalledTimes(1);
    input.remove();
  });

  it('ignores plain letters and Alt+Escape', () => {
    const t = target({ streaming: true });
    expect(handleShortcut(key('k'), t)).toBe(false);
    expect(handleShortcut(key('Escape', { altKey: true }), t)).toBe(false);
  });
});

describe('start-up', () => {
  const base = { computerUseEnabled: true, ragEnabled: true, sheetkitEnabled: true, reelkitEnabled: true, reelkitReady: false, browserControlEnabled: true };

  it.each([
    ['defaults, never-written built-in switches', base, null, ['cua-driver', 'calvane-rag', 'sheetkit', 'webhand', 'docs', 'calvane-excel', 'pdf', 'calvane-hot']],
    ['ready short-video engine, all optional built-ins, Excel switched off', { ...base, reelkitReady: true }, '{"psd":true,"video":true,"cad":true,"excel":false}', ['cua-driver', 'calvane-rag', 'sheetkit', 'reelkit-video', 'webhand', 'docs', 'pdf', 'calvane-hot', 'psd', 'video', 'calvane-cad']],
    ['everything off, invalid JSON (the defaults)', { ...base, computerUseEnabled: false, ragEnabled: false, sheetkitEnabled: false, reelkitEnabled: false, browserControlEnabled: false }, '{not json', ['docs', 'calvane-excel', 'pdf', 'calvane-hot']],
    ['an array and non-boolean values read as the defaults', { ...base, computerUseEnabled: false, ragEnabled: false, sheetkitEnabled: false, reelkitEnabled: false, browserControlEnabled: false }, '{"docs":"no","psd":1}', ['docs', 'calvane-excel', 'pdf', 'calvane-hot']],
    ['all six off', { ...base, computerUseEnabled: false, ragEnabled: false, sheetkitEnabled: false, reelkitEnabled: false, browserControlEnabled: false }, '{"excel":false,"docs":false,"pdf":false,"psd":false,"video":false,"cad":false}', ['calvane-hot']],
  ])('capability list: %s', (_n, s, raw, expected) => {
    expect(capabilityNames(s, raw)).toEqual(expected);
  });

  it('declares the current work directory and those of enabled scheduled tasks', () => {
    expect(declaredWorkDirs({ workDir: '/a', scheduledTasks: [{ workDir: '/b' }, { workDir: '/c', enabled: false }, { workDir: '/a' }, {}] })).toEqual(['/a', '/b']);
  });
});
