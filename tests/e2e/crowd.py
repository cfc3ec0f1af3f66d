"""Cheap peers for tests that need thousands of them at once: a WebSocket
client and a RESP client written out by hand on asyncio streams (the
`websockets` and `redis` packages cost too much per connection for that),
and a thread that runs an asyncio loop for blocking test code."""

import asyncio
import base64
import os
import struct
import threading

from handshake import upgrade_request

OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10
# The server's frames this client accepts at most; the tests send no more.
MAX_FRAME = 256 * 1024 * 1024
MAX_HANDSHAKE = 16 * 1024


class HandshakeRefused(Exception):
    pass


def mask(payload, key):
    """XORs payload with the 4-byte key, as one big integer operation."""
    if not payload or key == b"\0\0\0\0":
        return payload
    repeated = (key * (len(payload) // 4 + 1))[:len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")).to_bytes(len(payload), "big")


def frame(opcode, payload=b"", fin=True, key=None):
    """One masked client frame; key None draws a random masking key."""
    key = os.urandom(4) if key is None else key
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n <= 0xFFFF:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + key + mask(payload, key)


class WsPeer:
    """One WebSocket client connection. `recv` answers pings itself and
    returns (opcode, payload) of the next text, binary or close frame."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.local_port = writer.get_extra_info("sockname")[1]

    @classmethod
    async def connect(cls, host, port, query="", origin=None, local_host=None):
        reader, writer = await asyncio.open_connection(
            host, port, local_addr=(local_host, 0) if local_host else None, limit=MAX_HANDSHAKE)
        writer.write(upgrade_request("%s:%d" % (host, port), "/proxy" + ("?" + query if query else ""),
                                     key=base64.b64encode(os.urandom(16)).decode(), origin=origin))
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError) as err:
            writer.close()
            raise HandshakeRefused("no handshake answer: %r" % err) from None
        if not head.startswith(b"HTTP/1.1 101 "):
            writer.close()
            raise HandshakeRefused(head.split(b"\r\n", 1)[0].decode(errors="replace"))
        return cls(reader, writer)

    async def send(self, opcode, payload=b"", fin=True, key=None):
        self.writer.write(frame(opcode, payload, fin, key))
        await self.writer.drain()

    async def send_text(self, payload):
        await self.send(OP_TEXT, payload)

    async def _frame(self):
        first, second = await self.reader.readexactly(2)
        if second & 0x80:
            raise ValueError("masked frame from the server")
        n = second & 0x7F
        if n == 126:
            n = struct.unpack(">H", await self.reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", await self.reader.readexactly(8))[0]
        if n > MAX_FRAME:
            raise ValueError("frame of %d bytes" % n)
        return first & 0x80, first & 0x0F, await self.reader.readexactly(n)

    async def recv(self):
        """The next message; (OP_CLOSE, payload) for a close frame. Raises
        asyncio.IncompleteReadError when the connection ends without one."""
        parts, kind = [], None
        while True:
            fin, opcode, payload = await self._frame()
            if opcode == OP_PING:
                await self.send(OP_PONG, payload)
                continue
            if opcode in (OP_PONG, OP_CLOSE):
                if opcode == OP_CLOSE:
                    return OP_CLOSE, payload
                continue
            kind = opcode if opcode != OP_CONTINUATION else kind
            parts.append(payload)
            if fin:
                return kind, b"".join(parts)

    def abort(self):
        """Drops the TCP connection without a close frame."""
        self.writer.transport.abort()

    async def close(self):
        """Sends a close frame (1000) and drops the connection."""
        try:
            await self.send(OP_CLOSE, struct.pack(">H", 1000))
        except ConnectionError:
            pass
        self.writer.close()


def resp_command(*args):
    out = [b"*%d\r\n" % len(args)]
    for arg in args:
        arg = arg if isinstance(arg, bytes) else str(arg).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(arg), arg))
    return b"".join(out)


async def read_reply(reader):
    """One RESP reply: bytes for status, error and bulk (None for -1),
    int for an integer, a list for an array. Errors come back as
    b"-..." so that callers see them."""
    line = (await reader.readuntil(b"\r\n"))[:-2]
    kind, rest = line[:1], line[1:]
    if kind in (b"+", b"-"):
        return line if kind == b"-" else rest
    if kind == b":":
        return int(rest)
    if kind == b"$":
        n = int(rest)
        if n < 0:
            return None
        return (await reader.readexactly(n + 2))[:-2]
    if kind == b"*":
        return [await read_reply(reader) for _ in range(int(rest))]
    raise ValueError("not a RESP reply: %r" % line)


class RespPeer:
    """One control-port connection sending commands one at a time."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @classmethod
    async def connect(cls, host, port):
        reader, writer = await asyncio.open_connection(host, port)
        return cls(reader, writer)

    async def command(self, *args):
        self.writer.write(resp_command(*args))
        await self.writer.drain()
        return await read_reply(self.reader)

    async def close(self):
        self.writer.close()


class LoopThread:
    """An asyncio loop on a thread of its own; `run` blocks for a result."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self._thread.start()

    def run(self, coro, timeout):
        return asyncio.run_coroutine_threadsafe(asyncio.wait_for(coro, timeout), self.loop).result(timeout + 5)

    def close(self):
        async def cancel_rest():
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        try:
            asyncio.run_coroutine_threadsafe(cancel_rest(), self.loop).result(15)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(timeout=10)
            self.loop.close()
