// Cuts Markdown text into top-level blocks so that a streaming answer parses each finished block
// once and re-parses only its open tail.
//
// A cut lies before a line that starts a new block for sure, so that the blocks parsed one by one
// draw what the whole text draws: after one or more blank lines (outside a fenced code block) a
// line that begins in column 0; the line after a closing fence; a heading; an opening fence. A list
// item never starts a block inside a list (its items, tight or loose, make one list). Lines
// indented after a blank line stay with the block above (they continue a list item). Everything
// before the last cut is finished and never changes again while the text only grows.
//
// Link reference definitions belong to the whole text: a block that uses a label defined anywhere
// in the text is parsed with that definition put before it (the first definition of a label wins,
// as in the whole text), so each block draws as it does inside the whole text.

export interface Block {
  // Offset of the block in the whole text.
  start: number;
  text: string;
  // The normalised labels in brackets in the block (null when it has none), found once.
  labels?: string[] | null;
  // The block as one closed fenced code block (null when it is something else), found once.
  code?: FencedCode | null;
}

export interface FencedCode {
  lang: string;
  // The code as the parser gives it to the renderer: its lines, then a line break.
  code: string;
}

const OPENING = /^(`{3,}|~{3,})([^\n]*)$/;
const CLOSING = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;
const PLAIN_LANG = /^[\w.+#-]*$/;

// A block that is exactly one closed fenced code block (an unindented opening fence, then blank
// lines at most after the closing one) needs no parser: its drawing is the code as it stands.
// Anything less plain (escapes or entities in the language, an indented fence, carriage returns,
// no code at all, text after the fence) answers null and goes to the parser.
export function fencedCode(text: string): FencedCode | null {
  if (!(text.startsWith('```') || text.startsWith('~~~')) || text.includes('\r')) return null;
  const lines = text.split('\n');
  while (lines.length && lines[lines.length - 1].trim() === '') lines.pop();
  if (lines.length < 3) return null;
  const open = OPENING.exec(lines[0]);
  const close = CLOSING.exec(lines[lines.length - 1]);
  if (!open || !close || close[1][0] !== open[1][0] || close[1].length < open[1].length) return null;
  if (open[1][0] === '`' && open[2].includes('`')) return null;
  const lang = open[2].trim().split(/\s+/)[0];
  if (!PLAIN_LANG.test(lang)) return null;
  const body = lines.slice(1, -1);
  if (body.some((l) => { const c = CLOSING.exec(l); return c !== null && c[1][0] === open[1][0] && c[1].length >= open[1].length; })) return null;
  const code = body.join('\n');
  return code === '' ? null : { lang, code: `${code}\n` };
}

// Definitions by normalised label: the definition's own line.
export type Definitions = ReadonlyMap<string, string>;

const DEFINITION = /^ {0,3}\[((?:[^\\[\]]|\\.){1,999})\]:[ \t]*(?:<[^<>\n]*>|\S+)(?:[ \t]+(?:"[^"\n]*"|'[^'\n]*'|\([^()\n]*\)))?[ \t]*$/;
const BRACKETED = /\[((?:[^\\[\]]|\\.){1,999})\]/g;

// Labels compare without case and with inner white space as one space.
export const normalLabel = (label: string) => label.trim().replace(/\s+/g, ' ').toLowerCase();

function labelsOf(text: string): string[] | null {
  if (!text.includes(']')) return null;
  const labels = new Set<string>();
  for (const m of text.matchAll(BRACKETED)) labels.add(normalLabel(m[1]));
  return labels.size ? [...labels] : null;
}

// The text the parser gets for a block: the definitions it refers to, then the block.
export function blockSource(block: Block, definitions: Definitions): string {
  if (definitions.size === 0) return block.text;
  if (block.labels === undefined) block.labels = labelsOf(block.text);
  if (!block.labels) return block.text;
  const used: string[] = [];
  for (const label of block.labels) {
    const line = definitions.get(label);
    if (line !== undefined && !used.includes(line)) used.push(line);
  }
  return used.length ? `${used.join('\n')}\n\n${block.text}` : block.text;
}

export interface OpenFence {
  // The fence's info string (language) and the code seen so far (without the opening line).
  lang: string;
  code: string;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const LIST_ITEM = /^(?:[-*+]|\d{1,9}[.)])[ \t]/;
const HEADING = /^#{1,6}(?:[ \t]|$)/;
const BLANK = /^[ \t]*$/;

interface ScanState {
  // Offset after the last cut; everything before it is finished.
  cut: number;
  // Offset of the next line to look at.
  pos: number;
  fence: { marker: string; start: number } | null;
  // The previous line was blank (outside a fence).
  afterBlank: boolean;
  // The current block has a non-blank line; listBlock: its first line is a list item.
  sawContent: boolean;
  listBlock: boolean;
  // The previous non-blank line closed a fence (a cut goes right after it).
  afterFenceClose: boolean;
  // The previous line was a definition or a heading (a definition may follow either).
  afterDefinition: boolean;
}

const freshState = (): ScanState => ({ cut: 0, pos: 0, fence: null, afterBlank: false, sawContent: false, listBlock: false, afterFenceClose: false, afterDefinition: false });

// One answer's splitter: feed it the growing text; it scans only what is new since the last call.
export class BlockSplitter {
  private text = '';
  private finished: Block[] = [];
  private state: ScanState = freshState();
  private defs = new Map<string, string>();

  // The link reference definitions seen so far (complete lines only).
  get definitions(): Definitions {
    return this.defs;
  }

  // The finished blocks and the open tail for this text. When the text does not extend the text
  // given before (a rollback or a revision), scanning starts over.
  update(text: string): { finished: Block[]; tail: Block } {
    if (!text.startsWith(this.text) || text.length < this.text.length) this.reset();
    this.text = text;
    this.scan();
    return { finished: this.finished, tail: { start: this.state.cut, text: text.slice(this.state.cut) } };
  }

  // Blocks of a complete text: every block finished, the tail included when not blank.
  static all(text: string): Block[] {
    const { finished, tail } = new BlockSplitter().update(text);
    return tail.text.trim() === '' ? finished.slice() : [...finished, tail];
  }

  // The same with the text's definitions (a last line without a line break included).
  static split(text: string): { blocks: Block[]; definitions: Definitions } {
    return new BlockSplitter().finish(text);
  }

  // The text is complete: every block finished (continuing from the text given before when it
  // extends it).
  finish(text: string): { blocks: Block[]; definitions: Definitions } {
    const { finished, tail } = this.update(text.endsWith('\n') ? text : `${text}\n`);
    const blocks = tail.text.trim() === '' ? finished.slice() : [...finished, tail];
    const last = blocks[blocks.length - 1];
    if (last && !text.endsWith('\n')) blocks[blocks.length - 1] = { start: last.start, text: last.text.slice(0, -1) };
    return { blocks, definitions: this.defs };
  }

  // The text given last.
  get current(): string {
    return this.text;
  }

  private reset(): void {
    this.text = '';
    this.finished = [];
    this.state = freshState();
    this.defs = new Map();
  }

  private cutAt(offset: number): void {
    const st = this.state;
    if (offset <= st.cut) return;
    const piece = this.text.slice(st.cut, offset);
    // Appended in place: the list only grows while the text does (a rollback makes a new one).
    if (piece.trim() !== '') this.finished.push({ start: st.cut, text: piece });
    st.cut = offset;
  }

  private scan(): void {
    const st = this.state;
    const t = this.text;
    // Only whole lines are looked at; the last, unfinished line waits for its line break.
    for (;;) {
      const nl = t.indexOf('\n', st.pos);
      if (nl < 0) break;
      const line = t.slice(st.pos, nl).replace(/\r$/, '');
      const lineStart = st.pos;
      st.pos = nl + 1;
      if (st.fence) {
        const m = FENCE.exec(line);
        if (m && m[1][0] === st.fence.marker[0] && m[1].length >= st.fence.marker.length && m[2].trim() === '') {
          st.fence = null;
          st.afterFenceClose = true;
        }
        continue;
      }
      if (BLANK.test(line)) {
        st.afterBlank = true;
        st.afterDefinition = false;
        continue;
      }
      // A definition cannot interrupt a paragraph: it starts the text or follows a blank line, a
      // heading, a closed fence or another definition.
      const definition = st.afterBlank || !st.sawContent || st.afterFenceClose || st.afterDefinition ? DEFINITION.exec(line) : null;
      if (definition && definition[1].trim() !== '' && !definition[1].startsWith('^')) {
        const label = normalLabel(definition[1]);
        if (!this.defs.has(label)) this.defs.set(label, line);
      }
      const startsColumn0 = !/^[ \t]/.test(line);
      const fence = FENCE.exec(line);
      // A list stays one block: its items, tight or loose, make one list in the whole text.
      const newBlock =
        st.sawContent &&
        startsColumn0 &&
        !(st.listBlock && LIST_ITEM.test(line)) &&
        (st.afterBlank || st.afterFenceClose || HEADING.test(line) || fence !== null);
      if (newBlock || !st.sawContent) st.listBlock = startsColumn0 && LIST_ITEM.test(line);
      if (newBlock) this.cutAt(lineStart);
      st.sawContent = true;
      st.afterBlank = false;
      st.afterFenceClose = false;
      st.afterDefinition = definition !== null || HEADING.test(line);
      if (fence) st.fence = { marker: fence[1], start: lineStart };
    }
  }

  // The fenced code block the tail is inside, if any: shown as it streams without parsing.
  openFence(): OpenFence | null {
    const f = this.state.fence;
    if (!f || f.start !== this.state.cut) return null;
    const firstNl = this.text.indexOf('\n', f.start);
    const open = FENCE.exec(this.text.slice(f.start, firstNl).replace(/\r$/, ''));
    return { lang: (open?.[2] ?? '').trim().split(/\s+/)[0] ?? '', code: this.text.slice(firstNl + 1) };
  }
}
