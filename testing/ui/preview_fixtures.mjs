// The documents the preview tests open, made at test time by real tools: python-docx and openpyxl
// (Debian), img2pdf over a JPEG 2000 page from opj_compress, 7zz, and npm's pptxgenjs and ag-psd.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import PptxGenJS from 'pptxgenjs';
import { writePsdBuffer } from 'ag-psd';

export const XSS = '<img src=x onerror="window.__pwned=1">';
// Debian's python3 with its python3-docx and python3-openpyxl.
const PY = '/usr/bin/python3';

function ppm(width, height, rgb) {
  const head = Buffer.from(`P6\n${width} ${height}\n255\n`);
  const body = Buffer.alloc(width * height * 3);
  for (let i = 0; i < width * height; i++) body.set(rgb(i % width, Math.floor(i / width)), i * 3);
  return Buffer.concat([head, body]);
}

function rgba(width, height, color) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < width * height; i++) data.set(color, i * 4);
  return { width, height, data };
}

export async function makeFixtures() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orv-preview-'));
  const at = (name) => path.join(dir, name);

  execFileSync(PY, ['-c', `
import docx, sys
d = docx.Document()
d.add_heading('Quarterly plan', 1)
d.add_paragraph('The cat sat with the cat.')
d.add_paragraph('Revenue grew strongly this year.')
d.add_paragraph(sys.argv[2])
d.save(sys.argv[1])
`, at('report.docx'), `Name ${XSS}`]);

  execFileSync(PY, ['-c', `
import openpyxl, datetime, sys
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Sales'
ws.append(['Region', 'Amount', 'Date'])
ws.append(['North', 1200, datetime.datetime(2026, 3, 4, 5, 6)])
ws.append([])
ws.append([sys.argv[3], 7, None])
other = wb.create_sheet('N<b>x')
other.append(['only', 'row'])
wb.create_sheet('Empty')
wb.save(sys.argv[1])
e = openpyxl.Workbook()
e.active.title = 'Blank'
e.save(sys.argv[2])
`, at('sheet.xlsx'), at('empty.xlsx'), XSS]);

  // Two pages: the first a JPEG 2000 picture (decoded by pdf.js's JavaScript fallback).
  writeFileSync(at('page1.ppm'), ppm(64, 48, (x, y) => [x * 4, y * 5, 128]));
  writeFileSync(at('page2.ppm'), ppm(64, 48, () => [20, 160, 60]));
  execFileSync('opj_compress', ['-i', at('page1.ppm'), '-o', at('page1.jp2')], { stdio: 'ignore' });
  execFileSync('img2pdf', ['--output', at('doc.pdf'), at('page1.jp2'), at('page2.ppm')]);

  const pptx = new PptxGenJS();
  pptx.addSlide().addText(`First slide ${XSS}`, { x: 1, y: 1, w: 8, h: 1, fontSize: 28 });
  pptx.addSlide().addText('Second slide', { x: 1, y: 1, w: 8, h: 1 });
  await pptx.writeFile({ fileName: at('slides.pptx') });

  const psd = writePsdBuffer({
    width: 40,
    height: 30,
    imageData: rgba(40, 30, [255, 255, 255, 255]),
    children: [
      { name: 'Background', imageData: rgba(40, 30, [200, 30, 30, 255]), left: 0, top: 0 },
      { name: `Group ${XSS}`, children: [{ name: 'Inner', imageData: rgba(10, 10, [30, 30, 200, 255]), left: 5, top: 5 }] },
      { name: 'Hidden', hidden: true, imageData: rgba(4, 4, [0, 0, 0, 255]), left: 0, top: 0 },
    ],
  }, { noBackground: true });
  writeFileSync(at('design.psd'), psd);

  writeFileSync(at('design.html'), [
    '<!doctype html><html lang="en"><head><title>Design</title>',
    '<script>window.parent.__pwned = 1</script>',
    '<script src="/assets/index.js"></script>',
    '</head><body><h1 id="hero">Hero title</h1>',
    '<img src="x" onerror="window.parent.__pwned=1">',
    '</body></html>',
  ].join('\n'));

  const zipDir = at('zipsrc');
  mkdirSync(path.join(zipDir, 'docs', 'deep'), { recursive: true });
  writeFileSync(path.join(zipDir, 'readme.txt'), `hello ${XSS}`);
  writeFileSync(path.join(zipDir, 'docs', 'deep', 'note.md'), '# Note');
  writeFileSync(path.join(zipDir, `${XSS}.txt`), 'named badly');
  writeFileSync(path.join(zipDir, 'tune.mp3'), Buffer.from([1, 2, 3]));
  execFileSync('cp', [at('doc.pdf'), path.join(zipDir, 'docs', 'inner.pdf')]);
  execFileSync('7zz', ['a', '-tzip', '-bso0', '-bsp0', at('archive.zip'), '.'], { cwd: zipDir });

  return dir;
}
