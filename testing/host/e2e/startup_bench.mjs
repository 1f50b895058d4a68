// Start-up benchmark of the desktop program beside a bare GTK 3 + WebKitGTK window showing the same
// pages (testing/host/bench/bare_webview.cpp): time from the program's start to the page's first
// paint, and the proportional memory (PSS) of the whole process tree (the program and its WebKit
// processes) two seconds after the page loaded. The programs take turns, five runs each.
// Run under a display:
//   ORV_APP=build/app/src/app ORV_BARE=build/testing/host/bare_webview ORV_BARE_DIR=build/app/ui/dist \
//     [ORV_APP_BEFORE=<an older build of the program>] xvfb-run -a -s "-screen 0 1280x1024x24" \
//     node testing/host/e2e/startup_bench.mjs
// ORV_BARE_DIR must be the folder the program embeds, so both show the same page; ORV_TEMPLATE_DIR
// (optional) adds the bare window showing another build (a plain Vite template). Also reported:
// navigation to first paint, and navigation to the interface's "orv-rail-interactive" mark.
import { readFileSync } from 'node:fs';
import { AppSession, processTree, sleep, waitFor } from './harness.mjs';

const runs = Number(process.env.ORV_RUNS || 5);
const programs = [
  { name: 'orvanta', app: process.env.ORV_APP, args: [] },
  ...(process.env.ORV_APP_BEFORE ? [{ name: 'orvanta (before)', app: process.env.ORV_APP_BEFORE, args: [] }] : []),
  { name: 'bare webview', app: process.env.ORV_BARE, args: ['--dir', process.env.ORV_BARE_DIR], bridge: false },
  // A plain Vite react-ts template's build in the bare window, for scale.
  ...(process.env.ORV_TEMPLATE_DIR
    ? [{ name: 'bare (vite template)', app: process.env.ORV_BARE, args: ['--dir', process.env.ORV_TEMPLATE_DIR], bridge: false }]
    : []),
];

// The clock ticks since boot at which a process started, as wall time in ms.
function processStartMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const startTicks = Number(fields[19]);
  const btime = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))[1]);
  return btime * 1000 + (startTicks * 1000) / 100;
}

function pssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      total += Number(/^Pss:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]);
    } catch {
      // ended meanwhile
    }
  }
  return total;
}

async function measure(program) {
  const s = await AppSession.start({ app: program.app, args: program.args, bridge: program.bridge !== false });
  try {
    const pid = Number(readFileSync(s.pidFile, 'utf8'));
    const paint = await waitFor('the first paint', () =>
      s.driver.executeScript(`
        const p = performance.getEntriesByType('paint');
        const e = p.find((x) => x.name === 'first-contentful-paint') || p.find((x) => x.name === 'first-paint');
        return e ? performance.timeOrigin + e.startTime : null;`),
    );
    const [navToPaint, navToRail] = await s.driver.executeScript(`
      const p = performance.getEntriesByType('paint');
      const e = p.find((x) => x.name === 'first-contentful-paint') || p.find((x) => x.name === 'first-paint');
      const rail = performance.getEntriesByName('orv-rail-interactive')[0];
      return [e.startTime, rail ? rail.startTime : null];`);
    const started = processStartMs(pid);
    await sleep(2000);
    const tree = processTree(pid);
    return { navToPaintMs: Math.round(navToPaint), navToRailMs: navToRail === null ? null : Math.round(navToRail), firstPaintMs: Math.round(paint - started), sessionToPaintMs: Math.round(paint - s.startedAt), pssMiB: pssKiB(tree) / 1024, processes: tree.length };
  } finally {
    await s.close();
  }
}

const results = Object.fromEntries(programs.map((p) => [p.name, []]));
for (let r = 0; r < runs; r++) {
  for (const p of programs) results[p.name].push(await measure(p));
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
for (const [name, rs] of Object.entries(results)) {
  console.log(
    `${name.padEnd(18)} first paint median ${median(rs.map((x) => x.firstPaintMs))} ms (runs ${rs.map((x) => x.firstPaintMs).join(', ')}); ` +
      `PSS median ${median(rs.map((x) => x.pssMiB)).toFixed(1)} MiB (runs ${rs.map((x) => x.pssMiB.toFixed(0)).join(', ')}), ${rs[0].processes} processes; ` +
      `navigation to first paint median ${median(rs.map((x) => x.navToPaintMs))} ms` +
      (rs[0].navToRailMs === null ? '' : `, to the interactive rail median ${median(rs.map((x) => x.navToRailMs))} ms`),
  );
}
