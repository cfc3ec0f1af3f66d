"""Blocking wrappers around the real peers the tests drive: the Python
`websockets` client (a browser), a `redis` subscriber and `redis-cli`."""

import asyncio
import json
import queue
import socket
import struct
import subprocess
import threading
import time

import redis
import websockets
from websockets.exceptions import ConnectionClosed

from handshake import upgrade_request
from service import wait_until

TIMEOUT = 10.0


class WsClient:
    """A WebSocket client on its own event loop thread. `connect` raises
    what websockets raises (InvalidStatusCode for a refused handshake)."""

    def __init__(self, url, origin=None):
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        try:
            # No client pings: the test decides every frame that goes out.
            self.ws = self._run(self._connect(url, origin))
        except BaseException:
            self._shutdown()
            raise

    @staticmethod
    async def _connect(url, origin):
        # Made inside the loop: the client binds to the loop current at its creation.
        return await websockets.connect(url, origin=origin, ping_interval=None, max_size=None,
                                        open_timeout=TIMEOUT, close_timeout=2)

    def _run(self, coro, timeout=TIMEOUT):
        return asyncio.run_coroutine_threadsafe(
            asyncio.wait_for(coro, timeout), self._loop).result(timeout + 1)

    @property
    def local_port(self):
        return self.ws.local_address[1]

    def send(self, message):
        self._run(self.ws.send(message))

    def send_raw_text(self, payload):
        """Sends bytes as one text frame without UTF-8 checks."""
        self._run(self.ws.write_frame(True, websockets.frames.OP_TEXT, payload))

    def ping(self, payload):
        """Sends a ping and waits for the pong with the same payload."""
        async def ping_and_wait():
            await (await self.ws.ping(payload))
        self._run(ping_and_wait())

    def recv(self, timeout=TIMEOUT):
        return self._run(self.ws.recv(), timeout)

    def try_recv(self, timeout):
        """The next message, or None when none arrives in `timeout` s."""
        try:
            return self.recv(timeout)
        except (asyncio.TimeoutError, TimeoutError):
            return None

    def wait_closed(self, timeout=TIMEOUT):
        """Waits for the end of the connection; returns the close frame
        received from the server, or None when none came."""
        self._run(self.ws.wait_closed(), timeout)
        return self.ws.close_rcvd

    def closed_by_peer(self, timeout=TIMEOUT):
        """Reads until the connection ends; True when it did in time."""
        try:
            while True:
                self.recv(timeout)
        except ConnectionClosed:
            return True

    def close(self):
        """Closes with status 1000 and waits for the answer; idempotent."""
        if self._loop.is_closed():
            return
        try:
            self._run(self.ws.close(), 5)
        except Exception:
            pass  # already closed by the server
        self._shutdown()

    def _shutdown(self):
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=5)
        self._loop.close()


class Subscriber:
    """A `redis` package connection subscribed to channels of the control
    port, over TCP or at `unix_socket_path`. Ping frames (the text PING)
    are skipped by `next_message`."""

    def __init__(self, port, *channels, unix_socket_path=None):
        self.client = redis.Redis(host="127.0.0.1", port=port, unix_socket_path=unix_socket_path,
                                  socket_timeout=TIMEOUT)
        self.pubsub = self.client.pubsub()
        self.pubsub.subscribe(*channels)
        self.confirmations = [self._next(TIMEOUT) for _ in channels]

    def _next(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            item = self.pubsub.get_message(timeout=max(0.0, deadline - time.monotonic()))
            if item is not None:
                return item
        return None

    def next_message(self, timeout=TIMEOUT):
        """The next published payload (bytes), or None on time-out."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            item = self._next(left)
            if item is None:
                return None
            if item["type"] == "message" and item["data"] != b"PING":
                return item["data"]

    def close(self):
        self.pubsub.close()  # disconnects its connection
        self.client.connection_pool.disconnect()


def event_of(ws, subscriber, message):
    """Sends `message` and returns the raw JSON event published for it."""
    if isinstance(message, bytes):
        ws.send_raw_text(message)
        text = message.decode("utf-8", "replace")
    else:
        ws.send(message)
        text = message
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        raw = subscriber.next_message(deadline - time.monotonic())
        if raw is not None and json.loads(raw)["message"] == text:
            return raw
    raise AssertionError("no event published for %r" % (message,))


def push_until_received(push, ws, expected, attempts=20, wait=0.5):
    """Runs `push()` (a SET) until `ws` receives `expected`: a SET sent right
    after the handshake may come before the client is registered, and a
    SET for a UUID with no client is dropped. Each push waits `wait` seconds
    for its message before the next is sent."""
    for _ in range(attempts):
        push()
        got = ws.try_recv(wait)
        if got is not None:
            assert got == expected
            return
    raise AssertionError("client never received %r" % (expected,))


def redis_cli(port, *args):
    """Runs one redis-cli command and returns its stdout without the line end."""
    done = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(port), *args],
                          capture_output=True, timeout=TIMEOUT, check=True)
    return done.stdout.decode().rstrip("\n")


class RedisCliSubscriber:
    """`redis-cli SUBSCRIBE` as a process; its output lines are queued."""

    def __init__(self, port, *channels):
        self.proc = subprocess.Popen(["redis-cli", "-h", "127.0.0.1", "-p", str(port),
                                      "SUBSCRIBE", *channels],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip(b"\n"))

    def next_line(self, timeout=TIMEOUT):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("redis-cli printed nothing within %.0f s" % timeout)

    def next_frame(self, timeout=TIMEOUT):
        """One frame of three elements, as three lines."""
        return [self.next_line(timeout) for _ in range(3)]

    def next_message_frame(self, timeout=TIMEOUT):
        """The next message frame that is not a ping."""
        while True:
            frame = self.next_frame(timeout)
            if frame[0] != b"message" or frame[2] != b"PING":
                return frame

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=TIMEOUT)
        self.proc.stdout.close()


def end_subscriptions(port, channels):
    """A subscriber that went away is noticed at the gateway's next write to
    it. Publishing until no writer takes a message makes those writes happen
    now, so the stop does not wait for the next ping."""
    control = redis.Redis(host="127.0.0.1", port=port, socket_timeout=5)
    try:
        for channel in set(channels):
            wait_until(lambda: control.publish(channel, "bye") == 0, 10,
                       "the subscriptions of %r to end" % channel)
    except (redis.RedisError, AssertionError):
        pass  # the service may be gone already; the stop is bounded anyway
    finally:
        control.connection_pool.disconnect()


def read_until_closed(sock):
    """Everything the peer sends on a plain socket until it closes the connection."""
    received = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return received
        received += chunk


class RawWebSocket:
    """A WebSocket client on a plain socket: it writes frames byte for byte
    as the test builds them, and reads only when the test says so."""

    def __init__(self, port, uuid, timeout=TIMEOUT, extensions=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.sendall(upgrade_request("localhost", "/proxy?uuid=" + uuid, extensions=extensions))
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            assert chunk, "handshake not answered"
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101 "), head
        self.head = head

    def send_header(self, opcode, length, fin=True):
        """A masked frame header (zero key) declaring `length` payload bytes."""
        self.sock.sendall(struct.pack("!BBQ", (0x80 if fin else 0) | opcode, 0x80 | 127, length) + b"\0\0\0\0")

    def send_frame(self, opcode, payload, fin=True):
        self.send_header(opcode, len(payload), fin)
        self.sock.sendall(payload)

    def read_to_end(self):
        """Every byte until the service closes the connection."""
        data, self.buffer = self.buffer, b""
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return data
            data += chunk

    def _need(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return False
            self.buffer += chunk
        return True

    def read_frame(self):
        """(opcode, payload) of the next frame; None at the end of the stream."""
        if not self._need(2):
            return None
        opcode, length = self.buffer[0] & 0x0F, self.buffer[1] & 0x7F
        offset = 2
        if length == 126:
            self._need(4)
            length, offset = struct.unpack("!H", self.buffer[2:4])[0], 4
        elif length == 127:
            self._need(10)
            length, offset = struct.unpack("!Q", self.buffer[2:10])[0], 10
        if not self._need(offset + length):
            return None
        payload = self.buffer[offset:offset + length]
        self.buffer = self.buffer[offset + length:]
        return opcode, payload

    def read_texts(self, count):
        """The next `count` text payloads; pings in between are skipped."""
        texts = []
        while len(texts) < count:
            frame = self.read_frame()
            assert frame is not None, "stream ended after %d of %d messages" % (len(texts), count)
            if frame[0] == 0x1:
                texts.append(frame[1])
        return texts

    def read_to_close(self):
        """The frames until the service's close frame; returns its payload."""
        while True:
            frame = self.read_frame()
            assert frame is not None, "stream ended without a close frame"
            if frame[0] == 0x8:
                return frame[1]

    def close(self):
        self.sock.close()
