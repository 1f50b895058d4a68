// Benchmark of the page bridge in the real program (run under a display, e.g.
//   ORV_APP=build/app/src/app xvfb-run -a node testing/host/e2e/bridge_bench.mjs):
// the round trip of one command call, and 10,000 channel messages from one command.
import { AppSession } from './harness.mjs';

const app = await AppSession.start();
try {
  const result = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const orv = window.__ORV__;
      for (let i = 0; i < 200; i++) await orv.invoke('orv_selftest_echo', { value: i });  // warm up
      const calls = 2000;
      let t0 = performance.now();
      for (let i = 0; i < calls; i++) await orv.invoke('orv_selftest_echo', { value: i });
      const roundTripMs = (performance.now() - t0) / calls;
      t0 = performance.now();
      for (let i = 0; i < calls; i++) await orv.invoke('get_remote_online');
      const nowCommandMs = (performance.now() - t0) / calls;
      const runs = [];
      for (let r = 0; r < 5; r++) {
        let got = 0;
        const ch = new orv.Channel(() => { got++; });
        t0 = performance.now();
        await orv.invoke('orv_selftest_stream', { count: 10000, onEvent: ch });
        await new Promise((resolve) => { const w = () => (got >= 10000 ? resolve() : setTimeout(w, 1)); w(); });
        runs.push(performance.now() - t0);
      }
      runs.sort((a, b) => a - b);
      done({ roundTripMs, nowCommandMs, stream10kMedianMs: runs[2], stream10kMinMs: runs[0] });
    })().catch((e) => done({ error: String(e) }));`);
  console.log(JSON.stringify(result, null, 2));
} finally {
  await app.close();
}
