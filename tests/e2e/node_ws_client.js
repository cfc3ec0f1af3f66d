// A node `ws` client in its default options (it offers permessage-deflate),
// driven line by line. Prints one JSON line per thing that happens:
//   {"event":"open","extensions":<the 101's Sec-WebSocket-Extensions or null>}
//   {"event":"message","text":...,"wireBytes":<socket bytes read since the last one>}
//   {"event":"sent","length":<characters>,"wireBytes":<socket bytes written for it>}
//   {"event":"close","code":...} or {"event":"error","message":...}
// Each line on standard input is a JSON string to send as a text message; the
// connection closes when standard input ends.
// Usage: node node_ws_client.js URL
"use strict";

const readline = require("readline");
const WebSocket = require("ws");

const print = (line) => console.log(JSON.stringify(line));
const ws = new WebSocket(process.argv[2]);
let socket;
let readBefore = 0;
let writtenBefore = 0;

ws.on("upgrade", (response) => {
  socket = response.socket;
  readBefore = socket.bytesRead;
  writtenBefore = socket.bytesWritten;
  print({ event: "open", extensions: response.headers["sec-websocket-extensions"] ?? null });
});
ws.on("message", (data, isBinary) => {
  const read = socket.bytesRead;
  print({ event: "message", text: isBinary ? null : data.toString(), wireBytes: read - readBefore });
  readBefore = read;
});
ws.on("close", (code) => {
  print({ event: "close", code });
  process.exit(0);
});
ws.on("error", (error) => {
  print({ event: "error", message: String(error.message) });
  process.exit(1);
});
ws.on("open", () => {
  // Messages go out one at a time, so the bytes written belong to one of them.
  let sending = Promise.resolve();
  const lines = readline.createInterface({ input: process.stdin });
  lines.on("line", (line) => {
    const text = JSON.parse(line);
    sending = sending.then(
      () =>
        new Promise((resolve) => {
          ws.send(text, () => {
            const written = socket.bytesWritten;
            print({ event: "sent", length: text.length, wireBytes: written - writtenBefore });
            writtenBefore = written;
            resolve();
          });
        }),
    );
  });
  lines.on("close", () => sending.then(() => ws.close()));
});
