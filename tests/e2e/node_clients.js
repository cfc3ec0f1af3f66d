// Drives the control port with a node Redis client in its default options:
// connects, asks VERSION, SETs, subscribes a second connection, publishes to it
// and waits for the message, unsubscribes, then QUITs. Prints one JSON line of
// what it saw.
// Usage: node node_clients.js redis|redis5|ioredis|ioredis-no-ready-check PORT CHANNEL MESSAGE
// (redis5: node-redis 5, installed as the alias redis5; ioredis-no-ready-check:
// ioredis without the INFO it sends once connected).
"use strict";

const [kind, port, channel, message] = process.argv.slice(2);

// A publish reaches a subscriber only while its writer waits for one, which
// it starts to do just after the confirmation: publish until one took it.
async function publishUntilTaken(publish) {
  for (let attempt = 1; attempt <= 100; attempt++) {
    const receivers = await publish();
    if (receivers > 0) return receivers;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return 0;
}

async function withNodeRedis(moduleName) {
  const { createClient } = require(moduleName);
  const client = createClient({ socket: { host: "127.0.0.1", port: Number(port), reconnectStrategy: false } });
  client.on("error", () => {});
  await client.connect();
  const version = await client.sendCommand(["VERSION"]);
  const subscriber = client.duplicate();
  subscriber.on("error", () => {});
  await subscriber.connect();
  let received;
  const got = new Promise((resolve) => {
    received = resolve;
  });
  await subscriber.subscribe(channel, (text, from) => received({ channel: from, message: text }));
  const receivers = await publishUntilTaken(() => client.publish(channel, message));
  const delivered = await got;
  const set = await client.set("nobody", "x");
  await subscriber.unsubscribe(channel);
  const quit = await client.sendCommand(["QUIT"]);
  subscriber.destroy();
  client.destroy();
  return { version, receivers, delivered, set, quit };
}

async function withIoredis(readyCheck) {
  const Redis = require("ioredis");
  const options = {
    host: "127.0.0.1",
    port: Number(port),
    retryStrategy: () => null,
    maxRetriesPerRequest: 0,
    enableReadyCheck: readyCheck,
  };
  const client = new Redis(options);
  client.on("error", () => {});
  const version = await client.call("VERSION");
  const subscriber = new Redis(options);
  subscriber.on("error", () => {});
  const got = new Promise((resolve) => {
    subscriber.on("message", (from, text) => resolve({ channel: from, message: text }));
  });
  await subscriber.subscribe(channel);
  const receivers = await publishUntilTaken(() => client.publish(channel, message));
  const delivered = await got;
  const set = await client.set("nobody", "x");
  await subscriber.unsubscribe(channel);
  const quit = await client.quit();
  subscriber.disconnect();
  return { version, receivers, delivered, set, quit };
}

const runs = {
  redis: () => withNodeRedis("redis"),
  redis5: () => withNodeRedis("redis5"),
  ioredis: () => withIoredis(true),
  "ioredis-no-ready-check": () => withIoredis(false),
};
runs[kind]().then(
  (result) => {
    console.log(JSON.stringify(result));
    process.exit(0);
  },
  (error) => {
    console.log(JSON.stringify({ error: String(error && error.message ? error.message : error) }));
    process.exit(1);
  },
);
