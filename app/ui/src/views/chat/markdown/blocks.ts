// Cuts Markdown text into top-level blocks so that a streaming answer parses each finished block
// once and re-parses only its open tail.
//
// A cut lies before a line that starts a new block for sure: after one or more blank lines (outside
// a fenced code block) a line that begins in column 0; a new top-level list item (so a long list
// streams item by item); the line after a closing fence; a heading. Lines indented after a blank
// line stay with the block above (they continue a list item). Everything before the last cut is
// finished and never changes again while the text only grows.

export interface Block {
  // Offset of the block in the whole text.
  start: number;
  text: string;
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
}

// One answer's splitter: feed it the growing text; it scans only what is new since the last call.
export class BlockSplitter {
  private text = '';
  private finished: Block[] = [];
  private state: ScanState = { cut: 0, pos: 0, fence: null, afterBlank: false, sawContent: false, listBlock: false, afterFenceClose: false };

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
    const s = new BlockSplitter();
    const { finished, tail } = s.update(text);
    return tail.text.trim() === '' ? finished.slice() : [...finished, tail];
  }

  private reset(): void {
    this.text = '';
    this.finished = [];
    this.state = { cut: 0, pos: 0, fence: null, afterBlank: false, sawContent: false, listBlock: false, afterFenceClose: false };
  }

  private cutAt(offset: number): void {
    const st = this.state;
    if (offset <= st.cut) return;
    const piece = this.text.slice(st.cut, offset);
    if (piece.trim() !== '') this.finished = [...this.finished, { start: st.cut, text: piece }];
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
        continue;
      }
      const startsColumn0 = !/^[ \t]/.test(line);
      const fence = FENCE.exec(line);
      const newBlock =
        st.sawContent &&
        ((st.afterBlank && startsColumn0) ||
          (st.afterFenceClose && startsColumn0) ||
          (startsColumn0 && ((st.listBlock && LIST_ITEM.test(line)) || HEADING.test(line))) ||
          (fence !== null && startsColumn0));
      if (newBlock || !st.sawContent) st.listBlock = startsColumn0 && LIST_ITEM.test(line);
      if (newBlock) this.cutAt(lineStart);
      st.sawContent = true;
      st.afterBlank = false;
      st.afterFenceClose = false;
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
