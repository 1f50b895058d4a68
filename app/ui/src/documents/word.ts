// The Word generator: a structured document written as a .docx file in the work folder, with
// cover, optional summary and contents page, themed headings, lists, tables, quotes, callouts and
// charts (drawn by ECharts; a table when no canvas is available).
import {
  AlignmentType, BorderStyle, Document, Footer, Header, HeadingLevel, ImageRun, LevelFormat, Packer, PageBreak, PageNumber, Paragraph, ShadingType, Table,
  TableCell, TableRow, TextRun, WidthType, type IRunOptions, type ParagraphChild,
} from 'docx';
import { invoke, isShell } from '../platform/bridge';
import { aestheticIssues, aestheticReport, themeOf, type Block, type Issue, type Theme, type WordDocument } from './model';

export interface WordResult {
  path: string;
  ok: boolean;
  aestheticReport: string;
  issues: Issue[];
  qualityIssues?: string[];
  error?: string;
}

// Where the file goes: the shell's file-system plugin (writes beneath declared work folders only).
export interface FileSink {
  mkdir(path: string): Promise<void>;
  write(path: string, bytes: Uint8Array): Promise<void>;
}
export const shellSink: FileSink = {
  mkdir: async (path) => {
    if (!isShell()) throw new Error('Desktop app only');
    await invoke('plugin:fs|mkdir', { path, options: { recursive: true } });
  },
  write: async (path, bytes) => {
    if (!isShell()) throw new Error('Desktop app only');
    await invoke('plugin:fs|write_file', { path, data: bytes });
  },
};

// Renders a chart to PNG bytes (960 × 540); null when no canvas is available.
export type ChartRenderer = (block: Extract<Block, { type: 'chart' }>, theme: Theme) => Promise<Uint8Array | null>;

const hex = (c: string) => c.replace('#', '');
const pt = (n: number) => n * 2; // half-points
const CN_BODY = '宋体';
const CN_HEAD = '黑体';
const bodyFont = { ascii: 'Georgia', hAnsi: 'Georgia', eastAsia: CN_BODY };
const headFont = { ascii: 'Arial', hAnsi: 'Arial', eastAsia: CN_HEAD };

function run(text: string, o: Partial<IRunOptions> = {}): TextRun {
  return new TextRun({ text, font: bodyFont, ...o });
}

function highlightRuns(text: string, highlights: { text: string; bold?: boolean; color?: string }[] | undefined, theme: Theme): ParagraphChild[] {
  const marks = (highlights ?? []).filter((h) => h.text && text.includes(h.text));
  if (!marks.length) return [run(text)];
  const out: ParagraphChild[] = [];
  let rest = text;
  while (rest) {
    let best: { at: number; h: (typeof marks)[number] } | null = null;
    for (const h of marks) {
      const at = rest.indexOf(h.text);
      if (at >= 0 && (!best || at < best.at)) best = { at, h };
    }
    if (!best) {
      out.push(run(rest));
      break;
    }
    if (best.at > 0) out.push(run(rest.slice(0, best.at)));
    out.push(run(best.h.text, { bold: best.h.bold !== false, color: hex(best.h.color ?? theme.primary) }));
    rest = rest.slice(best.at + best.h.text.length);
  }
  return out;
}

const boxBorder = (color: string) => ({ left: { style: BorderStyle.THICK, size: 24, color: hex(color), space: 8 } });

function tableOf(headers: string[], rows: string[][], theme: Theme, boldFirstColumn = false): Table {
  const line = { style: BorderStyle.SINGLE, size: 8, color: hex(theme.secondary) };
  const thin = { style: BorderStyle.SINGLE, size: 2, color: 'D1D5DB' };
  const none = { style: BorderStyle.NONE, size: 0, color: 'FFFFFF' };
  const cell = (text: string, header: boolean, shade: string | null, bold: boolean) =>
    new TableCell({
      shading: shade ? { type: ShadingType.CLEAR, color: 'auto', fill: shade } : undefined,
      children: [new Paragraph({ children: [run(text, { bold: header || bold, color: header ? 'FFFFFF' : hex(theme.text), size: header ? 21 : pt(10) })] })],
    });
  return new Table({
    width: { size: 100, type: WidthType.PERCENTAGE },
    borders: { top: line, bottom: line, insideHorizontal: thin, left: none, right: none, insideVertical: none },
    rows: [
      new TableRow({ tableHeader: true, children: headers.map((h) => cell(h, true, hex(theme.primary), true)) }),
      ...rows.map((r, i) => new TableRow({ children: r.map((c, j) => cell(c, false, i % 2 === 1 ? hex(theme.surface) : null, boldFirstColumn && j === 0)) })),
    ],
  });
}

const CALLOUT_COLOR = (t: Theme, v: string) => (v === 'success' ? t.success : v === 'warning' ? t.warning : v === 'key' ? t.accent : t.secondary);

async function blockParts(b: Block, theme: Theme, charts: ChartRenderer | null): Promise<(Paragraph | Table)[]> {
  switch (b.type) {
    case 'heading': {
      const size = b.level === 1 ? 18 : b.level === 2 ? 14 : 12;
      const out: (Paragraph | Table)[] = [
        new Paragraph({
          heading: b.level === 1 ? HeadingLevel.HEADING_1 : b.level === 2 ? HeadingLevel.HEADING_2 : HeadingLevel.HEADING_3,
          keepNext: true,
          spacing: { before: 240, after: 120 },
          children: [new TextRun({ text: b.text, bold: true, size: pt(size), font: headFont, color: hex(b.level === 1 ? theme.primary : theme.text) })],
        }),
      ];
      if (b.summary) out.push(new Paragraph({ children: [run(b.summary, { italics: true, size: pt(10), color: hex(theme.muted) })] }));
      return out;
    }
    case 'paragraph':
      return [new Paragraph({ indent: { firstLine: 480 }, children: highlightRuns(b.text, b.highlights, theme) })];
    case 'list':
      return b.items.map((item) => new Paragraph({ numbering: { reference: b.ordered ? 'qv-numbers' : 'qv-bullets', level: 0 }, children: [run(item)] }));
    case 'table': {
      const out: (Paragraph | Table)[] = [tableOf(b.headers, b.rows, theme, b.boldFirstColumn)];
      if (b.caption) out.push(new Paragraph({ alignment: AlignmentType.CENTER, children: [run(b.caption, { italics: true, size: pt(9), color: hex(theme.muted) })] }));
      return out;
    }
    case 'quote':
      return [
        new Paragraph({
          alignment: AlignmentType.CENTER,
          indent: { left: 720 },
          border: boxBorder(theme.accent),
          children: [new TextRun({ text: `“${b.text}”${b.attribution ? ` —— ${b.attribution}` : ''}`, italics: true, size: pt(12), color: hex(theme.primary), font: bodyFont })],
        }),
      ];
    case 'image':
      return [new Paragraph({ alignment: AlignmentType.CENTER, children: [run(b.caption ? `[Figure: ${b.caption}]` : `[Image: ${b.src}]`, { color: hex(theme.muted) })] })];
    case 'divider':
      return [new Paragraph({ border: { bottom: { style: BorderStyle.SINGLE, size: 4, color: 'D1D5DB', space: 4 } }, children: [] })];
    case 'callout':
      return [
        new Paragraph({
          shading: { type: ShadingType.CLEAR, color: 'auto', fill: hex(theme.surface) },
          border: boxBorder(CALLOUT_COLOR(theme, b.variant)),
          children: [...(b.title ? [run(`${b.title}：`, { bold: true })] : []), run(b.text)],
        }),
      ];
    case 'chart': {
      const out: (Paragraph | Table)[] = [];
      if (b.title) out.push(new Paragraph({ keepNext: true, children: [run(b.title, { bold: true, color: hex(theme.primary) })] }));
      let png: Uint8Array | null = null;
      try {
        png = charts ? await charts(b, theme) : null;
      } catch {
        png = null;
      }
      if (png) {
        // 468 × 263 points.
        out.push(new Paragraph({ alignment: AlignmentType.CENTER, children: [new ImageRun({ type: 'png', data: png, transformation: { width: 624, height: 351 } })] }));
      } else {
        console.warn('[word] chart drawn as a table (no canvas to render it)');
        out.push(tableOf(['Category', ...b.series.map((s) => s.name)], b.categories.map((c, i) => [c, ...b.series.map((s) => String(s.data[i] ?? ''))]), theme));
      }
      return out;
    }
  }
}

const chineseDate = (d: Date) => `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日`;

export async function buildDocx(doc: WordDocument, charts: ChartRenderer | null, now = new Date()): Promise<Uint8Array> {
  const theme = themeOf(doc.theme);
  const muted = hex(theme.muted);
  const children: (Paragraph | Table)[] = [];
  children.push(new Paragraph({ spacing: { before: 2400 }, children: [] }));
  children.push(new Paragraph({ alignment: AlignmentType.CENTER, children: [new TextRun({ text: doc.title, bold: true, size: pt(28), color: hex(theme.primary), font: headFont })] }));
  if (doc.subtitle) children.push(new Paragraph({ alignment: AlignmentType.CENTER, children: [run(doc.subtitle, { size: pt(14), color: muted })] }));
  children.push(new Paragraph({ border: { bottom: { style: BorderStyle.SINGLE, size: 12, color: hex(theme.secondary), space: 4 } }, children: [] }));
  if (doc.author) children.push(new Paragraph({ alignment: AlignmentType.CENTER, children: [run(`${doc.author}  ·  ${chineseDate(now)}`, { size: pt(11), color: muted })] }));
  children.push(new Paragraph({ children: [new PageBreak()] }));
  if (doc.abstract) {
    children.push(new Paragraph({ children: [new TextRun({ text: 'Executive Summary', bold: true, size: pt(16), color: hex(theme.primary), font: headFont })] }));
    children.push(new Paragraph({ shading: { type: ShadingType.CLEAR, color: 'auto', fill: hex(theme.surface) }, border: boxBorder(theme.accent), children: [run(doc.abstract)] }));
    children.push(new Paragraph({ children: [new PageBreak()] }));
  }
  if (doc.toc) {
    children.push(new Paragraph({ children: [new TextRun({ text: 'Table of Contents', bold: true, size: pt(16), color: hex(theme.primary), font: headFont })] }));
    children.push(new Paragraph({ children: [] }));
    children.push(new Paragraph({ children: [run('(Select all in Word with Ctrl+A, then press F9 to update this table of contents)', { size: pt(9), italics: true, color: muted })] }));
    children.push(new Paragraph({ children: [new PageBreak()] }));
  }
  for (const b of doc.blocks) children.push(...(await blockParts(b, theme, charts)));

  const level = (format: (typeof LevelFormat)[keyof typeof LevelFormat], text: string) => ({
    level: 0,
    format,
    text,
    alignment: AlignmentType.LEFT,
    style: { paragraph: { indent: { left: 720, hanging: 360 } } },
  });
  const file = new Document({
    creator: doc.author || 'Orvanta',
    title: doc.title,
    styles: {
      default: {
        document: { run: { size: pt(11), font: bodyFont, color: hex(theme.text) }, paragraph: { spacing: { line: 360, after: 120 } } },
      },
    },
    numbering: {
      config: [
        { reference: 'qv-bullets', levels: [level(LevelFormat.BULLET, '•')] },
        { reference: 'qv-numbers', levels: [level(LevelFormat.DECIMAL, '%1.')] },
      ],
    },
    sections: [
      {
        properties: { page: { margin: { top: 1440, bottom: 1440, right: 1440, left: 1584 } } },
        headers: { default: new Header({ children: [new Paragraph({ alignment: AlignmentType.RIGHT, children: [run(doc.title, { size: pt(9), color: muted })] })] }) },
        footers: {
          default: new Footer({
            children: [
              new Paragraph({
                alignment: AlignmentType.CENTER,
                children: [new TextRun({ children: ['Page ', PageNumber.CURRENT, ' of ', PageNumber.TOTAL_PAGES], size: pt(9), color: muted, font: bodyFont })],
              }),
            ],
          }),
        },
        children,
      },
    ],
  });
  return new Uint8Array(await Packer.toArrayBuffer(file));
}

const joinPath = (dir: string, name: string) => `${dir.replace(/[\\/]+$/, '')}/${name}`;

export async function generateWord(
  doc: WordDocument,
  options: { outputDir: string; baseName: string },
  io: { sink?: FileSink; charts?: ChartRenderer | null } = {},
): Promise<WordResult> {
  const path = joinPath(options.outputDir, `${options.baseName}.docx`);
  try {
    const issues = aestheticIssues(doc);
    const charts = io.charts === undefined ? renderChartPng : io.charts;
    const bytes = await buildDocx(doc, charts);
    const sink = io.sink ?? shellSink;
    await sink.mkdir(options.outputDir);
    await sink.write(path, bytes);
    const blocking = issues.filter((i) => i.level === 'error');
    const result: WordResult = { path, ok: blocking.length === 0, aestheticReport: aestheticReport(issues), issues };
    if (blocking.length) result.qualityIssues = blocking.map((i) => `[${i.rule}] ${i.message}${i.location ? `（${i.location}）` : ''}`);
    return result;
  } catch (e) {
    return { path, ok: false, aestheticReport: '', issues: [], error: e instanceof Error ? e.message : String(e) };
  }
}

// ECharts on a 960 × 540 canvas: bars at most 40 wide with rounded tops, smooth lines of width 3
// with 8-point symbols, pies as rings; the legend at the bottom for several series or a pie.
export const renderChartPng: ChartRenderer = async (b, theme) => {
  const probe = document.createElement('canvas');
  if (!probe.getContext?.('2d')) return null;
  const echarts = await import('echarts');
  const host = document.createElement('div');
  host.style.cssText = 'position:fixed;left:-10000px;top:0;width:960px;height:540px';
  document.body.appendChild(host);
  const chart = echarts.init(host, undefined, { renderer: 'canvas', width: 960, height: 540, devicePixelRatio: 1 });
  try {
    const colors = [theme.primary, theme.accent, theme.secondary, theme.success, theme.warning];
    const legend = b.series.length > 1 || b.chartType === 'pie' ? { bottom: 0 } : undefined;
    chart.setOption({
      animation: false,
      backgroundColor: '#ffffff',
      color: colors,
      legend,
      xAxis: b.chartType === 'pie' ? undefined : { type: 'category', data: b.categories },
      yAxis: b.chartType === 'pie' ? undefined : { type: 'value' },
      series:
        b.chartType === 'pie'
          ? [{ type: 'pie', radius: ['40%', '70%'], data: b.categories.map((c, i) => ({ name: c, value: b.series[0]?.data[i] ?? 0 })) }]
          : b.series.map((s) =>
              b.chartType === 'bar'
                ? { type: 'bar', name: s.name, data: s.data, barMaxWidth: 40, itemStyle: { borderRadius: [4, 4, 0, 0] } }
                : { type: 'line', name: s.name, data: s.data, smooth: true, lineStyle: { width: 3 }, symbolSize: 8 },
            ),
    });
    const url = chart.getDataURL({ type: 'png', pixelRatio: 1, backgroundColor: '#ffffff' });
    const bin = atob(url.slice(url.indexOf(',') + 1));
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  } finally {
    chart.dispose();
    host.remove();
  }
};
