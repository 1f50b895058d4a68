#!/usr/bin/env node
// Stand-in for the outside GUI-control driver: an MCP tool server on standard streams that offers
// a few GUI tools and records what reaches it.
//
// Environment:
//   STANDIN_DRIVER_LOG   every byte received on standard input is appended to this file, as received;
//                        "<log>.start.json" gets {argv, pid, token} at start.
//   STANDIN_DRIVER_EXIT  exit status when standard input ends (default 0).
// Tools: hotkey, press_key, type_text, set_value, click (each answers "ok <name> <arguments>"),
// stream {count} (sends count notifications before its answer), exit {code} (ends at once).
import fs from 'node:fs';

const log = process.env.STANDIN_DRIVER_LOG;
if (log) {
  // Written whole under another name first: a reader polling for it never sees half of it.
  fs.writeFileSync(`${log}.start.json.${process.pid}`, JSON.stringify({
    argv: process.argv.slice(2), pid: process.pid, token: process.env.QV_USER_TOKEN ?? null,
  }));
  fs.renameSync(`${log}.start.json.${process.pid}`, `${log}.start.json`);
}

const TOOLS = [
  { name: 'hotkey', description: 'Press a key combination', inputSchema: { type: 'object', properties: { keys: { type: 'array', items: { type: 'string' } } } } },
  { name: 'press_key', description: 'Press one key', inputSchema: { type: 'object', properties: { key: { type: 'string' } } } },
  { name: 'type_text', description: 'Type text', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
  { name: 'set_value', description: 'Set a field value', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
  { name: 'click', description: 'Click at a point', inputSchema: { type: 'object', properties: { x: { type: 'number' }, y: { type: 'number' } } } },
];

function send(message) {
  process.stdout.write(`${JSON.stringify(message)}\n`);
}

function answer(message) {
  if (message === null || typeof message !== 'object' || Array.isArray(message)) return undefined;
  const { id, method, params } = message;
  if (id === undefined) return undefined;  // notifications get no answer
  const reply = (result) => ({ jsonrpc: '2.0', id, result });
  switch (method) {
    case 'initialize':
      return reply({ protocolVersion: '2024-11-05', capabilities: { tools: {} }, serverInfo: { name: 'cua-driver-standin', version: '0.0.1' } });
    case 'ping':
      return reply({});
    case 'tools/list':
      return reply({ tools: TOOLS });
    case 'tools/call': {
      const name = params?.name;
      const args = params?.arguments ?? {};
      if (name === 'exit') process.exit(args.code ?? 0);
      if (name === 'stream') {
        for (let i = 0; i < (args.count ?? 0); i++) {
          send({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: `line ${i} ${'x'.repeat(args.width ?? 0)}` } });
        }
      }
      return reply({ content: [{ type: 'text', text: `ok ${name} ${JSON.stringify(args)}` }] });
    }
    default:
      return { jsonrpc: '2.0', id, error: { code: -32601, message: `Method not found: ${method}` } };
  }
}

function handleLine(raw) {
  const line = raw.toString('utf8').trim();
  if (!line) return;
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (Array.isArray(message)) {
    const replies = message.map(answer).filter((r) => r !== undefined);
    if (replies.length) send(replies);
  } else {
    const r = answer(message);
    if (r) send(r);
  }
}

let pending = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  if (log) fs.appendFileSync(log, chunk);
  pending = Buffer.concat([pending, chunk]);
  let nl;
  while ((nl = pending.indexOf(0x0a)) >= 0) {
    handleLine(pending.subarray(0, nl));
    pending = pending.subarray(nl + 1);
  }
});
process.stdin.on('end', () => {
  handleLine(pending);
  process.exitCode = Number(process.env.STANDIN_DRIVER_EXIT ?? 0);
});
