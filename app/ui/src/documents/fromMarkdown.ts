// A Markdown report as document blocks, read by the same Markdown parser the timeline renders
// with (GitHub-flavoured): headings, paragraphs with bold highlights, lists, tables, quotes and
// rules; code becomes plain paragraphs.
import type { Root, RootContent, PhrasingContent, List, Table } from 'mdast';
import { fromMarkdown } from 'mdast-util-from-markdown';
import { gfmFromMarkdown } from 'mdast-util-gfm';
import { gfm } from 'micromark-extension-gfm';
import type { Block, Highlight } from './model';

function inlineText(nodes: PhrasingContent[] | undefined): string {
  return (nodes ?? [])
    .map((n) => {
      if (n.type === 'text' || n.type === 'inlineCode' || n.type === 'html') return n.value;
      if (n.type === 'break') return '\n';
      if ('children' in n) return inlineText(n.children as PhrasingContent[]);
      return '';
    })
    .join('');
}

function boldParts(nodes: PhrasingContent[] | undefined): Highlight[] {
  const out: Highlight[] = [];
  for (const n of nodes ?? []) {
    if (n.type === 'strong') out.push({ text: inlineText(n.children), bold: true });
    else if ('children' in n) out.push(...boldParts(n.children as PhrasingContent[]));
  }
  return out.filter((h) => h.text);
}

const listItems = (l: List) => l.children.map((item) => item.children.map((c) => ('children' in c ? inlineText(c.children as PhrasingContent[]) : '')).join(' ').trim());

function tableBlock(t: Table): Block {
  const [head, ...rest] = t.children.map((r) => r.children.map((c) => inlineText(c.children)));
  return { type: 'table', headers: head ?? [], rows: rest };
}

function blocksOf(nodes: RootContent[], out: Block[]): Block[] {
  for (const n of nodes) {
    switch (n.type) {
      case 'heading':
        out.push({ type: 'heading', level: Math.min(3, Math.max(1, n.depth - 1 || 1)) as 1 | 2 | 3, text: inlineText(n.children) });
        break;
      case 'paragraph': {
        const text = inlineText(n.children);
        if (text.trim()) out.push({ type: 'paragraph', text, highlights: boldParts(n.children) });
        break;
      }
      case 'list':
        out.push({ type: 'list', ordered: !!n.ordered, items: listItems(n) });
        break;
      case 'table':
        out.push(tableBlock(n));
        break;
      case 'blockquote':
        out.push({ type: 'quote', text: n.children.map((c) => ('children' in c ? inlineText(c.children as PhrasingContent[]) : '')).join(' ').trim() });
        break;
      case 'thematicBreak':
        out.push({ type: 'divider' });
        break;
      case 'code':
        for (const line of n.value.split('\n')) if (line.trim()) out.push({ type: 'paragraph', text: line });
        break;
      default:
        if ('children' in n) blocksOf(n.children as RootContent[], out);
    }
  }
  return out;
}

// The report's blocks; its first "# " heading is the document's title and not repeated.
export function markdownBlocks(markdown: string): { title: string | null; blocks: Block[] } {
  const tree: Root = fromMarkdown(markdown, { extensions: [gfm()], mdastExtensions: [gfmFromMarkdown()] });
  const first = tree.children[0];
  let title: string | null = null;
  let nodes = tree.children;
  if (first && first.type === 'heading' && first.depth === 1) {
    title = inlineText(first.children);
    nodes = tree.children.slice(1);
  }
  return { title, blocks: blocksOf(nodes, []) };
}
