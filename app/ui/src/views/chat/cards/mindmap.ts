// Mind maps from an answer's "mindmap" blocks: the tree read from the block, and its Markdown
// export.

export interface MindNode {
  topic: string;
  children: MindNode[];
}

const HEADING = /^(#{1,6})\s+(.*)$/;
const LIST = /^([ \t]*)[-*+]\s+(.*)$/;

function indentOf(ws: string): number {
  let n = 0;
  for (const c of ws) n += c === '\t' ? 2 : 1;
  return n;
}

// Headings give the levels when there is any; other lines join the last heading's topic on a new
// line. Otherwise list items give the levels by their indentation. The root is "Mind Map" unless
// it has exactly one child, which then becomes the root.
export function parseMindmap(source: string): MindNode {
  const lines = source.split(/\r?\n/);
  const root: MindNode = { topic: 'Mind Map', children: [] };
  const hasHeadings = lines.some((l) => HEADING.test(l.trim()));
  // The open path: level and node, the root at level 0.
  const path: { level: number; node: MindNode }[] = [{ level: -1, node: root }];
  const place = (level: number, topic: string) => {
    while (path.length > 1 && path[path.length - 1].level >= level) path.pop();
    const node: MindNode = { topic, children: [] };
    path[path.length - 1].node.children.push(node);
    path.push({ level, node });
  };
  if (hasHeadings) {
    for (const raw of lines) {
      const line = raw.trim();
      if (!line) continue;
      const h = HEADING.exec(line);
      if (h) {
        place(h[1].length, h[2].trim());
        continue;
      }
      const last = path[path.length - 1];
      if (last.node === root) continue;
      const text = line.replace(/^(?:[-*+]|\d+[.)])\s+/, '');
      last.node.topic = last.node.topic ? `${last.node.topic}\n${text}` : text;
    }
  } else {
    for (const raw of lines) {
      const m = LIST.exec(raw);
      if (m) place(indentOf(m[1]), m[2].trim());
    }
  }
  return root.children.length === 1 ? root.children[0] : root;
}

// The "Export Markdown" text: one line per node, indented two spaces per level below the root.
export function mindmapToMarkdown(root: MindNode): string {
  const out: string[] = [];
  const walk = (n: MindNode, depth: number) => {
    out.push(`${'  '.repeat(depth)}- ${n.topic.replace(/\r?\n/g, ' ')}`);
    for (const c of n.children) walk(c, depth + 1);
  };
  walk(root, 0);
  return out.join('\n');
}

// The fenced blocks of an answer with the given language tag, in order.
export function fencedBlocks(text: string, lang: string): string[] {
  const out: string[] = [];
  const re = /^ {0,3}(`{3,}|~{3,})[ \t]*([^\s`]*)[^\n]*\n([\s\S]*?)^ {0,3}\1[ \t]*$/gm;
  for (let m = re.exec(text); m; m = re.exec(text)) if (m[2].toLowerCase() === lang) out.push(m[3].replace(/\n$/, ''));
  return out;
}
