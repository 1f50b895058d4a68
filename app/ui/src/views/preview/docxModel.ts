// A Word document's body as paragraphs of runs, and AI edits written into it as tracked changes
// (w:del around the replaced runs, w:ins with the new text), so Word shows them as revisions.
export const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';

export interface RunView {
  text: string;
  bold: boolean;
  italic: boolean;
  change: 'ins' | 'del' | null;
}
export interface ParagraphView {
  id: number;
  runs: RunView[];
  heading: number;
  inTable: boolean;
}

const isW = (n: Node, name: string) => n.nodeType === 1 && (n as Element).namespaceURI === W && (n as Element).localName === name;

export function parseDocumentXml(xml: string): Document {
  const doc = new DOMParser().parseFromString(xml, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length) throw new Error('word/document.xml is not well-formed');
  return doc;
}

export function paragraphsOf(doc: Document): Element[] {
  return Array.from(doc.getElementsByTagNameNS(W, 'p'));
}

function runText(r: Element): string {
  let s = '';
  for (const c of Array.from(r.childNodes)) {
    if (isW(c, 't') || isW(c, 'delText')) s += c.textContent ?? '';
    else if (isW(c, 'tab')) s += '\t';
    else if (isW(c, 'br')) s += '\n';
  }
  return s;
}

const flag = (r: Element, name: string) => {
  const rPr = Array.from(r.childNodes).find((c) => isW(c, 'rPr')) as Element | undefined;
  const el = rPr && (Array.from(rPr.childNodes).find((c) => isW(c, name)) as Element | undefined);
  if (!el) return false;
  const v = el.getAttributeNS(W, 'val');
  return v !== '0' && v !== 'false';
};

// Runs of the paragraph in order, with the revision each sits in.
function runsOf(p: Element): { run: Element; change: 'ins' | 'del' | null }[] {
  const out: { run: Element; change: 'ins' | 'del' | null }[] = [];
  const walk = (parent: Element, change: 'ins' | 'del' | null) => {
    for (const c of Array.from(parent.childNodes)) {
      if (isW(c, 'r')) out.push({ run: c as Element, change });
      else if (isW(c, 'ins')) walk(c as Element, 'ins');
      else if (isW(c, 'del')) walk(c as Element, 'del');
      else if (isW(c, 'hyperlink') || isW(c, 'smartTag') || isW(c, 'sdt') || isW(c, 'sdtContent')) walk(c as Element, change);
    }
  };
  walk(p, null);
  return out;
}

function headingLevel(p: Element): number {
  const pPr = Array.from(p.childNodes).find((c) => isW(c, 'pPr')) as Element | undefined;
  const style = pPr && (Array.from(pPr.childNodes).find((c) => isW(c, 'pStyle')) as Element | undefined);
  const m = /heading\s*([1-6])|^Title$/i.exec(style?.getAttributeNS(W, 'val') ?? '');
  return m ? Number(m[1] ?? 1) : 0;
}

export function viewOf(doc: Document): ParagraphView[] {
  return paragraphsOf(doc).map((p, id) => ({
    id,
    heading: headingLevel(p),
    inTable: !!p.parentElement && isW(p.parentElement, 'tc'),
    runs: runsOf(p).map(({ run, change }) => ({ text: runText(run), bold: flag(run, 'b'), italic: flag(run, 'i'), change })),
  }));
}

// The paragraph's current text: what a reader sees with the revisions accepted.
export function paragraphText(p: Element): string {
  return runsOf(p)
    .filter((r) => r.change !== 'del')
    .map((r) => runText(r.run))
    .join('');
}

export type EditOutcome = 'applied' | 'not_found' | 'not_unique' | 'no_paragraph';

let revisionId = 9000;

function revision(doc: Document, name: 'ins' | 'del', author: string, date: string): Element {
  const el = doc.createElementNS(W, 'w:' + name);
  el.setAttributeNS(W, 'w:id', String(revisionId++));
  el.setAttributeNS(W, 'w:author', author);
  el.setAttributeNS(W, 'w:date', date);
  return el;
}

// Splits a plain-text run at character offset `at` of its text; answers the second half.
function splitRun(doc: Document, run: Element, at: number): Element {
  const second = run.cloneNode(true) as Element;
  const cut = (r: Element, keepFirst: boolean) => {
    let pos = 0;
    for (const c of Array.from(r.childNodes)) {
      if (!(isW(c, 't') || isW(c, 'tab') || isW(c, 'br'))) continue;
      const len = isW(c, 't') ? (c.textContent ?? '').length : 1;
      const start = pos;
      const end = pos + len;
      pos = end;
      if (keepFirst) {
        if (start >= at) r.removeChild(c);
        else if (end > at && isW(c, 't')) c.textContent = (c.textContent ?? '').slice(0, at - start);
      } else if (end <= at) r.removeChild(c);
      else if (start < at && isW(c, 't')) c.textContent = (c.textContent ?? '').slice(at - start);
      if (isW(c, 't')) (c as Element).setAttribute('xml:space', 'preserve');
    }
  };
  cut(second, false);
  cut(run, true);
  run.parentNode?.insertBefore(second, run.nextSibling);
  void doc;
  return second;
}

// Proposes `replacement` for the one occurrence of `search` in paragraph `paragraphId` as a
// tracked change by `author`; an empty search appends at the paragraph's end.
export function applyTrackedEdit(doc: Document, paragraphId: number, search: string, replacement: string, author: string, date = new Date().toISOString()): EditOutcome {
  const p = paragraphsOf(doc)[paragraphId];
  if (!p) return 'no_paragraph';
  const live = runsOf(p).filter((r) => r.change !== 'del');
  const text = live.map((r) => runText(r.run)).join('');
  let insertAfter: Element | null = null;
  let lastRun: Element | null = live.length ? live[live.length - 1].run : null;
  if (search) {
    const at = text.indexOf(search);
    if (at < 0) return 'not_found';
    if (text.indexOf(search, at + 1) >= 0) return 'not_unique';
    const end = at + search.length;
    // Split the runs at both ends so the range is made of whole runs.
    let pos = 0;
    const inRange: Element[] = [];
    for (const { run } of live) {
      const len = runText(run).length;
      const start = pos;
      pos += len;
      if (pos <= at || start >= end) continue;
      let target = run;
      if (start < at) target = splitRun(doc, target, at - start);
      const tStart = Math.max(start, at);
      if (pos > end) splitRun(doc, target, end - tStart);
      inRange.push(target);
    }
    const del = revision(doc, 'del', author, date);
    inRange[0].parentNode?.insertBefore(del, inRange[0]);
    for (const r of inRange) {
      // A run inside an earlier insertion stays where it is, wrapped in its own deletion.
      if (r.parentNode !== del.parentNode) {
        const own = revision(doc, 'del', author, date);
        r.parentNode?.insertBefore(own, r);
        own.appendChild(r);
      } else del.appendChild(r);
      for (const t of Array.from(r.getElementsByTagNameNS(W, 't'))) {
        const dt = doc.createElementNS(W, 'w:delText');
        dt.setAttribute('xml:space', 'preserve');
        dt.textContent = t.textContent;
        t.parentNode?.replaceChild(dt, t);
      }
    }
    if (!del.firstChild) del.remove();
    insertAfter = del.parentNode ? del : inRange[inRange.length - 1];
    lastRun = inRange[0];
  }
  if (!replacement) return 'applied';
  const ins = revision(doc, 'ins', author, date);
  const run = doc.createElementNS(W, 'w:r');
  const rPr = lastRun && (Array.from(lastRun.childNodes).find((c) => isW(c, 'rPr')) as Element | undefined);
  if (rPr) run.appendChild(rPr.cloneNode(true));
  const t = doc.createElementNS(W, 'w:t');
  t.setAttribute('xml:space', 'preserve');
  t.textContent = replacement;
  run.appendChild(t);
  ins.appendChild(run);
  if (insertAfter) insertAfter.parentNode?.insertBefore(ins, insertAfter.nextSibling);
  else p.appendChild(ins);
  return 'applied';
}

export function serialize(doc: Document): string {
  return new XMLSerializer().serializeToString(doc);
}
