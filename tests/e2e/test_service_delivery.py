"""Delivery under bursts: every push and publish is queued for its peer and
arrives, in order, however busy the peer is when it is sent; a peer that
lets its queue pass the bound is disconnected and told so, never silently
skipped; pipelined control replies go out in one write per batch."""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading

import pytest
import redis

from clients import RawWebSocket
from service import wait_until

IO_TIMEOUT = 20
SLOW_CLIENT = re.compile(r"client \S+\[(\S+)\] closed for being too slow: over (\d+) bytes queued")
SLOW_SUBSCRIBER = re.compile(r"client (\S+) closed for being too slow: over (\d+) bytes queued")


def set_pipelined(port, uuid, payloads, batch=50):
    """SETs each payload for `uuid`, `batch` commands per round trip; every
    reply must be OK."""
    client = redis.Redis(host="127.0.0.1", port=port, socket_timeout=IO_TIMEOUT)
    try:
        for first in range(0, len(payloads), batch):
            pipe = client.pipeline(transaction=False)
            for payload in payloads[first:first + batch]:
                pipe.set(uuid, payload)
            assert all(pipe.execute()), "a SET was not answered OK"
    finally:
        client.close()


@pytest.mark.parametrize("count,size,queue", [(5000, 4096, "32m"), (300, 100_000, "64m")])
def test_a_burst_to_a_client_that_reads_later_arrives_whole_and_in_order(start_wsgate, count, size, queue):
    gate = start_wsgate(settings={"client_queue_bytes": queue})
    client = RawWebSocket(gate.http_port, "burst")
    gate.wait_log(re.compile(r"client \S+\[burst\] waiting for message send"))
    payloads = [b"%06d" % i + b"x" * (size - 6) for i in range(count)]
    set_pipelined(gate.admin_port, "burst", payloads)
    # Only now does the client start reading.
    received = client.read_texts(count)
    assert [p[:6] for p in received] == [p[:6] for p in payloads]
    assert received == payloads
    client.close()


@pytest.mark.concurrency
def test_events_of_busy_senders_all_reach_the_subscriber_in_each_senders_order(start_wsgate, ws_clients,
                                                                               subscribers):
    gate = start_wsgate()
    subscriber = subscribers(gate.admin_port, "*")
    senders = [ws_clients("%s?uuid=s%d" % (gate.ws_url, i)) for i in range(16)]
    per_sender = 200

    def send_all(index, ws):
        for n in range(per_sender):
            ws.send("%d:%d" % (index, n))

    threads = [threading.Thread(target=send_all, args=(i, ws)) for i, ws in enumerate(senders)]
    for thread in threads:
        thread.start()
    seen = {i: [] for i in range(len(senders))}
    for _ in range(len(senders) * per_sender):
        raw = subscriber.next_message(IO_TIMEOUT)
        assert raw is not None, "events lost: %r" % {i: len(s) for i, s in seen.items()}
        index, n = json.loads(raw)["message"].split(":")
        seen[int(index)].append(int(n))
    for thread in threads:
        thread.join(IO_TIMEOUT)
    assert all(numbers == list(range(per_sender)) for numbers in seen.values())


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) * 1024


@pytest.mark.concurrency
def test_a_client_that_stops_reading_is_closed_at_its_bound_without_holding_others(start_wsgate, ws_clients):
    gate = start_wsgate(settings={"client_queue_bytes": "1m"})
    stalled = RawWebSocket(gate.http_port, "stalled")
    healthy = ws_clients(gate.ws_url + "?uuid=healthy")
    gate.wait_log(re.compile(r"client \S+\[healthy\] waiting for message send"))
    control = redis.Redis(host="127.0.0.1", port=gate.admin_port, socket_timeout=IO_TIMEOUT)
    chunk = b"y" * 65536
    # The kernel's socket buffers take a few megabytes first; then the queue fills.
    for n in range(4000):
        assert control.set("stalled", chunk)
        if n % 50 == 0 and any(SLOW_CLIENT.fullmatch(m) for m in gate.messages()):
            break
    found = [SLOW_CLIENT.fullmatch(m) for m in gate.messages()]
    assert any(m and m.group(1) == "stalled" and m.group(2) == str(1 << 20) for m in found), gate.log()
    # The pusher went on at once, and so do the other clients.
    assert control.set("healthy", "still served")
    assert healthy.recv() == "still served"
    assert rss_bytes(gate.proc.pid) < 200 << 20
    # What it had taken comes first, then the close frame that says why.
    assert stalled.read_to_close() == struct.pack("!H", 1008) + b"slow client"
    gate.wait_log(re.compile(r"client \S+\[stalled\] disconnected"))
    assert control.execute_command("NUMBER") == 1
    stalled.close()
    control.close()


def raw_subscriber(port, channel, receive_buffer=None):
    """A control connection subscribed to `channel`, as raw bytes."""
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(IO_TIMEOUT)
    sock.connect(("127.0.0.1", port))
    sock.sendall(b"*2\r\n$9\r\nSUBSCRIBE\r\n$%d\r\n%s\r\n" % (len(channel), channel))
    confirmation = b"*3\r\n$9\r\nsubscribe\r\n$%d\r\n%s\r\n:1\r\n" % (len(channel), channel)
    got = b""
    while len(got) < len(confirmation):
        chunk = sock.recv(len(confirmation) - len(got))
        assert chunk, "subscription not confirmed"
        got += chunk
    assert got == confirmation
    return sock


@pytest.mark.concurrency
def test_a_subscriber_that_stops_reading_is_closed_at_its_bound_and_the_others_get_everything(start_wsgate):
    gate = start_wsgate(settings={"subscriber_queue_bytes": "1m"})
    stalled = raw_subscriber(gate.admin_port, b"news", receive_buffer=4096)
    stalled_name = "127.0.0.1:%d" % stalled.getsockname()[1]
    reader = raw_subscriber(gate.admin_port, b"news")
    count, size = 600, 65536
    # The other subscriber keeps reading meanwhile, as a healthy one does.
    received = bytearray()
    last = b"$%d\r\n%05d" % (size + 5, count - 1)

    def collect():
        while last not in received[-(size + 64):]:
            chunk = reader.recv(1 << 20)
            if not chunk:
                return
            received.extend(chunk)
    collector = threading.Thread(target=collect)
    collector.start()
    publisher = redis.Redis(host="127.0.0.1", port=gate.admin_port, socket_timeout=IO_TIMEOUT)
    for n in range(count):
        publisher.execute_command("PUBLISH", "news", b"%05d" % n + b"z" * size)
    collector.join(IO_TIMEOUT * 2)
    assert not collector.is_alive(), "the reading subscriber did not get every message"
    found = [SLOW_SUBSCRIBER.fullmatch(m) for m in gate.messages()]
    assert any(m and m.group(1) == stalled_name and m.group(2) == str(1 << 20) for m in found), gate.log()
    numbers = re.findall(rb"\$%d\r\n(\d{5})" % (size + 5), bytes(received))
    assert numbers == [b"%05d" % n for n in range(count)]
    # The stalled one's connection was closed: once drained, its stream ends.
    while stalled.recv(1 << 20):
        pass
    for sock in (stalled, reader):
        sock.close()
    publisher.close()


def reply_writes(strace_log, marker):
    """The system calls in an strace log that wrote bytes beginning with `marker`."""
    with open(strace_log) as f:
        return [line for line in f if re.search(r"(write|writev|sendmsg|sendto)\(", line) and marker in line]


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_pipelined_replies_go_out_in_order_in_one_write_per_batch(start_wsgate, tmp_path):
    gate = start_wsgate()
    control = socket.create_connection(("127.0.0.1", gate.admin_port), timeout=IO_TIMEOUT)
    strace_log = str(tmp_path / "strace.log")
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-s", "16", "-e", "trace=write,writev,sendmsg,sendto",
                               "-o", strace_log, "-p", str(gate.proc.pid)], stderr=subprocess.PIPE)
    try:
        # Attached once a traced call shows up: a PING on a second connection.
        def attached():
            with socket.create_connection(("127.0.0.1", gate.admin_port), timeout=IO_TIMEOUT) as probe:
                probe.sendall(b"PING\r\n")
                assert probe.recv(100) == b"+PONG\r\n"
            return os.path.exists(strace_log) and reply_writes(strace_log, "PONG")
        try:
            wait_until(attached, IO_TIMEOUT, "strace to attach")
        except AssertionError:
            if tracer.poll() is not None:
                pytest.skip("strace cannot attach here: %s" % tracer.stderr.read().decode(errors="replace"))
            raise
        commands = [b"*3\r\n$3\r\nSET\r\n$6\r\nnobody\r\n$%d\r\n%s\r\n" % (len(v), v) for v in
                    (b"v%03d" % i for i in range(100))]
        commands[10] = b"*1\r\n$6\r\nNUMBER\r\n"
        commands[20] = b"*2\r\n$4\r\nECHO\r\n$5\r\nmixed\r\n"
        commands[30] = b"*1\r\n$4\r\nPING\r\n"
        expected = [b"+OK\r\n"] * 100
        expected[10], expected[20], expected[30] = b":0\r\n", b"$5\r\nmixed\r\n", b"+PONG\r\n"
        control.sendall(b"".join(commands))
        want = b"".join(expected)
        got = b""
        while len(got) < len(want):
            chunk = control.recv(65536)
            assert chunk, "connection closed"
            got += chunk
        assert got == want
        # Traced calls show their first bytes: the batch starts with +OK.
        wait_until(lambda: reply_writes(strace_log, '"+OK\\r\\n+OK'), IO_TIMEOUT, "the traced reply write")
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(IO_TIMEOUT)
    assert len(reply_writes(strace_log, '"+OK\\r\\n')) == 1, open(strace_log).read()
    control.close()
