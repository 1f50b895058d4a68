// The peer of mcp_big_reply_bench: the npm SDK's own client calls the same server's "echo" tool
// over standard streams with one large text. Arguments: <megabytes> <program> <args...>. Its read
// buffer is raised to take the reply (the SDK's default refuses messages over 10 MiB).
// Prints the round trip and this process's peak memory (and its growth over the peak before).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [megabytesText, command, ...args] = process.argv.slice(2);
const megabytes = Number(megabytesText);
const client = new Client({ name: 'bench', version: '1' });
await client.connect(new StdioClientTransport({ command, args, stderr: 'ignore', maxBufferSize: 512 * 1024 * 1024 }));
await client.callTool({ name: 'echo', arguments: { text: 'warm' } });
const message = 'x'.repeat(megabytes * 1024 * 1024);
const before = process.resourceUsage().maxRSS;
const start = process.hrtime.bigint();
const result = await client.callTool({ name: 'echo', arguments: { text: message } }, undefined, { timeout: 600000 });
const ms = Number(process.hrtime.bigint() - start) / 1e6;
const peak = process.resourceUsage().maxRSS;
const replyBytes = result.content[0].text.length;
process.stdout.write(
  `message=${megabytes} MB reply=${replyBytes} B time=${ms.toFixed(0)} ms peak_rss=${Math.round(peak / 1024)} MB ` +
    `growth=${Math.round((peak - before) / 1024)} MB\n`,
);
await client.close();
