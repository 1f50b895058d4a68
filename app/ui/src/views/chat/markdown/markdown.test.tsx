import { act, cleanup, render, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, test } from 'vitest';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { BlockSplitter } from './blocks';
import { createPacer } from './pacer';
import { withWorker } from './offthread';
import { ParseMeterContext, type ParseMeter } from './context';
import { Markdown, MARKDOWN_COMPONENTS } from './Markdown';

afterEach(cleanup);

describe('block cuts', () => {
  test.each([
    ['paragraphs at blank lines', 'a\nb\n\nc\n', ['a\nb\n\n', 'c\n']],
    ['indented continuation stays with its list item', '- a\n\n  more\n- b\n\nc\n', ['- a\n\n  more\n- b\n\n', 'c\n']],
    ['a list stays whole, tight or loose', '1. x\n2. y\n\n3. z\n\npara\n', ['1. x\n2. y\n\n3. z\n\n', 'para\n']],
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

  test('hostile Markdown shows as text: no script, no active link, no element from raw HTML', async () => {
    const { container } = render(<Markdown text={FIXTURES.join('\n\n')} />);
    await waitFor(() => expect(container.textContent).toContain('evil.example'));
    expect(container.querySelector('script, iframe, img[onerror]')).toBeNull();
    for (const a of container.querySelectorAll('a')) expect(a.getAttribute('href')).toMatch(/^https?:|^mailto:/);
    expect(container.querySelectorAll('a')).toHaveLength(0);
    expect(container.textContent).toContain('<script>window.__pwned=1</script>');
    expect(container.textContent).toContain('<img src=x onerror="window.__pwned=1">');
  });

  test('links open in a new window without opener or referrer; code blocks carry language and copy; diagrams are left out', async () => {
    const text = 'see [docs](https://example.com/a)\n\n```py\nprint(1)\n```\n\n```mermaid\ngraph TD; A-->B\n```\n\n```\nplain\n```\n\nuse `x` here';
    const { container } = render(<Markdown text={text} />);
    await waitFor(() => expect(container.querySelector('.inline-code')).not.toBeNull());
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
    await waitFor(() => expect(view.container.querySelectorAll('table').length).toBe(text.split('| name |').length - 1));
    expect(meter.chars).toBeLessThanOrEqual(3 * text.length);
  }, 30_000);
});

describe('the final DOM is the whole text rendered at once', () => {
  const whole = (text: string) => {
    const { container } = render(
      <div className="markdown">
        <ReactMarkdown remarkPlugins={[remarkGfm]} components={Object.fromEntries(Object.entries(MARKDOWN_COMPONENTS).filter(([k]) => k !== 'tbody')) as Components}>
          {text}
        </ReactMarkdown>
      </div>,
    );
    const html = container.innerHTML;
    cleanup();
    return html;
  };
  const rows = (n: number) => `| k | v |\n|---|---|\n${Array.from({ length: n }, (_, i) => `| r${i} | ${i} |`).join('\n')}\n`;

  test.each([
    ['a reference defined in a later paragraph', 'See [the guide][g] and [Docs].\n\nMore text.\n\n[g]: https://example.com/guide "Guide"\n[docs]: <https://example.com/d>\n'],
    ['the first definition of a label wins', '[x]\n\n[x]: https://one.example\n\n[x]: https://two.example\n'],
    ['a definition on the last line without a line break', '- item [ref]\n- other\n\n[ref]: https://example.com/r'],
    ['a definition-like line inside a paragraph or a fence is none', 'text\n[p]: https://no.example\n\n```\n[q]: https://no.example\n```\n\n[p] [q]\n'],
    ['reference images and collapsed references', '![logo][] and [logo][]\n\n[logo]: https://example.com/l.png\n'],
    ['a long table, lists, code and quotes', `# T\n\nintro\n\n${rows(250)}\n1. a\n2. b\n\n\`\`\`ts\nconst a = 1;\n\`\`\`\n\n> q [r]\n\n[r]: https://example.com/q\n`],
    ['fenced code drawn without the parser', 'Text.\n\n```ts\nconst a = [x][y];\n\n  indented\n```\n\n\n~~~~ py extra words\nprint(1)\n```\n~~~~~\n```\nno language\n```\n[x]: https://example.com/x\n'],
    ['fences the parser must read', '```\n```\n\n   ```ts\n   indented fence\n   ```\n\n```c\\+\\+\nint a;\n```\n\n```ts\nopen to the end\n'],
    ['a fence with text right after it, and carriage returns', '```js\nx\n```\n  indented after\n\n```js\r\ny\r\n```\r\n'],
    ['diagram and mind-map fences', '```mermaid\ngraph TD\n```\n\n```mindmap\nroot\n```\n\nafter\n'],
  ])('%s', async (_name, text) => {
    const want = whole(text);
    const { container } = render(<Markdown text={text} />);
    await waitFor(() => expect(container.innerHTML).toBe(want));
  });

  test('a long code block streams, closes and finishes as one drawing, never drawn anew', async () => {
    const code = Array.from({ length: 450 }, (_, i) => `const v${i} = ${i};`).join('\n');
    const text = `Intro.\n\n\`\`\`ts\n${code}\n\`\`\`\n\nAfter the code.\n`;
    const want = whole(text);
    const view = render(<Markdown text="" streaming />);
    let slice: Element | null = null;
    // Every 40 characters, then each one of the fence's end and the line after it.
    const ends = [...Array.from({ length: Math.floor(text.length / 40) }, (_, i) => 40 * (i + 1)), ...Array.from({ length: 25 }, (_, i) => text.length - 25 + i)];
    for (const end of ends) {
      view.rerender(<Markdown text={text.slice(0, end)} streaming />);
      slice ??= view.container.querySelector('.code-slice');
      if (slice) expect(view.container.querySelector('.code-slice')).toBe(slice);
    }
    view.rerender(<Markdown text={text} />);
    await waitFor(() => expect(view.container.innerHTML).toBe(want));
    expect(slice).not.toBeNull();
    expect(view.container.querySelector('.code-slice')).toBe(slice);
  });

  test('streamed in pieces, then finished, it ends as the whole text', async () => {
    const text = 'Intro [a] and [b].\n\n- one [a]\n- two\n\n```py\nprint(1)\n```\n\n[a]: https://example.com/a\n\n| h |\n|---|\n| [b] |\n\n[b]: https://example.com/b\n';
    const want = whole(text);
    const view = render(<Markdown text="" streaming />);
    for (let i = 7; i < text.length; i += 7) view.rerender(<Markdown text={text.slice(0, i)} streaming />);
    view.rerender(<Markdown text={text} />);
    await waitFor(() => expect(view.container.innerHTML).toBe(want));
  });
});

describe('paced work', () => {
  // Queues `n` pieces on a pacer over a fake clock, each taking `pieceMs`; answers the pieces
  // grouped by the task that ran them. Microtasks run between tasks only: a flag they set tells a
  // piece that a new task began.
  async function tasksOf(n: number, pieceMs: number): Promise<number[][]> {
    let clock = 0;
    const pacer = createPacer(10, () => clock);
    const tasks: number[][] = [];
    let newTask = true;
    for (let i = 0; i < n; i++)
      pacer.queue(() => {
        if (newTask) tasks.push([]);
        newTask = false;
        queueMicrotask(() => (newTask = true));
        tasks[tasks.length - 1].push(i);
        clock += pieceMs;
      });
    await waitFor(() => expect(tasks.flat()).toHaveLength(n));
    return tasks;
  }

  test('queued pieces run in tasks that end once the budget is spent; after a task ran over, fewer go into one', async () => {
    expect(await tasksOf(7, 4)).toEqual([[0, 1, 2], [3, 4], [5, 6]]);
  });

  test('a worker that cannot start or fails hands every request to the page, none lost', async () => {
    const noWorker = withWorker(() => {
      throw new Error('blocked by policy');
    });
    expect((await noWorker.parse('# hi')).children[0]).toMatchObject({ type: 'element', tagName: 'h1' });

    let fake: { onmessage: unknown; onerror: ((e: { message: string; preventDefault(): void }) => void) | null; postMessage(): void; terminate(): void } | null = null;
    const failing = withWorker(() => {
      fake = { onmessage: null, onerror: null, postMessage: () => {}, terminate: () => {} };
      return fake as unknown as Worker;
    });
    const a = failing.parse('*a*');
    const b = failing.parse('**b**');
    fake!.onerror!({ message: 'failed to load', preventDefault: () => {} });
    const trees = await Promise.all([a, b]);
    expect(trees.map((t) => (t.children[0] as { tagName: string }).tagName)).toEqual(['p', 'p']);
    expect(((await failing.parse('`c`')).children[0] as { tagName: string }).tagName).toBe('p');
  });
});
