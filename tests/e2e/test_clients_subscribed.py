"""A subscribed control connection driven by real Redis clients: redis-py's
PubSub (sync and asyncio) and phpredis ping, subscribe more channels and
unsubscribe on it, QUIT closes any connection after its +OK, and a
subscriber whose peer closes leaves PUBLISH's count at once. The raw bytes
of these replies are checked against what redis-server sends."""

import asyncio
import shutil
import socket
import subprocess
import threading
import time

import pytest
import redis
import redis.asyncio

from clients import TIMEOUT, end_subscriptions
from service import wait_until

pytestmark = pytest.mark.concurrency

PHP = "/usr/bin/php"


@pytest.fixture
def gate(start_wsgate):
    return start_wsgate()


def next_of_type(pubsub, wanted, timeout=TIMEOUT):
    """The next message of type `wanted` from a sync PubSub, skipping the
    keep-alive frames (messages whose data is PING); fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        message = pubsub.get_message(timeout=max(0.0, deadline - time.monotonic()))
        if message is None or (message["type"] == "message" and message["data"] == b"PING"):
            continue
        assert message["type"] == wanted, message
        return message
    raise AssertionError("no %s message within %s s" % (wanted, timeout))


async def next_of_type_async(pubsub, wanted, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        message = await pubsub.get_message(timeout=max(0.0, deadline - time.monotonic()))
        if message is None or (message["type"] == "message" and message["data"] == b"PING"):
            continue
        assert message["type"] == wanted, message
        return message
    raise AssertionError("no %s message within %s s" % (wanted, timeout))


def summary(message):
    return message["type"], message["channel"], message["data"]


def publish_until_taken(control, channel, data):
    """A writer takes a message only while it waits for one: PUBLISH until one does."""
    wait_until(lambda: control.publish(channel, data) == 1, TIMEOUT, "PUBLISH to reach the subscriber")


def test_redis_py_pubsub_ping_subscribe_more_and_unsubscribe(gate, redis_clients):
    control = redis_clients(gate.admin_port)
    client = redis.Redis(host="127.0.0.1", port=gate.admin_port, socket_timeout=TIMEOUT)
    pubsub = client.pubsub()
    try:
        pubsub.subscribe("news")
        assert summary(next_of_type(pubsub, "subscribe")) == ("subscribe", b"news", 1)
        pubsub.ping()
        assert next_of_type(pubsub, "pong")["data"] == b""
        pubsub.ping("hello")
        assert next_of_type(pubsub, "pong")["data"] == b"hello"
        pubsub.subscribe("sports")
        assert summary(next_of_type(pubsub, "subscribe")) == ("subscribe", b"sports", 2)
        publish_until_taken(control, "sports", "goal")
        assert summary(next_of_type(pubsub, "message")) == ("message", b"sports", b"goal")

        pubsub.unsubscribe("news")
        assert summary(next_of_type(pubsub, "unsubscribe")) == ("unsubscribe", b"news", 1)
        assert control.publish("news", "late") == 0
        pubsub.unsubscribe()
        assert summary(next_of_type(pubsub, "unsubscribe")) == ("unsubscribe", b"sports", 0)
        assert not pubsub.subscribed
        assert control.publish("sports", "late") == 0

        # Back to normal commands on the same connection.
        pubsub.connection.send_command("NUMBER")
        assert pubsub.connection.read_response() == 0
    finally:
        pubsub.close()
        client.connection_pool.disconnect()
    end_subscriptions(gate.admin_port, ["news", "sports"])


def test_redis_py_asyncio_pubsub_ping_and_unsubscribe(gate, redis_clients):
    control = redis_clients(gate.admin_port)

    async def scenario():
        client = redis.asyncio.Redis(host="127.0.0.1", port=gate.admin_port, socket_timeout=TIMEOUT)
        pubsub = client.pubsub()
        try:
            await pubsub.subscribe("news", "sports")
            confirmations = [summary(await next_of_type_async(pubsub, "subscribe")) for _ in range(2)]
            assert confirmations == [("subscribe", b"news", 1), ("subscribe", b"sports", 2)]
            await pubsub.ping()
            assert (await next_of_type_async(pubsub, "pong"))["data"] == b""
            await asyncio.to_thread(publish_until_taken, control, "news", "flash")
            assert summary(await next_of_type_async(pubsub, "message")) == ("message", b"news", b"flash")
            await pubsub.unsubscribe()
            remaining = [summary(await next_of_type_async(pubsub, "unsubscribe")) for _ in range(2)]
            assert remaining == [("unsubscribe", b"news", 1), ("unsubscribe", b"sports", 0)]
            assert not pubsub.subscribed
            await pubsub.connection.send_command("NUMBER")
            assert await pubsub.connection.read_response() == 0
        finally:
            await pubsub.close()
            await client.close()

    asyncio.run(asyncio.wait_for(scenario(), 3 * TIMEOUT))
    end_subscriptions(gate.admin_port, ["news", "sports"])


# phpredis 5's subscribe() reads frames until one is not a message, which
# after an UNSUBSCRIBE never comes (from redis-server neither): the callback
# ends the script once it has unsubscribed and used the connection again.
PHP_UNSUBSCRIBE_IN_CALLBACK = r"""
$redis = new Redis();
$redis->connect('127.0.0.1', (int)$argv[1], 5);
$redis->setOption(Redis::OPT_READ_TIMEOUT, 5);
$redis->subscribe(['news'], function ($redis, $channel, $message) {
    if ($message === 'PING') return;  // the keep-alive frames
    echo "got $channel $message\n";
    echo 'unsubscribed ', json_encode($redis->unsubscribe(['news'])), "\n";
    echo 'number ', $redis->rawCommand('NUMBER'), "\n";
    exit(0);
});
"""


def test_phpredis_unsubscribe_inside_the_callback_returns(gate, redis_clients):
    if not shutil.which(PHP) or subprocess.run([PHP, "-r", "exit(extension_loaded('redis') ? 0 : 1);"]).returncode:
        pytest.skip("php-cli with php-redis is not installed; scripts/install-deps test")
    control = redis_clients(gate.admin_port)
    script = subprocess.Popen([PHP, "-r", PHP_UNSUBSCRIBE_IN_CALLBACK, "--", str(gate.admin_port)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        publish_until_taken(control, "news", "hello php")
        out, err = script.communicate(timeout=TIMEOUT)
    finally:
        if script.poll() is None:
            script.kill()
            script.communicate()
    assert script.returncode == 0, err
    assert out.decode() == 'got news hello php\nunsubscribed {"news":true}\nnumber 0\n'
    assert control.publish("news", "after") == 0


# --- the bytes on the wire ------------------------------------------------------

def read_reply(stream):
    """One RESP2 value from a binary file object, as its raw bytes."""
    line = stream.readline()
    assert line.endswith(b"\r\n"), line
    kind, rest = line[:1], line[1:-2]
    if kind == b"$" and rest != b"-1":
        return line + stream.read(int(rest) + 2)
    if kind == b"*":
        return line + b"".join(read_reply(stream) for _ in range(int(rest)))
    return line


def frame(*parts):
    """The RESP2 array of `parts`: bytes as bulk strings (None as the null
    bulk string), ints as integers."""
    out = b"*%d\r\n" % len(parts)
    for part in parts:
        if part is None:
            out += b"$-1\r\n"
        elif isinstance(part, int):
            out += b":%d\r\n" % part
        else:
            out += b"$%d\r\n%s\r\n" % (len(part), part)
    return out


def is_ping(reply):
    return reply.startswith(b"*3\r\n$7\r\nmessage\r\n") and reply.endswith(b"$4\r\nPING\r\n")


# Each step: the request, and the replies it gets in order.
SUBSCRIBER_SESSION = [
    (b"UNSUBSCRIBE\r\n", [frame(b"unsubscribe", None, 0)]),
    (b"UNSUBSCRIBE a b\r\n", [frame(b"unsubscribe", b"a", 0), frame(b"unsubscribe", b"b", 0)]),
    (b"SUBSCRIBE a b\r\n", [frame(b"subscribe", b"a", 1), frame(b"subscribe", b"b", 2)]),
    (b"PING\r\n", [b"*2\r\n$4\r\npong\r\n$0\r\n\r\n"]),
    (b"*2\r\n$4\r\nPING\r\n$2\r\nhi\r\n", [frame(b"pong", b"hi")]),
    (b"PING x y\r\n", [b"-ERROR Wrong number of arguments\r\n"]),
    (b"SUBSCRIBE c a\r\n", [frame(b"subscribe", b"c", 3), frame(b"subscribe", b"a", 3)]),
    (b"NUMBER\r\n", [b"-ERR Can't execute 'number': only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET"
                     b" are allowed in this context\r\n"]),
    (b"UNSUBSCRIBE a nothing\r\n", [frame(b"unsubscribe", b"a", 2), frame(b"unsubscribe", b"nothing", 2)]),
    (b"UNSUBSCRIBE\r\n", [frame(b"unsubscribe", b"b", 1), frame(b"unsubscribe", b"c", 0)]),
    (b"NUMBER\r\nVERSION\r\n", [b":0\r\n", b"$5\r\n0.0.6\r\n"]),
    (b"SUBSCRIBE z\r\nQUIT\r\nNUMBER\r\n", [frame(b"subscribe", b"z", 1), b"+OK\r\n"]),
]


def test_subscriber_session_bytes(gate):
    with socket.create_connection(("127.0.0.1", gate.admin_port), timeout=TIMEOUT) as sock, \
            sock.makefile("rb") as stream:
        for request, replies in SUBSCRIBER_SESSION:
            sock.sendall(request)
            got = []
            while len(got) < len(replies):
                reply = read_reply(stream)
                if not is_ping(reply):
                    got.append(reply)
            assert got == replies, request
        # QUIT closed the connection after its reply; the NUMBER behind it went unanswered.
        assert stream.read() == b""
    end_subscriptions(gate.admin_port, ["a", "b", "c", "z"])


def test_quit_flushes_pipelined_replies_then_closes(gate):
    with socket.create_connection(("127.0.0.1", gate.admin_port), timeout=TIMEOUT) as sock, \
            sock.makefile("rb") as stream:
        sock.sendall(b"NUMBER\r\nVERSION\r\nQUIT\r\nNUMBER\r\n")
        assert stream.read() == b":0\r\n$5\r\n0.0.6\r\n+OK\r\n"
        gate.wait_log("client closed 127.0.0.1:%d" % sock.getsockname()[1])


def test_redis_cli_quit(gate):
    done = subprocess.run(["redis-cli", "-p", str(gate.admin_port), "QUIT"], capture_output=True, timeout=TIMEOUT)
    assert (done.returncode, done.stdout) == (0, b"OK\n")


def test_subscriber_whose_peer_closes_is_dropped_at_once(gate, redis_clients):
    control = redis_clients(gate.admin_port)
    sock = socket.create_connection(("127.0.0.1", gate.admin_port), timeout=TIMEOUT)
    sock.sendall(b"SUBSCRIBE gone\r\n")
    confirmation = frame(b"subscribe", b"gone", 1)
    with sock.makefile("rb") as stream:
        assert read_reply(stream) == confirmation
    publish_until_taken(control, "gone", "still here")
    address = "127.0.0.1:%d" % sock.getsockname()[1]
    sock.close()
    # The read sees the end: no failed write is needed (a publish's, or the
    # keep-alive's up to 5 s later), so nothing is published meanwhile.
    gate.wait_log("client closed " + address, timeout=2)
    assert control.publish("gone", "x") == 0


def test_replies_and_message_frames_stay_whole(gate, redis_clients):
    """Pongs written by the request loop and large message frames written by
    the subscription writer (or by publishers straight to the socket) share
    the connection: every frame arrives whole and the pongs in order."""
    control = redis_clients(gate.admin_port)
    payload = b"m" * 200_000
    pings = 300
    with socket.create_connection(("127.0.0.1", gate.admin_port), timeout=TIMEOUT) as sock, \
            sock.makefile("rb") as stream:
        sock.sendall(b"SUBSCRIBE big\r\n")
        assert read_reply(stream) == frame(b"subscribe", b"big", 1)
        publish_until_taken(control, "big", payload)
        assert read_reply(stream) == frame(b"message", b"big", payload)

        stop = threading.Event()

        def publish():
            while not stop.is_set():
                control.publish("big", payload)

        publisher = threading.Thread(target=publish)
        publisher.start()
        try:
            for i in range(pings):
                sock.sendall(b"PING p%d\r\n" % i)
            pongs = []
            deadline = time.monotonic() + 3 * TIMEOUT
            while len(pongs) < pings:
                assert time.monotonic() < deadline, "only %d pongs arrived" % len(pongs)
                reply = read_reply(stream)
                if reply.startswith(b"*2\r\n"):
                    pongs.append(reply)
                elif not is_ping(reply):
                    assert reply == frame(b"message", b"big", payload)
        finally:
            stop.set()
            publisher.join(TIMEOUT)
        assert pongs == [frame(b"pong", b"p%d" % i) for i in range(pings)]
    end_subscriptions(gate.admin_port, ["big"])
