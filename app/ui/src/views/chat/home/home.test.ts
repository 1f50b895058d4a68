// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { appendPrompt, BUILTIN_SUGGESTIONS, continueAge, greeting, homeSuggestions, homeTiles, subtitle } from './home';

const at = (y: number, m: number, d: number, h: number) => new Date(y, m - 1, d, h, 30);

describe('home screen', () => {
  test.each([
    [at(2026, 12, 14, 9), 'Good morning, Ada', 'New week — let’s set this week’s priorities.'],
    [at(2026, 12, 15, 10), 'Good morning, Ada', 'Let’s get the day’s priorities straight while energy is high.'],
    [at(2026, 12, 15, 12), 'Good afternoon, Ada', 'Take a midday pause and line up the afternoon.'],
    [at(2026, 12, 15, 16), 'Good afternoon, Ada', 'Push things forward this afternoon.'],
    [at(2026, 12, 15, 20), 'Good evening, Ada', 'Wrap up the day and take a moment to review.'],
    [at(2026, 12, 18, 15), 'Good afternoon, Ada', 'It’s Friday — close out the week and prep the next.'],
    [at(2026, 12, 18, 9), 'Good morning, Ada', 'Let’s get the day’s priorities straight while energy is high.'],
    [at(2026, 12, 19, 9), 'Good morning, Ada', 'Easy weekend — maybe tackle something you’ve been putting off?'],
  ])('%s', (d, hello, sub) => {
    expect(greeting(d, 'Ada')).toBe(hello);
    expect(subtitle(d, null)).toBe(sub);
  });

  test('the four suggestions of a date are fixed all day and change the next day', () => {
    const titles = (d: Date) => homeSuggestions(d, null).map((s) => s.title);
    const want = [4, 3, 1, 5].map((i) => BUILTIN_SUGGESTIONS[i].title);
    expect(titles(at(2026, 12, 17, 8))).toEqual(want);
    expect(titles(at(2026, 12, 17, 23))).toEqual(want);
    expect(titles(at(2026, 12, 18, 8))).toEqual([2, 3, 4, 8].map((i) => BUILTIN_SUGGESTIONS[i].title));
  });

  test('another employee: own suggestions cut to 14 characters, topped up; own capability tiles first', () => {
    const s = homeSuggestions(at(2026, 12, 17, 8), ['Write a product launch plan', 'Audit']);
    expect(s).toHaveLength(4);
    expect(s.map((x) => x.title).filter((t) => t === 'Write a produc…' || t === 'Audit')).toHaveLength(2);
    expect(subtitle(at(2026, 12, 17, 8), 'Fin')).toBe('Work with Fin — specialists handle the deep work.');
    const tiles = homeTiles(['Bookkeeping', 'Tax', 'Audit', 'Budgets', 'Fifth']);
    expect(tiles.slice(0, 4).map((t) => t.label)).toEqual(['Bookk…', 'Tax', 'Audit', 'Budge…']);
    expect(tiles[0]).toEqual({ label: 'Bookk…', description: 'Bookkeeping related', action: { kind: 'fill', text: 'Help me with Bookkeeping:' } });
    expect(tiles).toHaveLength(12);
  });

  test('ages and prompt filling', () => {
    const now = at(2026, 12, 17, 12).getTime();
    expect([30e3, 5 * 60e3, 3 * 3600e3, 30 * 3600e3, 3 * 86400e3].map((d) => continueAge(now - d, now))).toEqual(['just now', '5m ago', '3h ago', 'Yesterday', '3d ago']);
    expect(continueAge(at(2026, 11, 2, 9).getTime(), now)).toBe('11/2');
    expect(appendPrompt('', 'P')).toBe('P');
    expect(appendPrompt('draft  ', 'P')).toBe('draft\nP');
  });
});
