// Workbook cells as the spreadsheet preview shows them.
export interface SheetTable {
  name: string;
  rows: string[][];
}

const pad = (n: number) => String(n).padStart(2, '0');

// Dates are written "YYYY-MM-DD HH:MM" (the workbook's wall-clock time, kept in UTC by the reader).
export function formatDate(d: Date): string {
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}`;
}

export function cellText(value: unknown): string {
  if (value === null || value === undefined) return '';
  if (value instanceof Date) return isNaN(value.getTime()) ? '' : formatDate(value);
  if (typeof value === 'object') {
    const v = value as Record<string, unknown>;
    if (Array.isArray(v.richText)) return (v.richText as { text?: string }[]).map((r) => r.text ?? '').join('');
    if ('result' in v) return cellText(v.result);
    if ('formula' in v || 'sharedFormula' in v) return '';
    if (typeof v.text === 'string') return v.text;
    if (typeof v.error === 'string') return v.error;
    return '';
  }
  return String(value);
}

// Rows of text; blank rows skipped, every row as wide as the widest.
export function tableOf(name: string, raw: unknown[][]): SheetTable | null {
  const rows = raw.map((r) => r.map(cellText)).filter((r) => r.some((c) => c.trim() !== ''));
  if (!rows.length) return null;
  const width = Math.max(...rows.map((r) => r.length));
  return { name, rows: rows.map((r) => Array.from({ length: width }, (_, i) => r[i] ?? '')) };
}
