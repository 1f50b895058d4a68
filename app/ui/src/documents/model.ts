// The structured document the Word generator writes, its aesthetic check and its themes.
export interface Highlight {
  text: string;
  bold?: boolean;
  color?: string;
}
export type Block =
  | { type: 'heading'; level: 1 | 2 | 3; text: string; summary?: string }
  | { type: 'paragraph'; text: string; highlights?: Highlight[] }
  | { type: 'list'; items: string[]; ordered?: boolean }
  | { type: 'table'; headers: string[]; rows: string[][]; boldFirstColumn?: boolean; caption?: string }
  | { type: 'quote'; text: string; attribution?: string }
  | { type: 'image'; src: string; caption?: string }
  | { type: 'divider' }
  | { type: 'callout'; variant: 'info' | 'success' | 'warning' | 'key'; title?: string; text: string }
  | { type: 'chart'; chartType: 'bar' | 'line' | 'pie'; title?: string; categories: string[]; series: { name: string; data: number[] }[] };

export interface WordDocument {
  docType: 'word';
  title: string;
  subtitle?: string;
  author?: string;
  abstract?: string;
  toc?: boolean;
  theme?: string;
  blocks: Block[];
}

export interface Issue {
  rule: string;
  level: 'error' | 'warn';
  message: string;
  location?: string;
}

export function aestheticIssues(doc: WordDocument): Issue[] {
  const out: Issue[] = [];
  if (!doc.title?.trim()) out.push({ rule: 'Essential Elements', level: 'error', message: 'The document is missing a title' });
  if (!doc.blocks.length) out.push({ rule: 'Essential Elements', level: 'error', message: 'The document body is empty' });
  if (!doc.abstract?.trim() && doc.blocks.length > 5) {
    out.push({ rule: 'Pyramid Principle', level: 'warn', message: 'The body is long but there is no executive summary; consider adding a conclusion-first summary after the cover' });
  }
  const levels = new Set(doc.blocks.filter((b) => b.type === 'heading').map((b) => (b as { level: number }).level));
  if (levels.has(3) && !levels.has(2)) out.push({ rule: 'Heading Hierarchy', level: 'warn', message: 'H3 headings exist without H2 headings — the hierarchy may be broken' });
  if (levels.has(2) && !levels.has(1)) out.push({ rule: 'Heading Hierarchy', level: 'warn', message: 'H2 headings exist without H1 headings (chapters)' });
  let paragraph = 0;
  let table = 0;
  for (const b of doc.blocks) {
    if (b.type === 'paragraph') {
      paragraph++;
      if (b.text.length > 300) {
        out.push({
          rule: 'Line Length Control',
          level: 'warn',
          message: `Paragraph ${paragraph} is too long (${b.text.length} chars); consider splitting it into multiple paragraphs or using a list`,
          location: `Paragraph ${paragraph}`,
        });
      }
    } else if (b.type === 'table') {
      table++;
      if (!b.headers?.length) out.push({ rule: 'Table Standards', level: 'error', message: `Table ${table} has no header row` });
      else if (b.rows.length && b.rows[0].length !== b.headers.length) out.push({ rule: 'Table Standards', level: 'error', message: `Table ${table} has a different number of columns than its header` });
    }
  }
  return out;
}

export function aestheticReport(issues: Issue[]): string {
  if (!issues.length) return '✅ Aesthetic check passed — no issues';
  const line = (i: Issue) => `  - [${i.rule}]${i.location ? `(${i.location})` : ''} ${i.message}`;
  const errors = issues.filter((i) => i.level === 'error');
  const warns = issues.filter((i) => i.level === 'warn');
  const out: string[] = [];
  if (errors.length) out.push(`❌ Blocking issues (${errors.length}, must fix):`, ...errors.map(line));
  if (warns.length) out.push(`⚠️ Suggested improvements (${warns.length}):`, ...warns.map(line));
  return out.join('\n');
}

export interface Theme {
  name: string;
  primary: string;
  secondary: string;
  accent: string;
  surface: string;
  text: string;
  muted: string;
  success: string;
  warning: string;
}

const theme = (name: string, ...c: string[]): Theme => ({ name, primary: c[0], secondary: c[1], accent: c[2], surface: c[3], text: c[4], muted: c[5], success: c[6], warning: c[7] });
export const THEMES: Record<string, Theme> = {
  'business-blue': theme('Business Blue', '#1E3A5F', '#3B5A7F', '#C9A227', '#F4F6F9', '#1F2937', '#6B7280', '#2E7D5B', '#B8860B'),
  'tech-purple': theme('Tech Purple', '#3D2B5F', '#5D4A7F', '#6BBFB5', '#F5F3F8', '#1F2937', '#6B7280', '#2E7D5B', '#B8860B'),
  'steady-gray': theme('Steady Gray', '#2C3338', '#4A5258', '#A0522D', '#F7F8F9', '#1F2937', '#6B7280', '#2E7D5B', '#9A6638'),
  'vibrant-orange': theme('Vibrant Orange', '#8B3A1A', '#A8552E', '#2D6A9F', '#FBF5F0', '#1F2937', '#6B7280', '#2E7D5B', '#9A6638'),
  'forest-green': theme('Forest Green', '#1B4332', '#2D6A4F', '#B08D3C', '#F2F6F3', '#1F2937', '#6B7280', '#2D6A4F', '#9A6638'),
};
export const themeOf = (name: string | undefined) => THEMES[name ?? ''] ?? THEMES['business-blue'];
