// Small documents of each kind the composer turns into text, made here so their contents are known:
// Office files are ZIP archives of XML (JSZip), the Photoshop file is written by ag-psd, the PDFs
// are written by hand (one page of text; one page with only a drawn square).
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../app/ui/package.json', import.meta.url));
const JSZip = require('jszip');
const { writePsdBuffer } = require('ag-psd');

async function zip(files) {
  const z = new JSZip();
  for (const [name, text] of Object.entries(files)) z.file(name, text);
  return Buffer.from(await z.generateAsync({ type: 'uint8array' }));
}

const CT = '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>';
const RELS = '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>';

export function docx(paragraphs) {
  const body = paragraphs.map((p) => `<w:p><w:r><w:t>${p}</w:t></w:r></w:p>`).join('');
  return zip({
    '[Content_Types].xml': CT,
    '_rels/.rels': RELS,
    'word/document.xml': `<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>${body}</w:body></w:document>`,
  });
}

export function pptx(slides) {
  const files = {};
  slides.forEach((runs, i) => {
    files[`ppt/slides/slide${i + 1}.xml`] = `<p:sld xmlns:a="a" xmlns:p="p"><p:cSld>${runs.map((r) => `<a:r><a:t>${r}</a:t></a:r>`).join('')}</p:cSld></p:sld>`;
  });
  return zip(files);
}

// Sheet1: an empty first row, then a row of two cells (one shared string, one number).
export function xlsx() {
  return zip({
    'xl/sharedStrings.xml': '<sst><si><t>Name &amp; Co</t></si></sst>',
    'xl/worksheets/sheet1.xml': '<worksheet><sheetData><row r="1"/><row r="2"><c r="A2" t="s"><v>0</v></c><c r="B2"><v>42</v></c></row></sheetData></worksheet>',
  });
}

export function psd() {
  return Buffer.from(
    writePsdBuffer({
      width: 64,
      height: 32,
      children: [
        { name: 'Header', children: [{ name: 'Logo' }, { name: 'Old logo', hidden: true }] },
        { name: 'Background' },
      ],
    }),
  );
}

function pdf(content) {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

export const textPdf = () => pdf('BT /F1 12 Tf 20 100 Td (Quarterly figures) Tj ET');
export const imagePdf = () => pdf('0 0 1 rg 20 20 100 100 re f');

export const dxf = () => Buffer.from('0\nSECTION\n2\nENTITIES\n0\nLINE\n8\n0\n10\n0\n20\n0\n11\n10\n21\n0\n0\nENDSEC\n0\nEOF\n');
