// A workbook as tables of text, one tab per non-empty sheet.
import { useState } from 'react';
import { tableOf, type SheetTable } from '../sheet';
import { fetchBytes, Loading, useLoaded, ViewerFailure, type ViewerProps } from './common';

async function loadSheets(fileUrl: string): Promise<SheetTable[]> {
  const [{ default: ExcelJS }, bytes] = await Promise.all([import('exceljs'), fetchBytes(fileUrl)]);
  const wb = new ExcelJS.Workbook();
  await wb.xlsx.load(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer);
  if (wb.worksheets.length === 0) throw new Error('Workbook has no sheets');
  const tables: SheetTable[] = [];
  for (const ws of wb.worksheets) {
    const raw: unknown[][] = [];
    ws.eachRow({ includeEmpty: false }, (row) => {
      const cells: unknown[] = [];
      row.eachCell({ includeEmpty: true }, (cell, col) => {
        cells[col - 1] = cell.value;
      });
      raw.push(Array.from(cells));
    });
    const t = tableOf(ws.name, raw);
    if (t) tables.push(t);
  }
  if (tables.length === 0) throw new Error('All sheets are empty');
  return tables;
}

export default function XlsxPreview({ fileUrl, filePath }: ViewerProps) {
  const { value: sheets, error } = useLoaded(fileUrl, loadSheets, '[XlsxPreview] 解析失败');
  const [tab, setTab] = useState(0);
  if (error) return <ViewerFailure message={error} fileUrl={fileUrl} filePath={filePath} />;
  if (!sheets) return <Loading text="Parsing spreadsheet…" />;
  const sheet = sheets[Math.min(tab, sheets.length - 1)];
  const [head, ...body] = sheet.rows;
  return (
    <div className="pv-sheet">
      {sheets.length > 1 && (
        <div className="pv-tabs" role="tablist">
          {sheets.map((s, i) => (
            <button key={i} type="button" role="tab" aria-selected={i === tab} className={i === tab ? 'on' : ''} onClick={() => setTab(i)}>
              {s.name}
            </button>
          ))}
        </div>
      )}
      <div className="pv-sheet-scroll">
        <table>
          <thead>
            <tr>
              <th>#</th>
              {head.map((c, i) => (
                <th key={i} title={c}>
                  {c}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {body.map((r, i) => (
              <tr key={i}>
                <td className="num">{i + 1}</td>
                {r.map((c, j) => (
                  <td key={j} title={c} className={/^\d/.test(c) ? 'num' : undefined}>
                    {c}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <div className="muted small">{sheet.rows.length - 1} rows</div>
    </div>
  );
}
