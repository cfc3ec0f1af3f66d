// Connects ioredis 6 to the control port, runs one command, then ends the
// connection with disconnect(), which half-closes the socket. Prints one JSON
// line: the reply, and every error ioredis reported or threw meanwhile (an
// unasked reply after the last one is its "Command queue state error").
// Usage: node ioredis_disconnect.js PORT
"use strict";

const Redis = require("ioredis");

const port = Number(process.argv[2]);
const errors = [];
process.on("uncaughtException", (error) => errors.push(String(error && error.message)));

const client = new Redis({ host: "127.0.0.1", port, lazyConnect: true, retryStrategy: () => null });
client.on("error", (error) => errors.push(String(error && error.message)));

(async () => {
  await client.connect();
  const reply = await client.ping();
  const ended = new Promise((resolve) => client.once("end", resolve));
  client.disconnect();
  await ended;
  // Whatever the server sends after the half-close arrives before its close.
  await new Promise((resolve) => setTimeout(resolve, 300));
  console.log(JSON.stringify({ reply, errors }));
})().catch((error) => {
  console.log(JSON.stringify({ reply: null, errors: errors.concat(String(error && error.message)) }));
});
