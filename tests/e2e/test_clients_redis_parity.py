"""Replies of the control port set beside redis-server's to the same
requests from the same clients: ECHO without its argument, HELLO's SETNAME,
the channel counts of SUBSCRIBE confirmations, and PING on a subscribed
connection under RESP2 and RESP3."""

import socket
import subprocess
import time

import pytest
import redis

from clients import TIMEOUT
from redis_server import RedisServer


@pytest.fixture
def gate(start_wsgate):
    return start_wsgate()


@pytest.fixture
def reference(tmp_path):
    """A redis-server of the test's own, to compare with."""
    workdir = tmp_path / "reference"
    workdir.mkdir()
    server = RedisServer(str(workdir))
    yield server
    server.kill()


class Resp:
    """A control connection on a plain socket that reads whole RESP2 and
    RESP3 values as raw bytes; every read is bounded by TIMEOUT."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.stream = self.sock.makefile("rb")

    def close(self):
        self.stream.close()
        self.sock.close()

    def send(self, line):
        self.sock.sendall(line + b"\r\n")

    def value(self):
        line = self.stream.readline()
        assert line.endswith(b"\r\n"), line
        kind, rest = line[:1], line[1:-2]
        if kind in b"$=" and rest != b"-1":
            return line + self.stream.read(int(rest) + 2)
        if kind in b"*>~" and rest != b"-1":
            return line + b"".join(self.value() for _ in range(int(rest)))
        if kind == b"%":
            return line + b"".join(self.value() for _ in range(2 * int(rest)))
        return line

    def reply(self):
        """The next value that is not the service's keep-alive ping frame
        (a message whose data is PING, which redis-server never sends)."""
        while True:
            got = self.value()
            if not (got[1:].startswith(b"3\r\n$7\r\nmessage\r\n") and got.endswith(b"$4\r\nPING\r\n")):
                return got

    def exchange(self, line, replies=1):
        self.send(line)
        return [self.reply() for _ in range(replies)]


def command(*args):
    """The request `args` in array form, as `Resp.send` takes it."""
    return b"*%d\r\n" % len(args) + b"\r\n".join(b"$%d\r\n%s" % (len(arg), arg) for arg in args)


def both(gate, reference, talk):
    """What `talk(port)` makes of the control port and of redis-server."""
    return talk(gate.admin_port), talk(reference.port)


def on_connection(steps, hello=None):
    """talk(port): the replies to each (request, number of replies) of
    `steps` on one connection, after `hello` (whose reply is not compared:
    it names the server)."""

    def talk(port):
        conn = Resp(port)
        try:
            if hello:
                conn.exchange(hello)
            return [conn.exchange(line, count) for line, count in steps]
        finally:
            conn.close()

    return talk


def test_echo_without_its_argument_is_refused_like_a_surplus_one(gate, reference):
    for port in (gate.admin_port, reference.port):
        client = redis.Redis(host="127.0.0.1", port=port, socket_timeout=TIMEOUT)
        try:
            with pytest.raises(redis.ResponseError):
                client.execute_command("ECHO")
            # The connection serves on after the refusal.
            assert client.echo("after") == b"after"
        finally:
            client.connection_pool.disconnect()
    # The service answers a wrong argument count of every command in one form.
    mine = on_connection([(b"ECHO", 1), (b"ECHO a b", 1), (command(b"ECHO"), 1), (command(b"ECHO", b""), 1)])(
        gate.admin_port)
    assert mine == [[b"-ERROR Wrong number of arguments\r\n"]] * 3 + [[b"$0\r\n\r\n"]]


@pytest.mark.parametrize("hello", [["HELLO", "2", "SETNAME", "worker-7"], ["hello", "2", "setname", "worker-7"]])
def test_hello_setname_is_the_name_client_getname_reports(gate, reference, hello):
    def named(port):
        client = redis.Redis(host="127.0.0.1", port=port, socket_timeout=TIMEOUT, single_connection_client=True)
        try:
            client.execute_command(*hello)
            return client.client_getname()
        finally:
            client.close()

    assert both(gate, reference, named) == ("worker-7", "worker-7")


def test_hello_setname_through_redis_cli(gate, reference):
    def named(port):
        done = subprocess.run(["redis-cli", "-p", str(port)], input=b"HELLO 2 SETNAME cli\nCLIENT GETNAME\n",
                              capture_output=True, timeout=TIMEOUT)
        return done.returncode, done.stdout.splitlines()[-1]

    assert both(gate, reference, named) == ((0, b"cli"), (0, b"cli"))


def test_hello_setname_refuses_what_client_setname_refuses(gate, reference):
    talk = on_connection([(command(b"HELLO", b"2", b"SETNAME", b"two words"), 1),
                          (command(b"HELLO", b"2", b"SETNAME", b"x" * 257), 1), (b"CLIENT GETNAME", 1)])
    mine, theirs = both(gate, reference, talk)
    assert mine[0] == theirs[0] == [b"-ERR Client names cannot contain spaces, newlines or special characters.\r\n"]
    # redis-server takes names of any length; the service keeps its bound.
    assert mine[1] == [b"-ERR Client names and library names and versions are limited to 256 bytes.\r\n"]
    assert mine[2] == [b"$-1\r\n"]


def test_subscribe_confirmations_count_the_channels_as_redis_server_does(gate, reference):
    # redis-py sends a channel named twice once; the raw test below sends it twice.
    groups = (["a", "b"], ["c", "a"], ["e"])

    def confirmations(port):
        client = redis.Redis(host="127.0.0.1", port=port, socket_timeout=TIMEOUT)
        pubsub = client.pubsub()
        seen = []
        try:
            for channels in groups:
                pubsub.subscribe(*channels)
                wanted = len(seen) + len(channels)
                deadline = time.monotonic() + TIMEOUT
                while len(seen) < wanted and time.monotonic() < deadline:
                    message = pubsub.get_message(timeout=max(0.0, deadline - time.monotonic()))
                    if message and message["type"] == "subscribe":
                        seen.append((message["channel"].decode(), message["data"]))
            return seen
        finally:
            pubsub.close()
            client.connection_pool.disconnect()

    mine, theirs = both(gate, reference, confirmations)
    assert mine == theirs
    assert mine == [("a", 1), ("b", 2), ("c", 3), ("a", 3), ("e", 4)]


def test_subscribe_confirmation_bytes_match_redis_server(gate, reference):
    talk = on_connection([(b"SUBSCRIBE a b", 2), (b"SUBSCRIBE c a", 2), (b"SUBSCRIBE d d", 2)])
    mine, theirs = both(gate, reference, talk)
    assert mine == theirs
    assert mine[0] == [b"*3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n", b"*3\r\n$9\r\nsubscribe\r\n$1\r\nb\r\n:2\r\n"]


@pytest.mark.parametrize("hello, pong, pong_hi", [
    (None, b"*2\r\n$4\r\npong\r\n$0\r\n\r\n", b"*2\r\n$4\r\npong\r\n$2\r\nhi\r\n"),
    (b"HELLO 2", b"*2\r\n$4\r\npong\r\n$0\r\n\r\n", b"*2\r\n$4\r\npong\r\n$2\r\nhi\r\n"),
    (b"HELLO 3", b"+PONG\r\n", b"$2\r\nhi\r\n"),
])
def test_subscribed_ping_answers_as_redis_server_does(gate, reference, hello, pong, pong_hi):
    talk = on_connection([(b"SUBSCRIBE news", 1), (b"PING", 1), (b"PING hi", 1)], hello=hello)
    mine, theirs = both(gate, reference, talk)
    assert mine[1:] == theirs[1:] == [[pong], [pong_hi]]
    assert mine[0] == theirs[0]
