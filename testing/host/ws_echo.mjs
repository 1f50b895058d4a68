// A WebSocket server from npm `ws` on loopback for the WebSocket plugin's tests: echoes text and
// binary messages; "close-me" closes with 4001 "bye"; "drop-me" ends the TCP connection without
// a close frame; "ping-me" sends a ping carrying "hi". Prints {"port"} once listening.
import { WebSocketServer } from 'ws';

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
wss.on('connection', (socket, req) => {
  socket.send(JSON.stringify({ hello: req.url }));
  socket.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString();
    if (text === 'close-me') return socket.close(4001, 'bye');
    if (text === 'drop-me') return socket.terminate();
    if (text === 'ping-me') return socket.ping('hi');
    socket.send(data, { binary: isBinary });
  });
});
wss.on('listening', () => process.stdout.write(JSON.stringify({ port: wss.address().port }) + '\n'));
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
