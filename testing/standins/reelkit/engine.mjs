#!/usr/bin/env node
// Stand-in for the short-video engine's local HTTP interface: listens on 127.0.0.1 at the first
// free port of 18000–18099 (the engine's own range), records what it is asked, answers tasks from
// a script and streams produced files from a folder. As a program it writes its port into
// `--port-file` (as the engine does) and serves until stopped.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

// script: { tasks: { [taskId]: [taskData, …] } } — the n-th poll of a task gets the n-th entry
// (the last repeats); `files`: the folder whose files the stream route serves; `nextTask`: the id
// the next created task gets.
export async function startEngine({ script = { tasks: {} }, files = null, firstPort = 18000, lastPort = 18099, createStatus = 200 } = {}) {
  const requests = [];
  const polls = new Map();
  let created = 0;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://engine');
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      let json = null;
      try {
        json = body ? JSON.parse(body) : null;
      } catch {
        json = body;
      }
      requests.push({ method: req.method, path: url.pathname, body: json, time: Date.now() });
      const send = (status, value) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.method === 'GET' && url.pathname === '/api/v1/tasks') return send(200, { data: { tasks: [] } });
      if (req.method === 'POST' && url.pathname === '/api/v1/videos') {
        if (engine.createStatus !== 200) return send(engine.createStatus, { detail: 'engine refused the task' });
        created += 1;
        return send(200, { data: { task_id: script.nextTask ?? `task-${created}` } });
      }
      const task = /^\/api\/v1\/tasks\/([^/]+)$/.exec(url.pathname);
      if (req.method === 'GET' && task) {
        const id = decodeURIComponent(task[1]);
        const list = script.tasks?.[id];
        if (!list?.length) return send(404, { detail: 'no such task' });
        const n = polls.get(id) ?? 0;
        polls.set(id, n + 1);
        return send(200, { data: list[Math.min(n, list.length - 1)] });
      }
      const stream = /^\/api\/v1\/stream\/([^/]+)\/([^/]+)$/.exec(url.pathname);
      if (req.method === 'GET' && stream && files) {
        const name = decodeURIComponent(stream[2]);
        const file = path.join(files, path.basename(name));
        if (!fs.existsSync(file)) return send(404, { detail: 'no such file' });
        const size = fs.statSync(file).size;
        res.writeHead(200, { 'content-type': 'video/mp4', 'content-length': size, 'accept-ranges': 'none' });
        fs.createReadStream(file).pipe(res);
        return;
      }
      send(404, { detail: `no route ${req.method} ${url.pathname}` });
    });
  });
  let port = null;
  for (let p = firstPort; p <= lastPort && port === null; p++) {
    port = await new Promise((resolve) => {
      server.once('error', () => resolve(null));
      server.listen(p, '127.0.0.1', () => resolve(p));
    });
  }
  if (port === null) throw new Error('no free engine port in 18000–18099');
  const engine = {
    port,
    origin: `http://127.0.0.1:${port}`,
    requests,
    script,
    createStatus,
    close: () => new Promise((r) => server.close(r)),
  };
  return engine;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const args = process.argv.slice(2);
  const value = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : null;
  };
  const scriptFile = value('--script');
  const engine = await startEngine({ script: scriptFile ? JSON.parse(fs.readFileSync(scriptFile, 'utf8')) : { tasks: {} }, files: value('--files') });
  const portFile = value('--port-file');
  if (portFile) fs.writeFileSync(portFile, String(engine.port));
  process.stdout.write(JSON.stringify({ port: engine.port }) + '\n');
  for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
}
