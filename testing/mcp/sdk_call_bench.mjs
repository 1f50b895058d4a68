// The peer of mcp_call_bench: the npm SDK's own client calls the same server's "echo" tool over
// standard streams. Arguments: <calls> <program> <args...>. Prints {"p50_us", "p99_us", "calls"}.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [callsText, command, ...args] = process.argv.slice(2);
const calls = Number(callsText);
const client = new Client({ name: 'bench', version: '1' });
await client.connect(new StdioClientTransport({ command, args, stderr: 'ignore' }));
for (let i = 0; i < 200; i++) await client.callTool({ name: 'echo', arguments: { message: `warm ${i}` } });
const times = [];
for (let i = 0; i < calls; i++) {
  const start = process.hrtime.bigint();
  await client.callTool({ name: 'echo', arguments: { message: `call ${i}` } });
  times.push(Number(process.hrtime.bigint() - start) / 1000);
}
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
process.stdout.write(`${JSON.stringify({ p50_us: at(0.5), p99_us: at(0.99), calls })}\n`);
await client.close();
