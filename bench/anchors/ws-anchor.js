// Reference WebSocket server on the npm `ws` package, driven by the same wsload as wsgate.
//   node ws-anchor.js --port 8090 [--control-port 6390] [--echo] [--ping-seconds 15]
//                     [--tls-cert cert.pem --tls-key key.pem] [--deflate]
// --control-port: a tiny RESP listener; "SET * <message>" sends the message to every
//   connected client, "SET <uuid> <message>" to the client that connected with
//   ?uuid=<uuid>, and either answers +OK, as wsgate's control port does.
// --echo: every message a client sends is sent back to it.
// --tls-cert, --tls-key: wss instead of ws, the same WebSocketServer on node's https server.
// --ping-seconds: every client gets a ping that often, as wsgate's do, so idle costs compare.
// --deflate: permessage-deflate with what wsgate's `compression on` asks by default: no
//   context takeover on either side, a 10-bit server window, messages from 256 bytes.
//   ws deflates on node's thread pool after send() returns, so "SET *" then answers once
//   every client's frame is deflated and written (replies keep their order): a closed
//   loop of broadcasts waits for them, as it waits for wsgate's, and piles up no backlog.
'use strict';
const fs = require('fs');
const https = require('https');
const net = require('net');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const port = Number(option('--port') || 8090);
const controlPort = option('--control-port');
const echo = args.includes('--echo');
const tlsCert = option('--tls-cert');
const tlsKey = option('--tls-key');
const pingSeconds = Number(option('--ping-seconds') || 0);
const perMessageDeflate = args.includes('--deflate') && {
  serverNoContextTakeover: true,
  clientNoContextTakeover: true,
  serverMaxWindowBits: 10,
  threshold: 256,
};

let wss;
if (tlsCert) {
  const server = https.createServer({ cert: fs.readFileSync(tlsCert), key: fs.readFileSync(tlsKey) });
  wss = new WebSocketServer({ server, perMessageDeflate });
  server.listen(port, '127.0.0.1');
} else {
  wss = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate });
}
const byUuid = new Map();
wss.on('connection', (ws, request) => {
  const uuid = new URL(request.url, 'http://anchor').searchParams.get('uuid');
  if (uuid) {
    byUuid.set(uuid, ws);
    ws.on('close', () => byUuid.get(uuid) === ws && byUuid.delete(uuid));
  }
  if (echo) ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
});

// Parses RESP arrays of bulk strings; returns [command, consumed] or null when incomplete.
function parseCommand(buffer) {
  let pos = 0;
  const line = () => {
    const end = buffer.indexOf('\r\n', pos);
    if (end < 0) return null;
    const text = buffer.toString('latin1', pos, end);
    pos = end + 2;
    return text;
  };
  const head = line();
  if (head === null) return null;
  if (head[0] !== '*') return [head.split(' '), pos];
  const parts = [];
  for (let i = 0; i < Number(head.slice(1)); i++) {
    const size = line();
    if (size === null) return null;
    const length = Number(size.slice(1));
    if (buffer.length < pos + length + 2) return null;
    parts.push(buffer.subarray(pos, pos + length));
    pos += length + 2;
  }
  return [parts, pos];
}

if (controlPort) {
  net.createServer((socket) => {
    // Replies to a pipelined batch go out at once, as redis-server's do.
    socket.setNoDelay(true);
    let pending = Buffer.alloc(0);
    let answered = Promise.resolve();
    const answer = (text, sent) => {
      if (!perMessageDeflate) return socket.write(text);
      answered = answered.then(() => sent).then(() => socket.write(text));
    };
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      for (let parsed; (parsed = parseCommand(pending)); ) {
        const [parts, consumed] = parsed;
        pending = pending.subarray(consumed);
        if (parts.length === 3 && String(parts[0]).toUpperCase() === 'SET') {
          const message = parts[2].toString();
          const target = String(parts[1]);
          let sent;
          if (target === '*') {
            if (perMessageDeflate) {
              sent = Promise.all([...wss.clients].map((client) => new Promise((done) => client.send(message, done))));
            } else {
              for (const client of wss.clients) client.send(message);
            }
          } else if (byUuid.has(target)) {
            byUuid.get(target).send(message);
          }
          answer('+OK\r\n', sent);
        } else {
          answer('-ERROR unknown command\r\n');
        }
      }
    });
    socket.on('error', () => {});
  }).listen(Number(controlPort), '127.0.0.1');
}

if (pingSeconds > 0) {
  setInterval(() => {
    for (const client of wss.clients) client.ping();
  }, pingSeconds * 1000);
}

const stop = () => process.exit(0);
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
