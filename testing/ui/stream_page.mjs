// The streaming benchmark's page (app/ui/bench), built by Vite into a temporary folder and served
// from loopback; shared by the Markdown benchmarks.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'app', 'ui');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export async function serveStreamPage() {
  const out = mkdtempSync(path.join(os.tmpdir(), 'orv-stream-bench-'));
  const build = spawnSync('npx', ['--no-install', 'vite', 'build', '--config', 'bench/vite.config.ts'], {
    cwd: uiDir, env: { ...process.env, ORV_BENCH_OUT: out }, stdio: 'inherit',
  });
  if (build.status !== 0) throw new Error('building the benchmark page failed');
  const server = http.createServer((req, res) => {
    const file = path.join(out, path.normalize(new URL(req.url, 'http://x').pathname).replace(/^(\.\.[/\\])+/, ''));
    try {
      const body = readFileSync(file.endsWith('/') ? path.join(file, 'index.html') : file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => {
      server.close();
      rmSync(out, { recursive: true, force: true });
    },
  };
}

// Time a thread spent on a CPU and waiting for one (ns), from /proc/<pid>/task/<tid>/schedstat.
export function schedstat(pid, tid = pid) {
  try {
    const [cpu, wait] = readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ').map(Number);
    return { cpu, wait };
  } catch {
    return null;
  }
}
