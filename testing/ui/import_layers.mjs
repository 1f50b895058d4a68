// The interface's import rule: value imports (static, re-exports and dynamic import()) run one way,
// from a higher floor to a lower one or within a floor, and never in a circle; a type-only import
// climbs only to state/ (the store's types live there). Every file's folder has a floor. Exits 1 on
// any violation.
//   node testing/ui/import_layers.mjs [app/ui/src]
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const srcDir = path.resolve(process.argv[2] ?? path.join(here, '../../app/ui/src'));
const ts = createRequire(path.join(here, '../../app/ui/package.json'))('typescript');

// Floors from the bottom. A file's floor is that of its longest matching folder prefix.
const FLOORS = ['platform', 'api', 'state', 'areas', 'views', 'app'];
const FOLDER_FLOOR = {
  'platform/': 'platform',
  'api/': 'api',
  'state/': 'state',
  'account/': 'areas', 'automation/': 'areas', 'billing/': 'areas', 'capability/': 'areas',
  'chat/': 'areas', 'conversations/': 'areas', 'creator/': 'areas', 'diagnostics/': 'areas',
  'documents/': 'areas', 'email/': 'areas', 'market/': 'areas', 'memory/': 'areas', 'org/': 'areas',
  'projects/': 'areas', 'remote/': 'areas', 'settings/': 'areas', 'skills/': 'areas', 'update/': 'areas',
  'video/': 'areas', 'browser/': 'areas',
  'views/': 'views', 'frame/': 'views', 'styles/': 'views',
  'composition.ts': 'app', 'startup.ts': 'app', 'main.tsx': 'app',
};
const EXCLUDED = (rel) => /\.test\.tsx?$/.test(rel) || /^test-setup(-[a-z]+)?\.ts$/.test(rel) || rel.startsWith('testing/') || rel.endsWith('.d.ts');

function floorOf(rel) {
  let best = null;
  for (const prefix of Object.keys(FOLDER_FLOOR)) {
    if ((rel === prefix || rel.startsWith(prefix)) && (!best || prefix.length > best.length)) best = prefix;
  }
  return best ? FOLDER_FLOOR[best] : null;
}

function walk(dir, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, out);
    else if (/\.(ts|tsx)$/.test(e.name)) out.push(p);
  }
  return out;
}

function resolve(fromFile, spec) {
  if (!spec.startsWith('.')) return null; // packages
  const base = path.resolve(path.dirname(fromFile), spec.replace(/\?.*$/, ''));
  for (const c of [base, `${base}.ts`, `${base}.tsx`, path.join(base, 'index.ts'), path.join(base, 'index.tsx')]) {
    if (fs.existsSync(c) && fs.statSync(c).isFile()) return c;
  }
  return null;
}

// Every import of one file: { spec, typeOnly, line }.
function importsOf(file) {
  const text = fs.readFileSync(file, 'utf8');
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, file.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const out = [];
  const line = (n) => sf.getLineAndCharacterOfPosition(n.getStart(sf)).line + 1;
  const visit = (n) => {
    if (ts.isImportDeclaration(n) && ts.isStringLiteral(n.moduleSpecifier)) {
      const c = n.importClause;
      let typeOnly = false;
      if (c) {
        if (c.isTypeOnly) typeOnly = true;
        else if (!c.name && c.namedBindings && ts.isNamedImports(c.namedBindings) && c.namedBindings.elements.length > 0) {
          typeOnly = c.namedBindings.elements.every((e) => e.isTypeOnly);
        }
      }
      out.push({ spec: n.moduleSpecifier.text, typeOnly, line: line(n) });
    } else if (ts.isExportDeclaration(n) && n.moduleSpecifier && ts.isStringLiteral(n.moduleSpecifier)) {
      const typeOnly = n.isTypeOnly || (!!n.exportClause && ts.isNamedExports(n.exportClause) && n.exportClause.elements.length > 0 && n.exportClause.elements.every((e) => e.isTypeOnly));
      out.push({ spec: n.moduleSpecifier.text, typeOnly, line: line(n) });
    } else if (ts.isCallExpression(n) && n.expression.kind === ts.SyntaxKind.ImportKeyword && n.arguments[0] && ts.isStringLiteralLike(n.arguments[0])) {
      out.push({ spec: n.arguments[0].text, typeOnly: false, line: line(n) });
    } else if (ts.isImportTypeNode(n) && ts.isLiteralTypeNode(n.argument) && ts.isStringLiteral(n.argument.literal)) {
      out.push({ spec: n.argument.literal.text, typeOnly: true, line: line(n) });
    }
    ts.forEachChild(n, visit);
  };
  visit(sf);
  return out;
}

const files = walk(srcDir).map((f) => path.relative(srcDir, f).split(path.sep).join('/')).filter((r) => !EXCLUDED(r)).sort();
const unplaced = files.filter((r) => !floorOf(r));
const edges = new Map(); // value edges: rel -> Set(rel)
const climbs = [];
const typeClimbs = [];
for (const rel of files) {
  const deps = new Set();
  for (const imp of importsOf(path.join(srcDir, rel))) {
    const target = resolve(path.join(srcDir, rel), imp.spec);
    if (!target || !/\.(ts|tsx)$/.test(target)) continue;
    const to = path.relative(srcDir, target).split(path.sep).join('/');
    if (EXCLUDED(to)) continue;
    const from = FLOORS.indexOf(floorOf(rel));
    const at = FLOORS.indexOf(floorOf(to));
    if (!imp.typeOnly) deps.add(to);
    if (at > from) {
      const entry = `${rel}:${imp.line} (${floorOf(rel)}) -> ${to} (${floorOf(to)})`;
      if (!imp.typeOnly) climbs.push(entry);
      else if (floorOf(to) !== 'state') typeClimbs.push(entry);
    }
  }
  edges.set(rel, deps);
}

// Circles: strongly connected components of the value graph (Tarjan), one line per component.
function components() {
  let index = 0;
  const idx = new Map(), low = new Map(), onStack = new Set(), stack = [], out = [];
  const strong = (v) => {
    idx.set(v, index); low.set(v, index); index++;
    stack.push(v); onStack.add(v);
    for (const w of edges.get(v) ?? []) {
      if (!idx.has(w)) { strong(w); low.set(v, Math.min(low.get(v), low.get(w))); }
      else if (onStack.has(w)) low.set(v, Math.min(low.get(v), idx.get(w)));
    }
    if (low.get(v) === idx.get(v)) {
      const comp = [];
      let w;
      do { w = stack.pop(); onStack.delete(w); comp.push(w); } while (w !== v);
      if (comp.length > 1 || (edges.get(v) ?? new Set()).has(v)) out.push(comp.sort());
    }
  };
  for (const v of edges.keys()) if (!idx.has(v)) strong(v);
  return out;
}
const circles = components();

for (const u of unplaced) console.log(`unplaced: ${u} (give its folder a floor)`);
for (const c of climbs) console.log(`climbs: ${c}`);
for (const c of circles) console.log(`circle of ${c.length}: ${c.join(' ')}`);
for (const c of typeClimbs) console.log(`type climbs: ${c} (a type import climbs only to state/)`);
const failing = unplaced.length + climbs.length + circles.length + typeClimbs.length;
console.log(`${files.length} files: ${climbs.length} value imports climb, ${circles.length} circles (${circles.reduce((n, c) => n + c.length, 0)} files), ${typeClimbs.length} type-only imports climb above state/, ${unplaced.length} unplaced`);
process.exit(failing ? 1 : 0);
