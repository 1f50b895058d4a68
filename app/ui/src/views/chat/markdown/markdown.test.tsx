import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, test } from 'vitest';
import { BlockSplitter } from './blocks';
import { ParseMeterContext, type ParseMeter } from './context';
import { Markdown } from './Markdown';

afterEach(cleanup);

describe('block cuts', () => {
  test.each([
    ['paragraphs at blank lines', 'a\nb\n\nc\n', ['a\nb\n\n', 'c\n']],
    ['indented continuation stays with its list item', '- a\n\n  more\n- b\n', ['- a\n\n  more\n', '- b\n']],
    ['list items one by one', '1. x\n2. y\n3. z\n', ['1. x\n', '2. y\n', '3. z\n']],
    ['a list line inside a paragraph is no cut', 'text\n- not cut\n', ['text\n- not cut\n']],
    ['blank lines inside a fence are no cut', '```py\na\n\nb\n```\nafter\n', ['```py\na\n\nb\n```\n', 'after\n']],
    ['a heading starts a block', 'para\n# Head\nbody\n', ['para\n', '# Head\nbody\n']],
    ['a table stays whole', '| a | b |\n|---|---|\n| 1 | 2 |\n', ['| a | b |\n|---|---|\n| 1 | 2 |\n']],
    ['tilde fences close only with tildes', '~~~\n```\n\nx\n~~~\nz\n', ['~~~\n```\n\nx\n~~~\n', 'z\n']],
  ])('%s', (_name, text, want) => {
    expect(BlockSplitter.all(text).map((b) => b.text)).toEqual(want);
  });

  test('streaming the text in any pieces gives the same blocks as the whole text', () => {
    const text = '# T\n\nintro **bold**\n\n- a\n- b\n\n```js\nlet x = 1;\n\nx++;\n```\n| h |\n|---|\n| 1 |\n\nend';
    const whole = BlockSplitter.all(text).map((b) => b.text);
    for (const step of [1, 3, 7]) {
      const s = new BlockSplitter();
      let out = s.update('');
      for (let i = step; i < text.length + step; i += step) out = s.update(text.slice(0, i));
      expect([...out.finished, out.tail].map((b) => b.text).filter((t) => t.trim())).toEqual(whole);
    }
  });

  test('an open fence at the tail is reported with its code; a rollback starts over', () => {
    const s = new BlockSplitter();
    s.update('para\n\n```ts\nconst a');
    expect(s.openFence()).toEqual({ lang: 'ts', code: 'const a' });
    const after = s.update('para');
    expect(after.finished).toEqual([]);
    expect(s.openFence()).toBeNull();
  });
});

describe('rendering', () => {
  const FIXTURES = [
    '<img src=x onerror="window.__pwned=1">',
    '<script>window.__pwned=1</script>',
    '[click](javascript:window.__pwned=1)',
    '[data](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)',
    '![img](javascript:alert(1))',
    '<a href="javascript:alert(1)">x</a>',
    '[v](vbscript:msgbox)',
    '<iframe src="https://evil.example"></iframe>',
  ];

  test('hostile Markdown shows as text: no script, no active link, no element from raw HTML', () => {
    const { container } = render(<Markdown text={FIXTURES.join('\n\n')} />);
    expect(container.querySelector('script, iframe, img[onerror]')).toBeNull();
    for (const a of container.querySelectorAll('a')) expect(a.getAttribute('href')).toMatch(/^https?:|^mailto:/);
    expect(container.querySelectorAll('a')).toHaveLength(0);
    expect(container.textContent).toContain('<script>window.__pwned=1</script>');
    expect(container.textContent).toContain('<img src=x onerror="window.__pwned=1">');
  });

  test('links open in a new window without opener or referrer; code blocks carry language and copy; diagrams are left out', () => {
    const text = 'see [docs](https://example.com/a)\n\n```py\nprint(1)\n```\n\n```mermaid\ngraph TD; A-->B\n```\n\n```\nplain\n```\n\nuse `x` here';
    const { container } = render(<Markdown text={text} />);
    const a = container.querySelector('a')!;
    expect([a.getAttribute('href'), a.getAttribute('target'), a.getAttribute('rel')]).toEqual(['https://example.com/a', '_blank', 'noopener noreferrer']);
    const heads = [...container.querySelectorAll('.code-lang')].map((e) => e.textContent);
    expect(heads).toEqual(['py', 'text']);
    expect(container.textContent).not.toContain('graph TD');
    expect(container.querySelector('.inline-code')?.textContent).toBe('x');
    expect(container.querySelectorAll('.code-copy')[0].textContent).toBe('Copy code');
  });

  test('a streamed answer hands the parser at most 3× its length', async () => {
    // Markdown with code, lists and tables, in 20-character pieces, eight pieces a frame (the
    // benchmark streams 100 KB of it; the ratio does not depend on the length).
    const unit = [
      '## Section\n\nSome **prose** with a [link](https://example.com) and `code`, long enough to wrap a line or two.\n\n',
      '- first item with words\n- second item with more words\n- third item\n\n',
      '```ts\nfunction f(a: number): number {\n  return a * 2;\n}\n\nconsole.log(f(21));\n```\n\n',
      '| name | value |\n|---|---|\n| a | 1 |\n| b | 2 |\n| c | 3 |\n\n',
    ].join('');
    let text = '';
    while (text.length < 6_000) text += unit;
    const meter: ParseMeter = { chars: 0, parses: 0 };
    const draw = (t: string, streaming: boolean) => (
      <ParseMeterContext.Provider value={meter}>
        <Markdown text={t} streaming={streaming} />
      </ParseMeterContext.Provider>
    );
    const view = render(draw('', true));
    let clock = 0;
    const realNow = performance.now.bind(performance);
    performance.now = () => clock;
    try {
      for (let i = 0; i < text.length; i += 160) {
        clock += 16;
        view.rerender(draw(text.slice(0, i + 160), true));
      }
      clock += 100;
      view.rerender(draw(text, false));
      await act(async () => {});
    } finally {
      performance.now = realNow;
    }
    expect(meter.chars).toBeLessThanOrEqual(3 * text.length);
    expect(view.container.querySelectorAll('table').length).toBeGreaterThan(10);
  }, 30_000);
});
