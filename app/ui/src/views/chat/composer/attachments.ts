// An attached document turned into text in the interface (PDF, Word, PowerPoint, Excel,
// Photoshop, plain text) or by the vendor service (CAD drawings). Each library loads when a file
// of its kind is first attached.
import { authHeaders } from '../../../api/auth';
import { httpFetch } from '../../../api/http';
import { apiBase } from '../../../platform/vendor';
import { errorMessage } from '../../../platform/log';

export const ATTACH_LIMIT = 8000;
export const PDF_PAGE_LIMIT = 100;
export const DOC_EXTENSIONS = ['txt', 'md', 'json', 'csv', 'log', 'yaml', 'yml', 'html', 'xml', 'js', 'ts', 'py', 'java', 'go', 'rs', 'docx', 'pptx', 'xlsx', 'pdf', 'psd', 'dxf', 'dwg'];
export const TO_PDF_EXTENSIONS = ['docx', 'doc', 'xlsx', 'xls', 'pptx', 'ppt'];
export const UNSUPPORTED = 'This file type is not supported yet. Please use txt/md/json/docx/pptx/xlsx/pdf/psd';

export interface AttachedFile {
  name: string;
  content: string;
  size: number;
  type: string;
}

export const extensionOf = (name: string) => (/\.([^.\\/]+)$/.exec(name)?.[1] ?? '').toLowerCase();

// The block appended to the message for an attached file.
export function attachmentText(f: AttachedFile): string {
  return `\n\n[User-provided file: ${f.name}]\n${f.content}\n[/End of file]\n`;
}

export function attachedFile(name: string, fullText: string): AttachedFile {
  return { name, content: fullText.slice(0, ATTACH_LIMIT), size: fullText.length, type: extensionOf(name) };
}

export function sizeKb(size: number): string {
  return `${(size / 1024).toFixed(1)} KB`;
}

export function toPdfText(name: string): string {
  return `Please convert the file I just uploaded, ${name}, to PDF format, and tell me where to download it when done.`;
}

const decodeXml = (s: string) =>
  s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');

async function zip(bytes: Uint8Array) {
  const { default: JSZip } = await import('jszip');
  return JSZip.loadAsync(bytes);
}

const numbered = (re: RegExp) => (a: string, b: string) => Number(re.exec(a)?.[1] ?? 0) - Number(re.exec(b)?.[1] ?? 0);

export async function pptxText(bytes: Uint8Array, name: string): Promise<string> {
  const z = await zip(bytes);
  const re = /^ppt\/slides\/slide(\d+)\.xml$/;
  const names = Object.keys(z.files).filter((n) => re.test(n)).sort(numbered(re));
  const slides: string[] = [];
  for (const n of names) {
    const xml = await z.files[n].async('string');
    const runs = [...xml.matchAll(/<a:t(?:\s[^>]*)?>([\s\S]*?)<\/a:t>/g)].map((m) => decodeXml(m[1])).filter((t) => t.length);
    if (runs.length) slides.push(`[Slide ${slides.length + 1}]\n${runs.join('\n')}`);
  }
  return slides.length ? slides.join('\n\n') : `(${name} has no extractable text)`;
}

function cellValue(cell: string, shared: string[]): string {
  const type = /\bt="([^"]*)"/.exec(cell.slice(0, cell.indexOf('>')))?.[1];
  if (type === 'inlineStr') return decodeXml([...cell.matchAll(/<t(?:\s[^>]*)?>([\s\S]*?)<\/t>/g)].map((m) => m[1]).join(''));
  const v = /<v>([\s\S]*?)<\/v>/.exec(cell)?.[1];
  if (v === undefined) return '';
  return type === 's' ? shared[Number(v)] ?? '' : decodeXml(v);
}

export async function xlsxText(bytes: Uint8Array, name: string): Promise<string> {
  const z = await zip(bytes);
  const sharedXml = z.files['xl/sharedStrings.xml'] ? await z.files['xl/sharedStrings.xml'].async('string') : '';
  const shared = [...sharedXml.matchAll(/<si>([\s\S]*?)<\/si>/g)].map((si) =>
    decodeXml([...si[1].matchAll(/<t(?:\s[^>]*)?>([\s\S]*?)<\/t>/g)].map((m) => m[1]).join('')),
  );
  const re = /^xl\/worksheets\/sheet(\d+)\.xml$/;
  const names = Object.keys(z.files).filter((n) => re.test(n)).sort();
  const sheets: string[] = [];
  for (const n of names) {
    const xml = await z.files[n].async('string');
    const rows: string[] = [];
    for (const row of xml.matchAll(/<row\b[^>]*?(?:\/>|>([\s\S]*?)<\/row>)/g)) {
      const cells = [...(row[1] ?? '').matchAll(/<c\b[^>]*?(?:\/>|>[\s\S]*?<\/c>)/g)].map((c) => cellValue(c[0], shared));
      if (cells.some((c) => c !== '')) rows.push(cells.join('\t'));
    }
    if (rows.length) sheets.push(`[Sheet${re.exec(n)?.[1]}]\n${rows.join('\n')}`);
  }
  return sheets.length ? sheets.join('\n\n') : `(${name} has no extractable text)`;
}

export async function docxText(bytes: Uint8Array, name: string): Promise<string> {
  const mammoth = await import('mammoth');
  const r = await mammoth.extractRawText({ arrayBuffer: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer });
  return r.value.trim() ? r.value : `(${name} is empty)`;
}

export async function pdfText(bytes: Uint8Array, name: string): Promise<string> {
  try {
    const [pdfjs, worker] = await Promise.all([import('pdfjs-dist'), import('pdfjs-dist/build/pdf.worker.min.mjs?url')]);
    pdfjs.GlobalWorkerOptions.workerSrc = worker.default;
    const doc = await pdfjs.getDocument({ data: bytes.slice(), isEvalSupported: false, useSystemFonts: true }).promise;
    const pages: string[] = [];
    try {
      for (let i = 1; i <= Math.min(doc.numPages, PDF_PAGE_LIMIT); i++) {
        const page = await doc.getPage(i);
        const content = await page.getTextContent();
        const text = content.items.map((it) => ('str' in it ? it.str : '')).join('');
        if (text.trim()) pages.push(`[Page ${i}]\n${text}`);
      }
    } finally {
      void doc.destroy();
    }
    return pages.length ? pages.join('\n\n') : `(${name} is an image-based PDF or contains no extractable text; OCR is required)`;
  } catch (e) {
    return `(${name} failed to parse: ${errorMessage(e)})`;
  }
}

interface PsdLayer {
  name?: string;
  hidden?: boolean;
  children?: PsdLayer[];
}

export async function psdText(bytes: Uint8Array, name: string): Promise<string> {
  try {
    const { readPsd } = await import('ag-psd');
    const psd = readPsd(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer, {
      skipLayerImageData: true, skipCompositeImageData: true, skipThumbnail: true,
    });
    const lines: string[] = [];
    let count = 0;
    const walk = (layers: PsdLayer[] | undefined, depth: number) => {
      for (const l of layers ?? []) {
        count++;
        lines.push(`${'  '.repeat(depth)}${l.children ? '📁' : '🖼️'} ${l.name || 'Layer'}${l.hidden ? ' (hidden)' : ''}`);
        if (l.children) walk(l.children, depth + 1);
      }
    };
    walk(psd.children as PsdLayer[] | undefined, 0);
    return [
      `[PSD Design] ${name}`, `Size: ${psd.width} × ${psd.height} px`, `Layers: ${count}`, '', 'Layer structure:', ...lines, '',
      '(This is a Photoshop design file. Click the preview to see the composite image and individual layers.)',
    ].join('\n');
  } catch (e) {
    return `(${name} PSD parsing failed: ${errorMessage(e)})`;
  }
}

interface CadReply {
  meta?: { acad_release?: string; entity_count?: number; layer_count?: number };
  texts?: unknown[];
  takeoff_summary?: { line_total_length?: unknown; closed_area_total?: unknown; block_instance_count?: unknown; dimension_count?: unknown };
  block_refs?: unknown;
  dimensions?: unknown[];
  _warning?: string;
  error?: string;
}

function textOf(t: unknown): string {
  if (typeof t === 'string') return t;
  if (t && typeof t === 'object') {
    const o = t as { text?: unknown; value?: unknown; content?: unknown };
    return String(o.text ?? o.content ?? o.value ?? '');
  }
  return String(t);
}

export function cadText(name: string, r: CadReply): string {
  const sections: string[] = [];
  const head = [`[CAD Drawing] ${name}`];
  if (r.meta?.acad_release) head.push(`Version: AutoCAD ${r.meta.acad_release}`);
  if (r.meta?.entity_count !== undefined) head.push(`Entities: ${r.meta.entity_count}  Layers: ${r.meta.layer_count ?? 0}`);
  sections.push(head.join('\n'));
  const texts = (r.texts ?? []).slice(0, 20).map(textOf);
  if (texts.length) sections.push(['Drawing text:', ...texts.map((t) => `· ${t}`)].join('\n'));
  const ts = r.takeoff_summary;
  if (ts) {
    const rows: string[] = [];
    if (ts.line_total_length !== undefined) rows.push(`· Total line length: ${ts.line_total_length}`);
    if (ts.closed_area_total !== undefined) rows.push(`· Total closed area: ${ts.closed_area_total}`);
    if (ts.block_instance_count !== undefined) rows.push(`· Block references (doors/windows/equipment): ${ts.block_instance_count}`);
    if (ts.dimension_count !== undefined) rows.push(`· Dimensions: ${ts.dimension_count}`);
    if (rows.length) sections.push(['Preliminary takeoff:', ...rows].join('\n'));
  }
  const blocks: [string, unknown][] = Array.isArray(r.block_refs)
    ? (r.block_refs as { name?: string; count?: unknown }[]).map((b) => [String(b.name ?? ''), b.count])
    : r.block_refs && typeof r.block_refs === 'object'
      ? Object.entries(r.block_refs as Record<string, unknown>)
      : [];
  if (blocks.length) sections.push(['Door/window and block statistics:', ...blocks.slice(0, 15).map(([n, c]) => `· ${n}: ${c}`)].join('\n'));
  const dims = (r.dimensions ?? [])
    .map((d) => (d && typeof d === 'object' ? (d as { measurement?: unknown; value?: unknown }).measurement ?? (d as { value?: unknown }).value : d))
    .filter((v) => v !== undefined && v !== null && v !== '')
    .slice(0, 15);
  if (dims.length) sections.push(['Dimension measurements:', ...dims.map((v) => `· ${v}`)].join('\n'));
  if (r._warning) sections.push(`⚠️ ${r._warning}`);
  sections.push('(This is a structured extraction of the engineering drawing, which can be used for quantity takeoffs, door/window schedules, and interpreting drawing notes.)');
  return sections.join('\n\n');
}

export async function cadAttachment(bytes: Uint8Array, name: string): Promise<string> {
  const form = new FormData();
  form.append('file', new Blob([bytes.slice()], { type: 'application/dxf' }), name);
  let r: Response;
  try {
    r = await httpFetch(`${apiBase()}/ai/cad`, { method: 'POST', body: form, headers: authHeaders(), timeout: 120_000 });
  } catch (e) {
    return `(${name} CAD parsing failed: ${errorMessage(e)}. Please check your network connection or whether the file is standard DXF)`;
  }
  const body = await r.text().catch(() => '');
  if (!r.ok) {
    let detail = body;
    try {
      const j = JSON.parse(body) as { error?: unknown };
      if (typeof j.error === 'string') detail = j.error;
    } catch {
      // the body as it is
    }
    return `(${name} CAD parsing failed (${r.status}): ${detail.slice(0, 200)})`;
  }
  try {
    return cadText(name, JSON.parse(body) as CadReply);
  } catch (e) {
    return `(${name} CAD parsing failed: ${errorMessage(e)}. Please check your network connection or whether the file is standard DXF)`;
  }
}

// The full text of a file by its extension; throws the unsupported text for unreadable files.
export async function extractText(bytes: Uint8Array, name: string): Promise<string> {
  const ext = extensionOf(name);
  try {
    if (ext === 'docx') return await docxText(bytes, name);
    if (ext === 'pptx') return await pptxText(bytes, name);
    if (ext === 'xlsx') return await xlsxText(bytes, name);
  } catch {
    return `(${name} failed to parse — the file may be corrupted or encrypted)`;
  }
  if (ext === 'pdf') return pdfText(bytes, name);
  if (ext === 'psd') return psdText(bytes, name);
  if (ext === 'dxf' || ext === 'dwg') return cadAttachment(bytes, name);
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    throw new Error(UNSUPPORTED);
  }
}
