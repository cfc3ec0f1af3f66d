"""What must not stop the service or leave it wrong: a hangup or user signal,
a log reader that went away or stopped reading, a log file at its size
limit, many handshakes with one UUID at once, a FastCGI
application that never answers while clients are disconnected, and a stop
with an answer still on its way."""

import asyncio
import json
import os
import re
import resource
import select
import signal
import socket
import subprocess
import threading
import time

import pytest
import redis

import fastcgi
from clients import event_of, push_until_received, redis_cli
from crowd import OP_CLOSE, HandshakeRefused, LoopThread, WsPeer
from service import POLL, Wsgate, sanitizer_build, torn_lines, wait_until

pytestmark = pytest.mark.concurrency


@pytest.mark.parametrize("signum, line", [
    (signal.SIGHUP, "catch hangup signal"),
    (signal.SIGUSR1, "catch user signal 1, ignored"),
    (signal.SIGUSR2, "catch user signal 2, ignored"),
])
def test_hangup_and_user_signals_are_logged_and_ignored(start_wsgate, signum, line):
    gate = start_wsgate()
    for count in (1, 2):
        gate.signal(signum)
        gate.wait_log(line, count=count)
    assert redis_cli(gate.admin_port, "VERSION") == "0.0.6"
    assert gate.proc.poll() is None


def test_log_file_at_its_size_limit_does_not_stop_service(start_wsgate):
    gate = start_wsgate()
    gate.wait_log("redis protocol server run at 127.0.0.1:%d" % gate.admin_port)
    # The kernel raises SIGXFSZ at the write that would pass the limit.
    limit = os.path.getsize(gate.log_path) + 4096
    resource.prlimit(gate.proc.pid, resource.RLIMIT_FSIZE, (limit, limit))
    wait_until(lambda: redis_cli(gate.admin_port, "NUMBER") == "0" and os.path.getsize(gate.log_path) >= limit,
               10, "the log to reach its size limit")
    for _ in range(20):  # lines logged past the limit
        assert redis_cli(gate.admin_port, "NUMBER") == "0"
    assert gate.proc.poll() is None
    assert gate.stop() == 0


def start_logging_to_pipe(wsgate_binary, tmp_path, **config):
    """A wsgate whose standard output is a pipe; returns it, the pipe's read
    end and the first log lines read from it."""
    gate = Wsgate(wsgate_binary, str(tmp_path), **config)
    gate.proc.kill()
    gate.proc.wait()
    reader, writer = os.pipe()
    gate.proc = subprocess.Popen([wsgate_binary, "-config", gate.config_path], cwd=str(tmp_path),
                                 stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.DEVNULL)
    os.close(writer)
    seen = b""

    def first_lines():
        nonlocal seen
        seen += os.read(reader, 65536)
        return b"redis protocol server run at" in seen
    wait_until(first_lines, 10, "the first log lines")
    gate.wait_ready()
    return gate, reader, seen


def test_lost_log_reader_does_not_stop_service(wsgate_binary, tmp_path):
    # Standard output to a pipe whose reader goes away: every log line then
    # meets a broken pipe.
    gate, reader, _ = start_logging_to_pipe(wsgate_binary, tmp_path)
    try:
        os.close(reader)
        for _ in range(50):  # log lines written after the reader left
            assert redis_cli(gate.admin_port, "NUMBER") == "0"
        assert gate.proc.poll() is None
        gate.proc.send_signal(signal.SIGTERM)
        assert gate.proc.wait(timeout=20) == 0
    finally:
        gate.kill()


# A SET of this size is logged twice, each line cut to 4 KiB.
FLOOD_PAYLOAD = "x" * 4096
# About 160 MiB of log lines: past the pipe, the sink's batches and its bound.
FLOOD_COMMANDS = 20000
DROPPED_LINE = re.compile(rb"log writes fell behind, (\d+) lines dropped")
# What the process may hold beyond the log's 64 MiB bound.
MEMORY_BEYOND_BOUND = 100 << 20
# Time for the reader to take the 64 MiB that waited, and the line after them.
REPORT_TIMEOUT = 60


def reported_drops(log, start=0, end=None):
    """The sum of the counts that the dropped-lines lines of log[start:end] give."""
    return sum(int(count) for count in DROPPED_LINE.findall(log, start, len(log) if end is None else end))


def test_stalled_log_reader_costs_log_lines_not_service(wsgate_binary, tmp_path, ws_clients, subscribers):
    gate, reader, drained = start_logging_to_pipe(wsgate_binary, tmp_path)
    drained = bytearray(drained)
    try:
        client = ws_clients(gate.ws_url + "?uuid=alice")
        subscriber = subscribers(gate.admin_port, "*")
        # The reader stops reading: each command below waits at most the
        # client's socket timeout, as a frozen service would make it.
        control = redis.Redis(host="127.0.0.1", port=gate.admin_port, socket_timeout=10)
        for start in range(0, FLOOD_COMMANDS, 500):
            pipe = control.pipeline(transaction=False)
            for i in range(start, start + 500):
                pipe.set("nobody%d" % i, FLOOD_PAYLOAD)
            assert all(pipe.execute())
        assert control.execute_command("NUMBER") == 1
        # The WebSocket side too: a message becomes an event, a push arrives.
        assert json.loads(event_of(client, subscriber, "still here"))["message"] == "still here"
        push_until_received(lambda: control.set("alice", "pushed"), client, "pushed")
        dropped = control.info("stats")["log_lines_dropped"]
        assert dropped > 0
        # A sanitizer's allocator keeps freed memory aside by design: no bound to check there.
        if not sanitizer_build(os.environ["WSGATE_BUILD_DIR"]):
            assert control.info("memory")["used_memory"] < (64 << 20) + MEMORY_BEYOND_BOUND
        assert gate.proc.poll() is None

        # Reading again: the log says how many lines it dropped, in one line.
        deadline = time.monotonic() + REPORT_TIMEOUT
        reported, scanned = 0, 0  # the whole lines up to `scanned` are counted
        while reported < dropped:
            assert time.monotonic() < deadline, "no line saying %d log lines were dropped" % dropped
            if select.select([reader], [], [], POLL)[0]:
                chunk = os.read(reader, 1 << 20)
                assert chunk, "the log ended without saying %d lines were dropped" % dropped
                drained.extend(chunk)
                line_end = drained.rfind(b"\n") + 1
                reported += reported_drops(drained, scanned, line_end)
                scanned = max(scanned, line_end)
        dropped = control.info("stats")["log_lines_dropped"]  # with those of the commands since
        control.close()
        gate.proc.send_signal(signal.SIGTERM)
        while True:  # the rest of the log, to its end
            chunk = os.read(reader, 1 << 20)
            if not chunk:
                break
            drained.extend(chunk)
        assert gate.proc.wait(timeout=20) == 0
        assert reported_drops(drained) == dropped
        assert not torn_lines(bytes(drained))
    finally:
        os.close(reader)
        gate.kill()


async def storm(gate, uuid, count):
    """`count` handshakes with one UUID at once; the peers that got in."""
    async def one():
        try:
            return await WsPeer.connect("127.0.0.1", gate.http_port, "uuid=" + uuid)
        except (HandshakeRefused, ConnectionError):
            return None
    peers = await asyncio.gather(*(one() for _ in range(count)))
    return [peer for peer in peers if peer]


async def open_after(peers, seconds):
    """The peers whose connection is still open after `seconds`."""

    async def still_open(peer):
        try:
            kind, _ = await asyncio.wait_for(peer.recv(), seconds)
            return kind != OP_CLOSE
        except asyncio.TimeoutError:
            return True
        except (asyncio.IncompleteReadError, ConnectionError):
            return False
    states = await asyncio.gather(*(still_open(peer) for peer in peers))
    return [peer for peer, is_open in zip(peers, states) if is_open]


async def ended(peer):
    try:
        while True:
            kind, _ = await peer.recv()
            if kind == OP_CLOSE:
                return True
    except (asyncio.IncompleteReadError, ConnectionError):
        return True


def test_same_uuid_storm_leaves_one_reachable_client(start_wsgate):
    gate = start_wsgate()
    loop = LoopThread()
    try:
        for _ in range(3):
            peers = loop.run(storm(gate, "twin", 20), 30)
            wait_until(lambda: redis_cli(gate.admin_port, "NUMBER") == "1", 10, "NUMBER 1")
            survivors = loop.run(open_after(peers, 1.0), 30)
            # The one registered connection is the only one left, and SET reaches it.
            assert len(survivors) == 1
            assert redis_cli(gate.admin_port, "SET", "twin", "hello") == "OK"
            assert loop.run(survivors[0].recv(), 10)[1] == b"hello"
        assert redis_cli(gate.admin_port, "DEL", "*") == "OK"
        assert loop.run(ended(survivors[0]), 10)
        wait_until(lambda: redis_cli(gate.admin_port, "NUMBER") == "0", 10, "NUMBER 0")
    finally:
        loop.close()


@pytest.fixture
def silent_application():
    """A FastCGI application that accepts every connection and never answers."""
    server = socket.create_server(("127.0.0.1", 0))
    held = []

    def accept():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            held.append(conn)
    threading.Thread(target=accept, daemon=True).start()
    yield server.getsockname()[1], held
    server.close()
    for conn in held:
        conn.close()


def timed_redis_cli(port, *args):
    started = time.monotonic()
    reply = redis_cli(port, *args)
    return reply, time.monotonic() - started


def test_stuck_application_delays_disconnect_boundedly(start_wsgate, silent_application):
    port, held = silent_application
    gate = start_wsgate(fcgi_server="127.0.0.1:%d" % port, script_filename="/srv/app.php")
    loop = LoopThread()
    try:
        names = ["stuck%d" % i for i in range(8)]
        peers = {name: loop.run(WsPeer.connect("127.0.0.1", gate.http_port, "uuid=" + name), 10)
                 for name in names}
        for peer in peers.values():
            loop.run(peer.send_text(b"never answered"), 10)
        wait_until(lambda: len(held) == len(names), 10, "every exchange to be in flight")

        # One client: DEL gives the exchange its grace time, then cancels it.
        reply, took = timed_redis_cli(gate.admin_port, "DEL", "stuck0")
        assert reply == "OK" and took < 9, took
        assert loop.run(ended(peers["stuck0"]), 10)
        # The rest at once: side by side, not one after another.
        reply, took = timed_redis_cli(gate.admin_port, "DEL", "*")
        assert reply == "OK" and took < 9, took
        for name in names[1:]:
            assert loop.run(ended(peers[name]), 10)
        wait_until(lambda: redis_cli(gate.admin_port, "NUMBER") == "0", 10, "NUMBER 0")
        gate.wait_log("client 127.0.0.1:%d[stuck7] disconnected" % peers["stuck7"].local_port)
    finally:
        loop.close()


def test_stop_delivers_answer_in_flight_then_says_going_away(start_wsgate, fake_fcgi, ws_clients):
    release = threading.Event()
    app = fake_fcgi(fastcgi.held_reply(release, b"late answer"))
    gate = start_wsgate(fcgi_server=app.address, script_filename="/srv/app.php")
    asking = ws_clients(gate.ws_url + "?uuid=asking")
    idle = ws_clients(gate.ws_url + "?uuid=idle")
    gate.wait_log("client 127.0.0.1:%d[idle] waiting for message send" % idle.local_port)
    asking.send("question")
    app.wait_requests(1)
    gate.signal(signal.SIGTERM)
    gate.wait_log("http server stop at 127.0.0.1:%d" % gate.http_port)
    release.set()
    assert asking.recv() == "late answer"
    for client in (asking, idle):
        close = client.wait_closed()
        assert (close.code, close.reason) == (1001, "going away")
    assert gate.wait_exit() == 0
    assert gate.messages()[-1] == "all server shutdown"
