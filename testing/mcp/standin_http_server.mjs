#!/usr/bin/env node
// A small remote tool server over HTTP for the client's tests. Listens on 127.0.0.1 (a free port,
// printed as the first line of standard output). POST /<mode> answers each JSON-RPC message in the
// way that mode says; GET /log gives every request received so far ({path, headers, body}); any
// other GET is answered 405.
//
// Modes: plain (JSON replies, session "s-1" on initialize, "s-2" from the second tools/call on),
//        stream (event-stream replies: a notification, a ping request to the client, then the reply;
//             the stream stays open after the reply), ctype (reply under "Text/Event-Stream;
//             charset=utf-8" with "data:" lines without a blank), done (only "data: [DONE]"),
//        notfound (404 with a 1,000-byte page), unauthorized (401), empty (200 with an empty JSON
//        body), brokenpipe (tools/call error whose message says Broken Pipe), hang (tools/call
//        never answered).
import http from 'node:http';

const log = [];
const tools = [{ name: 'echo', description: 'echo', inputSchema: { type: 'object' } }, { name: 'two' }];

function result(msg) {
  switch (msg.method) {
    case 'initialize': return { protocolVersion: '2024-11-05', capabilities: { tools: {} }, serverInfo: { name: 'http-standin', version: '1' } };
    case 'tools/list': return { tools };
    case 'tools/call': return { content: [{ type: 'text', text: `echo:${JSON.stringify(msg.params.arguments)}` }] };
    default: return {};
  }
}

let calls = 0;
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    if (req.method === 'GET' && req.url === '/log') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify(log));
    }
    if (req.method === 'GET') {  // no event stream to GET here, as on most streamable servers
      res.writeHead(405);
      return res.end();
    }
    log.push({ path: req.url, headers: req.headers, body });
    const mode = req.url.slice(1);
    const msg = JSON.parse(body);
    if (msg.id === undefined || msg.method === undefined) {  // a notification or our answer
      res.writeHead(202);
      return res.end();
    }
    const reply = { jsonrpc: '2.0', id: msg.id, result: result(msg) };
    const json = (status, value, headers = {}) => {
      res.writeHead(status, { 'content-type': 'application/json', ...headers });
      res.end(typeof value === 'string' ? value : JSON.stringify(value));
    };
    switch (mode) {
      case 'plain': {
        const headers = {};
        if (msg.method === 'initialize') headers['mcp-session-id'] = 's-1';
        if (msg.method === 'tools/call' && ++calls >= 2) headers['mcp-session-id'] = 's-2';
        return json(200, reply, headers);
      }
      case 'stream': {
        res.writeHead(200, { 'content-type': 'text/event-stream', 'mcp-session-id': 'sse-1' });
        res.write(`event: message\ndata: ${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info' } })}\n\n`);
        res.write(`data: ${JSON.stringify({ jsonrpc: '2.0', id: msg.id, method: 'ping' })}\n\n`);
        res.write(`id: 7\ndata: ${JSON.stringify(reply)}\n\n`);
        return undefined;  // stays open
      }
      case 'ctype':
        res.writeHead(200, { 'content-type': 'Text/Event-Stream; charset=utf-8' });
        return res.end(`  data:${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/x' })}\r\ndata :{"id":${msg.id}}\ndata:${JSON.stringify(reply)}\n`);
      case 'done':
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        return res.end('data: [DONE]\n\n');
      case 'notfound':
        res.writeHead(404, { 'content-type': 'text/html' });
        return res.end('x'.repeat(299) + '好' + 'y'.repeat(698));
      case 'unauthorized':
        res.writeHead(401, { 'content-type': 'text/plain' });
        return res.end('no token');
      case 'empty':
        return json(200, '');
      case 'brokenpipe':
        if (msg.method === 'tools/call') return json(200, { jsonrpc: '2.0', id: msg.id, error: { code: -32000, message: 'Broken Pipe' } });
        return json(200, reply);
      case 'hang':
        if (msg.method === 'tools/call') return undefined;
        return json(200, reply);
      default:
        return json(404, { error: 'unknown mode' });
    }
  });
});
server.listen(0, '127.0.0.1', () => { process.stdout.write(`${server.address().port}\n`); });
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
