#!/usr/bin/env node
// A small tool server on standard streams for the client's tests: raw JSON-RPC lines, no SDK, so
// that each test can make it misbehave in one exact way.
//
// Arguments: --state DIR   files the tests read: "pid" (written at start), "hung" (marker of
//                          hang_once), "answers.json" (what the client answered to our requests)
//            --via-child    re-run itself as a child with inherited standard streams and wait for
//                           it (as npx does); both pids go to DIR/pids
//            --exit-at-once N   exit with status N before reading anything
//            --noise        print log lines on standard output before each reply
//            --no-tools-key tools/list answers {} (no "tools")
// Notifications: "notifications/cancelled" from the client goes to DIR/cancelled.json (a list of
//                their params, in order).
// Tools:  echo {text} → text; env → QV_USER_TOKEN or "<none>"; pid → process id;
//         probe → sends a ping and an unknown request to the client (the unknown one under the
//                 id of the pending call) and answers with the client's two answers;
//         hang → never answers (DIR/hanging marks that the call arrived); hang_once → never answers the first time (per state dir);
//         die → the process exits mid-call; fail → a result with isError: true;
//         raw {line} → writes that line verbatim, then answers nothing else;
//         stderr {text} → writes text to standard error, answers "ok".
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const args = process.argv.slice(2);
const opt = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
const state = opt('--state');

if (args.includes('--via-child')) {
  const rest = args.filter((a) => a !== '--via-child');
  const child = spawn(process.execPath, [process.argv[1], ...rest], { stdio: 'inherit' });
  if (state) fs.writeFileSync(path.join(state, 'pids'), JSON.stringify([process.pid, child.pid]));
  child.on('exit', (code) => process.exit(code ?? 1));
} else {
  serve();
}

function serve() {
  if (opt('--exit-at-once') !== undefined) {
    process.stderr.write('standin: exiting at once\n');
    process.exit(Number(opt('--exit-at-once')));
  }
  if (state) fs.writeFileSync(path.join(state, 'pid'), String(process.pid));
  const noise = args.includes('--noise');
  const send = (message) => {
    if (noise) process.stdout.write('standin log line\n');
    process.stdout.write(`${JSON.stringify(message)}\n`);
  };
  const TOOLS = ['echo', 'env', 'pid', 'probe', 'hang', 'hang_once', 'die', 'fail', 'raw', 'stderr'].map((name) => ({
    name, description: `${name} tool`, inputSchema: { type: 'object' },
  }));
  TOOLS.push({ name: 'bare' });  // no description, no schema
  TOOLS.push({ name: '' });      // left out by the client
  const waiting = new Map();     // our request id → resolve
  let probeCall = null;

  // Only each new piece is searched for the line end, so a line of many megabytes costs its length.
  let parts = [];
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    let start = 0;
    for (let nl = chunk.indexOf('\n'); nl >= 0; nl = chunk.indexOf('\n', start)) {
      parts.push(chunk.slice(start, nl));
      const line = parts.join('');
      parts = [];
      start = nl + 1;
      if (line.trim()) handle(JSON.parse(line));
    }
    if (start < chunk.length) parts.push(chunk.slice(start));
  });
  process.stdin.on('end', () => process.exit(0));

  function handle(msg) {
    if (msg.method === undefined) {  // an answer to one of our requests
      const resolve = waiting.get(JSON.stringify(msg.id));
      if (resolve) resolve(msg);
      return;
    }
    if (msg.id === undefined) {  // notification
      if (msg.method === 'notifications/cancelled' && state) {
        const file = path.join(state, 'cancelled.json');
        const seen = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : [];
        fs.writeFileSync(file, JSON.stringify([...seen, msg.params]));
      }
      return;
    }
    const reply = (result) => send({ jsonrpc: '2.0', id: msg.id, result });
    switch (msg.method) {
      case 'initialize':
        return reply({ protocolVersion: '2024-11-05', capabilities: { tools: {} }, serverInfo: { name: 'standin', version: '1' } });
      case 'tools/list':
        return reply(args.includes('--no-tools-key') ? {} : { tools: TOOLS });
      case 'tools/call':
        return call(msg, reply);
      default:
        return send({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } });
    }
  }

  function ask(id, method) {
    return new Promise((resolve) => {
      waiting.set(JSON.stringify(id), resolve);
      send({ jsonrpc: '2.0', id, method, params: {} });
    });
  }

  async function call(msg, reply) {
    const { name, arguments: a = {} } = msg.params;
    const text = (t) => reply({ content: [{ type: 'text', text: t }] });
    switch (name) {
      case 'echo': return text(String(a.text));
      case 'env': return text(process.env.QV_USER_TOKEN ?? '<none>');
      case 'pid': return text(String(process.pid));
      case 'probe': {
        probeCall = msg.id;
        // The second request reuses the pending call's id: it must not be taken for the reply.
        const [ping, unknown] = await Promise.all([ask('p-1', 'ping'), ask(probeCall, 'sampling/createMessage')]);
        if (state) fs.writeFileSync(path.join(state, 'answers.json'), JSON.stringify({ ping, unknown }));
        return text(JSON.stringify({ ping, unknown }));
      }
      case 'hang':
        if (state) fs.writeFileSync(path.join(state, 'hanging'), '');
        return undefined;
      case 'hang_once': {
        const marker = path.join(state, 'hung');
        if (fs.existsSync(marker)) return text('recovered');
        fs.writeFileSync(marker, '');
        return undefined;
      }
      case 'die': return process.exit(7);
      case 'fail': return reply({ content: [{ type: 'text', text: 'it broke' }], isError: true });
      case 'raw': process.stdout.write(`${a.line}\n`); return undefined;
      case 'stderr': process.stderr.write(`${a.text}\n`); return text('ok');
      default: return send({ jsonrpc: '2.0', id: msg.id, error: { code: -32602, message: `Unknown tool: ${name}` } });
    }
  }
}
