// Benchmark (not a test): long-term fact retrieval in Chromium over 1,000 and 10,000 facts, beside
// MiniSearch 7 on the same facts and queries in the same run.
//   node testing/ui/memory_bench.mjs
// Reports per query: our ranking alone (BM25 and weights over the cached list), a whole retrieve
// as a sent message does it (the list re-read after the previous call's write-backs, ranking,
// write-backs started), the same with the write-backs waited for, and MiniSearch's search (its
// index build reported apart).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { benchPage } from './rig.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const entry = `
import MiniSearch from ${JSON.stringify(path.join(here, '../node_modules/minisearch/dist/es/index.js'))};
import { longTermMemory, scoreFacts, cutRanked, inScope } from ${JSON.stringify(path.join(here, '../../app/ui/src/memory/facts.ts'))};
import { tokenize } from ${JSON.stringify(path.join(here, '../../app/ui/src/memory/tokenize.ts'))};
import { factsDatabase, transactionDone } from ${JSON.stringify(path.join(here, '../../app/ui/src/state/db.ts'))};
window.__bench = { MiniSearch, longTermMemory, scoreFacts, cutRanked, inScope, tokenize, factsDatabase, transactionDone };
`;
const { page, close } = await benchPage(entry);

const results = await page.evaluate(async () => {
  const B = window.__bench;
  const words = ('shop order refund invoice report weekly monthly sales customer supplier python react docker excel budget ' +
    'deadline contract tax export import shipping warehouse inventory price discount campaign listing review design video ' +
    'coffee soap bakery tea marketing analyst accountant manager founder lawyer teacher').split(' ');
  const han = '电商会计报表销售客户供应商库存价格折扣活动运营设计视频咖啡茶店老板律师老师合同税务发货仓库';
  const cats = ['identity', 'company', 'tech', 'preference', 'project', 'data', 'fact'];
  let seed = 42;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const pick = (a) => a[Math.floor(rnd() * a.length)];
  const sentence = () => {
    const out = [];
    for (let i = 0, n = 4 + Math.floor(rnd() * 6); i < n; i++) out.push(pick(words));
    const at = Math.floor(rnd() * (han.length - 4));
    out.push(han.slice(at, at + 2 + Math.floor(rnd() * 3)));
    return out.join(' ');
  };
  const queries = Array.from({ length: 200 }, sentence);
  const out = [];
  for (const n of [1000, 10000]) {
    const db = await B.factsDatabase();
    let tx = db.transaction('facts', 'readwrite');
    tx.objectStore('facts').clear();
    const facts = [];
    for (let i = 0; i < n; i++) {
      const content = sentence();
      const f = { id: `fact_${i}`, category: pick(cats), content, source: '', keywords: B.tokenize(content), agentId: 'general',
        projectId: rnd() < 0.5 ? 'P1' : null, sessionId: null, confidence: 0.6 + rnd() * 0.3, importance: 4 + Math.floor(rnd() * 6),
        createdAt: i, lastUsed: 0, useCount: 0 };
      facts.push(f);
      tx.objectStore('facts').put(f);
    }
    await B.transactionDone(tx);
    B.longTermMemory.invalidateCache();
    const opts = { scope: 'project', projectId: 'P1' };

    // Ranking alone over the list in memory.
    let t0 = performance.now();
    for (const q of queries) B.cutRanked(B.scoreFacts(q, facts.filter((f) => B.inScope(f, opts)), Date.now()), 5);
    const rank = (performance.now() - t0) / queries.length;

    // A whole retrieve per message (re-read after the previous write-backs).
    t0 = performance.now();
    for (const q of queries) await B.longTermMemory.retrieve(q, 5, opts);
    const perMessage = (performance.now() - t0) / queries.length;
    // The write-backs done too: one read-write transaction queued behind them.
    t0 = performance.now();
    for (const q of queries.slice(0, 50)) {
      await B.longTermMemory.retrieve(q, 5, opts);
      tx = db.transaction('facts', 'readwrite');
      await B.transactionDone(tx);
    }
    const withWrites = (performance.now() - t0) / 50;

    // MiniSearch on the same facts and queries.
    t0 = performance.now();
    const ms = new B.MiniSearch({ fields: ['content', 'kw'], storeFields: ['id'] });
    ms.addAll(facts.map((f) => ({ id: f.id, content: f.content, kw: f.keywords.join(' ') })));
    const msIndex = performance.now() - t0;
    t0 = performance.now();
    for (const q of queries) ms.search(q).slice(0, 5);
    const msSearch = (performance.now() - t0) / queries.length;
    out.push({ facts: n, rankMs: rank, retrievePerMessageMs: perMessage, retrieveWithWriteBacksMs: withWrites, miniSearchIndexMs: msIndex, miniSearchQueryMs: msSearch });
  }
  return out;
});
const f = (x) => x.toFixed(3);
console.log('facts   rank(ms)  retrieve/msg(ms)  +write-backs(ms)  MiniSearch query(ms)  MiniSearch index(ms)');
for (const r of results) {
  console.log(`${String(r.facts).padEnd(7)} ${f(r.rankMs).padStart(8)}  ${f(r.retrievePerMessageMs).padStart(16)}  ${f(r.retrieveWithWriteBacksMs).padStart(16)}  ${f(r.miniSearchQueryMs).padStart(20)}  ${f(r.miniSearchIndexMs).padStart(20)}`);
}
await close();
