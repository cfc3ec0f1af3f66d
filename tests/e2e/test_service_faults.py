"""The service under faults of its peers and its load: a FastCGI application
killed in the middle of its answers, a control subscriber that stops
reading, an HTTP client that never finishes its headers, thousands of
connections that send nothing, a 100 MiB WebSocket message, and a stop
while 5,000 clients are connected and commands are in flight. Each time
the process stays up (or stops in order), the other peers go on being
served, and what was held is given back."""

import asyncio
import hashlib
import json
import os
import random
import re
import resource
import signal
import socket
import struct
import time

import pytest

import crowd
import fastcgi
import killable_fcgi
from clients import event_of, redis_cli
from service import sanitizer_build, torn_lines, wait_until

HTTP_READ_TIMEOUT = 30  # the whole request must arrive within this many seconds


def open_fds(gate):
    return len(os.listdir("/proc/%d/fd" % gate.proc.pid))


def rss_kib(gate):
    with open("/proc/%d/status" % gate.proc.pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for wsgate")


@pytest.fixture
def fd_limit():
    """need(n): raises this process's open-file limit, which wsgate inherits,
    to at least n (skips when the hard limit is lower)."""
    saved = resource.getrlimit(resource.RLIMIT_NOFILE)

    def need(count):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < count:
            pytest.skip("open-file hard limit %d is below the %d this test needs" % (hard, count))
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, count), hard))

    yield need
    resource.setrlimit(resource.RLIMIT_NOFILE, saved)


@pytest.fixture
def loop():
    thread = crowd.LoopThread()
    yield thread
    thread.close()


def number(gate):
    return int(redis_cli(gate.admin_port, "NUMBER"))


# --- a FastCGI application killed in the middle of its answers -------------

@pytest.mark.concurrency
def test_fastcgi_application_killed_mid_answer(start_wsgate, killable_app, ws_clients):
    """Clients whose answers were cut inside a record or inside the header
    block are ended with a logged error; an answer cut between records after
    its header block is the body so far (the end of the connection ends the
    answer). Nothing else reaches any client, and once the application is
    back on its port the next client is served as before."""
    gate = start_wsgate(fcgi_server="127.0.0.1:%d" % killable_app.port, script_filename="/srv/app.php")
    per_cut = 4
    clients = {}
    for cut in sorted(c.decode() for c in killable_fcgi.CUTS):
        for i in range(per_cut):
            uuid = "%s-%d" % (cut, i)
            clients[uuid] = (cut, ws_clients(gate.ws_url + "?uuid=" + uuid))
    for cut, client in clients.values():
        client.send(cut)
    for _ in clients:
        assert killable_app.stdout.readline() == "held\n"
    killable_app.kill()
    killable_app.wait(timeout=10)

    for uuid, (cut, client) in clients.items():
        port = client.local_port
        if cut == "after-header-block":
            assert client.recv() == "partial body"
            client.send("app is gone")  # the next exchange cannot connect
            assert client.closed_by_peer()
            gate.wait_log(re.compile(r"dial tcp 127\.0\.0\.1:%d: connect: .+" % killable_app.port))
        else:
            assert client.closed_by_peer(), uuid  # and nothing was received before the end
            gate.wait_log(re.compile(r"client 127\.0\.0\.1:%d\[%s\] read fcgi response failed .+"
                                     % (port, re.escape(uuid))))
        gate.wait_log("client 127.0.0.1:%d[%s] disconnected" % (port, uuid))
    wait_until(lambda: number(gate) == 0, 10, "every client to be removed")

    app = fastcgi.FakeApplication(lambda request: fastcgi.answer(b"back: " + request.stdin),
                                  port=killable_app.port)
    try:
        client = ws_clients(gate.ws_url + "?uuid=after")
        client.send("hello")
        assert client.recv() == "back: hello"
    finally:
        app.close()


# --- a control subscriber that stops reading ------------------------------

def stalled_subscriber(port, *channels):
    """A raw control connection with a small receive buffer that subscribes
    and then never reads again."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    sock.sendall(crowd.resp_command("SUBSCRIBE", *channels))
    sock.settimeout(10)
    confirmations = b""
    while confirmations.count(b"subscribe") < len(channels):
        confirmations += sock.recv(4096)
    return sock


@pytest.mark.concurrency
def test_stalled_subscriber_is_queued_for_then_closed_without_holding_anyone(start_wsgate, ws_clients, subscribers,
                                                                             redis_clients):
    gate = start_wsgate(settings={"subscriber_queue_bytes": "4m"})
    stalled = stalled_subscriber(gate.admin_port, "*", "fill")
    stalled_addr = "127.0.0.1:%d" % stalled.getsockname()[1]
    control = redis_clients(gate.admin_port)
    live = subscribers(gate.admin_port, "*")
    # Far more than its socket buffers take, less than its queue's bound:
    # every publish is queued for it, and nobody waits for it meanwhile.
    chunk = b"f" * 65536
    for _ in range(40):
        assert control.publish("fill", chunk) == 1
    for i in range(50):
        assert control.publish("*", "p%d" % i) == 2
        assert live.next_message() == b"p%d" % i
    client = ws_clients(gate.ws_url + "?uuid=talker")
    for i in range(20):
        event_of(client, live, "event %d" % i)
    # Past the bound its connection is closed, as redis-server does.
    while "client %s closed for being too slow: over 4194304 bytes queued" % stalled_addr not in gate.messages():
        assert control.publish("fill", chunk) in (0, 1)
    gate.wait_log("client closed %s" % stalled_addr)
    gate.wait_log("client %s closed" % stalled_addr, count=2)  # its two writers
    assert control.publish("fill", "x") == 0
    assert control.execute_command("NUMBER") == 1
    stalled.close()


@pytest.mark.concurrency
def test_subscriber_reset_while_its_write_waits_ends_with_the_write_error(start_wsgate, redis_clients):
    gate = start_wsgate()
    stalled = stalled_subscriber(gate.admin_port, "fill")
    stalled_addr = "127.0.0.1:%d" % stalled.getsockname()[1]
    control = redis_clients(gate.admin_port)
    for _ in range(200):  # enough to leave a write waiting for the peer
        assert control.publish("fill", b"f" * 65536) == 1
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    stalled.close()  # a reset: its waiting write fails and its writers end
    gate.wait_log(re.compile(r"write replay to %s failed .+" % re.escape(stalled_addr)))
    gate.wait_log("client closed %s" % stalled_addr)
    wait_until(lambda: control.publish("fill", "x") == 0 and
               "publish message to fill[0:0]" in gate.messages(), 10, "the stalled writers to be gone")


# --- connections that hold the HTTP listener ------------------------------

@pytest.mark.concurrency
def test_http_client_that_never_ends_its_headers_is_cut(start_wsgate, ws_clients):
    """A header line every second keeps the connection busy but never makes a
    request: it is closed once the request has taken 30 s, while everybody
    else is served."""
    gate = start_wsgate()
    slow = socket.create_connection(("127.0.0.1", gate.http_port))
    started = time.monotonic()
    slow.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    slow.settimeout(1.0)
    served = False
    ended_at = None
    line = 0
    while time.monotonic() - started < HTTP_READ_TIMEOUT + 15:
        try:
            if slow.recv(4096) == b"":
                ended_at = time.monotonic() - started
                break
        except socket.timeout:
            pass
        except ConnectionResetError:
            ended_at = time.monotonic() - started
            break
        try:
            slow.sendall(b"X-Slow-%d: still coming\r\n" % line)
        except (BrokenPipeError, ConnectionResetError):
            ended_at = time.monotonic() - started
            break
        line += 1
        if not served:  # others are served meanwhile
            client = ws_clients(gate.ws_url + "?uuid=meanwhile")
            client.send("hello")
            assert redis_cli(gate.admin_port, "NUMBER") == "1"
            served = True
    slow.close()
    assert ended_at is not None, "the slow request was never cut"
    assert HTTP_READ_TIMEOUT - 1 <= ended_at, "cut after %.1f s" % ended_at
    assert gate.proc.poll() is None


@pytest.mark.concurrency
def test_thousands_of_silent_connections(start_wsgate, ws_clients, fd_limit):
    """4,000 HTTP connections and 1,000 control connections that send nothing:
    both listeners go on serving, the HTTP ones are closed after 30 s, and
    the service's descriptors come back to where they were."""
    http_count, control_count = 4000, 1000
    fd_limit(http_count + control_count + 1000)
    gate = start_wsgate()
    baseline = open_fds(gate)
    silent = [socket.create_connection(("127.0.0.1", gate.http_port)) for _ in range(http_count)]
    idle_control = [socket.create_connection(("127.0.0.1", gate.admin_port)) for _ in range(control_count)]
    try:
        opened = time.monotonic()
        # The baseline may still count the readiness probes' connections.
        wait_until(lambda: open_fds(gate) >= baseline + http_count + control_count - 5, 20,
                   "wsgate to accept every silent connection")
        client = ws_clients(gate.ws_url + "?uuid=served")
        assert redis_cli(gate.admin_port, "SET", "served", "x") == "OK"
        assert redis_cli(gate.admin_port, "NUMBER") == "1"
        if time.monotonic() - opened < HTTP_READ_TIMEOUT - 5:
            for sock in silent[:20]:  # still open well before the cut
                sock.setblocking(False)
                with pytest.raises(BlockingIOError):
                    sock.recv(1)

        def all_cut():
            for sock in silent:
                sock.setblocking(False)
                try:
                    if sock.recv(1) != b"":
                        raise AssertionError("a silent connection got data")
                except BlockingIOError:
                    return False
                except ConnectionResetError:
                    pass
            return True
        wait_until(all_cut, HTTP_READ_TIMEOUT + 20, "every silent HTTP connection to be closed")
        client.close()
    finally:
        for sock in silent + idle_control:
            sock.close()
    wait_until(lambda: number(gate) == 0, 10, "the WebSocket client to be removed")
    gate.wait_log(re.compile(r"client closed 127\.0\.0\.1:\d+"), count=control_count, timeout=20)
    wait_until(lambda: open_fds(gate) <= baseline, 20,
               "wsgate's descriptors to come back to %d" % baseline)


# --- a 100 MiB message ------------------------------------------------------

BIG = 100 * 1024 * 1024


class HashingApplication(fastcgi.OneConnectionApplication):
    """A FastCGI application that reads a request's body as it streams in and
    answers with its length and SHA-256, without keeping it."""

    def __init__(self):
        super().__init__(io_timeout=60)

    def serve(self, conn):
        digest, length = hashlib.sha256(), 0
        while True:
            rec = fastcgi.read_record(conn)
            if rec.type == fastcgi.STDIN:
                if not rec.content:
                    break
                digest.update(rec.content)
                length += len(rec.content)
        conn.sendall(fastcgi.answer(b"%d %s" % (length, digest.hexdigest().encode())))


def big_message_frames(payload, fragment):
    """Client frames with the zero masking key, which leaves the payload as
    it is (no masking cost in Python); fragment 0 sends one frame."""
    zero = b"\0\0\0\0"
    if not fragment:
        yield crowd.frame(crowd.OP_TEXT, payload, key=zero)
        return
    for start in range(0, len(payload), fragment):
        opcode = crowd.OP_TEXT if start == 0 else crowd.OP_CONTINUATION
        yield crowd.frame(opcode, payload[start:start + fragment], fin=start + fragment >= len(payload), key=zero)


async def send_frames(peer, frames):
    for data in frames:
        peer.writer.write(data)
        await peer.writer.drain()


@pytest.mark.parametrize("fragment", [0, 1024 * 1024], ids=["one-frame", "1MiB-fragments"])
def test_hundred_mib_message(start_wsgate, subscribers, loop, fragment):
    """With max_message_bytes and client_event_bytes raised above it, a 100 MiB
    message is published whole and forwarded whole, the answer comes back, the
    connection goes on, and the memory it took is given back."""
    app = HashingApplication()
    try:
        gate = start_wsgate(fcgi_server=app.address, script_filename="/srv/app.php",
                            settings={"max_message_bytes": "128m", "client_event_bytes": "256m"})
        events = subscribers(gate.admin_port, "*")
        peer = loop.run(crowd.WsPeer.connect("127.0.0.1", gate.http_port, "uuid=big"), 10)
        before = rss_kib(gate)
        payload = bytes(random.Random(7).choice(b"abcdefghij") for _ in range(256)) * (BIG // 256)
        expected = "%d %s" % (BIG, hashlib.sha256(payload).hexdigest())

        loop.run(send_frames(peer, big_message_frames(payload, fragment)), 120)
        assert loop.run(peer.recv(), 120) == (crowd.OP_TEXT, expected.encode())
        event = events.next_message(timeout=120)
        assert event is not None, "no event for the big message"
        message = json.loads(event)["message"]
        assert len(message) == BIG and message.encode() == payload
        del event, message, payload

        # The message was held a few times over while it went through (frame,
        # event, log line); all of it is freed once it is out, also while the
        # connection stays idle. A sanitizer's allocator keeps freed memory
        # aside, so the figure means nothing there.
        if not sanitizer_build(os.environ["WSGATE_BUILD_DIR"]):
            wait_until(lambda: rss_kib(gate) < before + 64 * 1024, 20,
                       "wsgate's memory to come back near %d KiB (now %d KiB)" % (before, rss_kib(gate)))
        assert small_event_after(loop, peer, events)  # the connection is still served
        loop.run(peer.close(), 10)
    finally:
        app.close()


def small_event_after(loop, peer, events, attempts=3):
    """Sends a small message until its event arrives: the subscriber's writer
    may still be finishing the big one when the first is published."""
    for _ in range(attempts):
        loop.run(peer.send_text(b"small after big"), 10)
        raw = events.next_message(timeout=3)
        if raw is not None and json.loads(raw)["message"] == "small after big":
            return True
    return False


# --- a stop under load ------------------------------------------------------

CROWD = 5000


async def connect_crowd(port, count, concurrency=200):
    gate = asyncio.Semaphore(concurrency)

    async def one(i):
        async with gate:
            return await crowd.WsPeer.connect("127.0.0.1", port, "uuid=c%d" % i)
    return await asyncio.gather(*(one(i) for i in range(count)))


async def drain(peer, received):
    """Reads one client's frames until its connection ends."""
    try:
        while True:
            opcode, payload = await peer.recv()
            if opcode == crowd.OP_CLOSE:
                return
            received.append(payload)
    except (asyncio.IncompleteReadError, ConnectionError):
        return


async def command_loop(port, stop, seen, rng):
    """One control connection sending commands at random until `stop`."""
    peer = await crowd.RespPeer.connect("127.0.0.1", port)
    commands = [("SET", "*", "to all"), ("NUMBER",), ("PUBLISH", "*", "published"), ("VERSION",),
                ("DEL", "no-such-client")]
    try:
        while not stop.is_set():
            command = rng.choice(commands + [("SET", "c%d" % rng.randrange(CROWD), "to one")])
            reply = await peer.command(*command)
            seen.append((command[0], reply))
    except (ConnectionError, asyncio.IncompleteReadError):
        pass  # the process ended under it
    finally:
        await peer.close()


@pytest.mark.concurrency
def test_sigterm_with_5000_clients_and_commands_in_flight(start_wsgate, loop, fd_limit):
    fd_limit(CROWD * 2 + 1000)
    gate = start_wsgate()
    peers = loop.run(connect_crowd(gate.http_port, CROWD), 120)
    received = [[] for _ in peers]
    readers = [asyncio.run_coroutine_threadsafe(drain(peer, got), loop.loop) for peer, got in zip(peers, received)]
    wait_until(lambda: number(gate) == CROWD, 60, "every client to be registered")

    stop_commands = asyncio.Event()
    seen = []
    rng = random.Random(1)
    commanders = [asyncio.run_coroutine_threadsafe(command_loop(gate.admin_port, stop_commands, seen, rng),
                                                   loop.loop) for _ in range(8)]
    talkers = [asyncio.run_coroutine_threadsafe(peer.send_text(b"from %d" % i), loop.loop)
               for i, peer in enumerate(peers[:500])]
    wait_until(lambda: len(seen) > 200, 60, "commands to be answered")
    for talker in talkers:
        talker.result(30)

    stopping = time.monotonic()
    gate.signal(signal.SIGTERM)
    status = gate.wait_exit()
    took = time.monotonic() - stopping
    loop.loop.call_soon_threadsafe(stop_commands.set)
    for commander in commanders:
        commander.result(30)
    for reader in readers:
        reader.result(30)

    # Within its bound (wait_exit allows 20 s): the stop waits up to 10 s for
    # the open control connections, then goes on.
    assert status == 0, "exit status %s after %.1f s" % (status, took)
    messages = gate.messages()
    order = [gate.index_of(line) for line in ("catch exit signal", "redis server will shutdown",
                                              "redis server stop at 127.0.0.1:%d" % gate.admin_port)]
    assert order == sorted(order)
    assert messages[-1] == "all server shutdown"
    with open(gate.log_path, "rb") as log:
        torn = torn_lines(log.read())
    assert not torn, "torn log lines: %r" % [line[:200] for line in torn[:5]]
    # Only what was sent reached the clients.
    allowed = {b"to all", b"to one"}
    assert all(set(got) <= allowed for got in received)
    assert {name for name, reply in seen} >= {"SET", "NUMBER"}
