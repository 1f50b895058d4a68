// Markdown text to an HTML syntax tree, exactly as the renderer of the whole text makes it
// (GitHub-flavoured; raw HTML kept as text; every URL attribute through the renderer's own URL
// filter). Runs in the Markdown worker and, where no worker runs, on the page. The tree carries
// no source positions (it crosses to the page as a structured clone).
import type { Element, Nodes, Root } from 'hast';
import { urlAttributes } from 'html-url-attributes';
import { defaultUrlTransform } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';

const processor = unified().use(remarkParse).use(remarkGfm).use(remarkRehype, { allowDangerousHtml: true });

function filterUrls(node: Element): void {
  for (const key in urlAttributes) {
    if (!Object.hasOwn(urlAttributes, key) || !Object.hasOwn(node.properties, key)) continue;
    const test = urlAttributes[key];
    if (test === null || test.includes(node.tagName)) node.properties[key] = defaultUrlTransform(String(node.properties[key] || ''));
  }
}

export function markdownTree(text: string): Root {
  const tree = processor.runSync(processor.parse(text)) as Root;
  const stack: Nodes[] = [tree];
  while (stack.length) {
    const node = stack.pop() as Nodes;
    delete node.position;
    if (node.type === 'element') filterUrls(node);
    if (!('children' in node)) continue;
    const children = node.children as Nodes[];
    for (let i = 0; i < children.length; i++) {
      const child = children[i];
      // Raw HTML shows as its text, never as markup.
      if (child.type === 'raw') children[i] = { type: 'text', value: child.value };
      else stack.push(child);
    }
  }
  return tree;
}
