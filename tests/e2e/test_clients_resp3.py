"""HELLO and RESP3 on the control port: redis-cli in RESP3, the HELLO reply in
both protocols and its refusals, the bytes of RESP3 subscription frames beside
RESP2 subscribers of the same publish, and the node clients `redis` and
`ioredis`, which speak RESP3 from their first command."""

import json
import pathlib
import re
import socket
import subprocess
import time

import pytest

from clients import redis_cli
from closing import closing
from service import wait_until
from test_control_server import start_tcp

pytestmark = pytest.mark.concurrency

TESTS = pathlib.Path(__file__).resolve().parents[1]
NODE_SCRIPT = pathlib.Path(__file__).resolve().parent / "node_clients.js"
NODE_TIMEOUT = 30
READ_TIMEOUT = 10.0
VERSION = "0.0.6"


def bulk(text):
    data = text.encode() if isinstance(text, str) else text
    return b"$%d\r\n%s\r\n" % (len(data), data)


def frame(kind, *values):
    """An aggregate of bulk strings and integers, `kind` b"*" or b">"."""
    parts = [bulk(v) if isinstance(v, (str, bytes)) else b":%d\r\n" % v for v in values]
    return kind + b"%d\r\n" % len(values) + b"".join(parts)


def hello_reply(header, proto, connection_id):
    fields = [("server", "wsgate"), ("version", VERSION), ("proto", proto), ("id", connection_id),
              ("mode", "standalone"), ("role", "master")]
    body = b"".join(bulk(k) + (bulk(v) if isinstance(v, str) else b":%d\r\n" % v) for k, v in fields)
    return header + body + bulk("modules") + b"*0\r\n"


class RawConnection:
    """A control connection on a plain socket; every read is bounded."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=READ_TIMEOUT)
        self.buffer = b""

    def send(self, *commands):
        self.sock.sendall(b"".join(c + b"\r\n" for c in commands))

    def read_until(self, predicate, what):
        deadline = time.monotonic() + READ_TIMEOUT
        while not predicate(self.buffer):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %s; got %r" % (what, self.buffer))
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed waiting for %s; got %r" % (what, self.buffer))
            self.buffer += chunk

    def take(self, size):
        self.read_until(lambda data: len(data) >= size, "%d bytes" % size)
        taken, self.buffer = self.buffer[:size], self.buffer[size:]
        return taken

    def take_line(self):
        self.read_until(lambda data: b"\r\n" in data, "a line")
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line + b"\r\n"

    def hello_id(self, command=b"HELLO 3", proto=3):
        """Sends HELLO, checks that it answers in `proto` and returns the
        connection id in the reply."""
        self.send(command)
        self.read_until(lambda data: data.endswith(b"$7\r\nmodules\r\n*0\r\n"), "the HELLO reply")
        reply, self.buffer = self.buffer, b""
        connection_id = int(reply.split(b"$2\r\nid\r\n:", 1)[1].split(b"\r\n", 1)[0])
        assert reply == hello_reply(b"%7\r\n" if proto == 3 else b"*14\r\n", proto, connection_id)
        return connection_id

    def close(self):
        self.sock.close()


@pytest.fixture
def raw_connections():
    """connect(port) -> RawConnection; all are closed at the end."""
    yield from closing(RawConnection)


@pytest.fixture
def gate(start_wsgate):
    return start_wsgate()


@pytest.mark.parametrize("args, printed", [
    (["VERSION"], VERSION),
    (["NUMBER"], "0"),
    (["PUBLISH", "news", "hi"], "0"),
    (["SET", "nobody", "hi"], "OK"),
    (["DEL", "nobody"], "OK"),
])
def test_redis_cli_in_resp3_prints_the_usual_answers(gate, args, printed):
    assert redis_cli(gate.admin_port, "-3", *args) == printed


def test_redis_cli_shows_the_hello_map(gate):
    lines = redis_cli(gate.admin_port, "HELLO", "3").split("\n")
    assert lines[:3] == ["server wsgate", "version " + VERSION, "proto 3"]
    assert lines[3].startswith("id ") and int(lines[3][3:]) > 0
    assert lines[4:] == ["mode standalone", "role master", "modules "]


def test_redis_cli_reports_an_unsupported_protocol(gate):
    assert redis_cli(gate.admin_port, "HELLO", "4") == "NOPROTO unsupported protocol version"


@pytest.mark.parametrize("command, reply", [
    (b"HELLO 4", b"-NOPROTO unsupported protocol version\r\n"),
    (b"HELLO 1", b"-NOPROTO unsupported protocol version\r\n"),
    (b"HELLO three", b"-ERR Protocol version is not an integer or out of range\r\n"),
    (b"HELLO 3 AUTH default secret",
     b"-ERR AUTH <password> called without any password configured for the default user. "
     b"Are you sure your configuration is correct?\r\n"),
    (b"HELLO 3 SETNAME", b"-ERR Syntax error in HELLO option 'SETNAME'\r\n"),
    (b"HELLO 3 LATER", b"-ERR Syntax error in HELLO option 'LATER'\r\n"),
    # Line ends in the option cannot end the error line early.
    (b"*3\r\n$5\r\nHELLO\r\n$1\r\n3\r\n$6\r\nx\r\n+OK",
     b"-ERR Syntax error in HELLO option 'x  +OK'\r\n"),
])
def test_hello_refusals_leave_the_connection_in_resp2(gate, raw_connections, command, reply):
    connection = raw_connections(gate.admin_port)
    connection.send(command)
    assert connection.take(len(reply)) == reply
    connection.hello_id(b"HELLO", proto=2)
    # A refused HELLO AUTH is not logged with its password (the log is
    # written in batches: wait for the last command's line first).
    gate.wait_log(re.compile(r'127\.0\.0\.1:\d+ "hello"'))
    assert "secret" not in gate.log()


def test_hello_answers_in_the_protocol_it_chooses(gate, raw_connections):
    connection = raw_connections(gate.admin_port)
    first = connection.hello_id(b"HELLO", proto=2)
    assert connection.hello_id(b"HELLO 2", proto=2) == first
    assert connection.hello_id(b"HELLO 3 SETNAME worker", proto=3) == first
    # HELLO without a version answers in the protocol chosen last.
    assert connection.hello_id(b"HELLO", proto=3) == first
    assert connection.hello_id(b"hello 2 setname worker", proto=2) == first
    assert connection.hello_id(b"HELLO", proto=2) == first
    # Each connection has an id of its own.
    assert raw_connections(gate.admin_port).hello_id() != first


# Replies that RESP3 leaves as they are, byte for byte, in either protocol.
PLAIN_REPLIES = [
    (b"VERSION", bulk(VERSION)),
    (b"NUMBER", b":0\r\n"),
    (b"PUBLISH nobody hi", b":0\r\n"),
    (b"SET nobody hi", b"+OK\r\n"),
    (b"DEL nobody", b"+OK\r\n"),
    (b"NOSUCH", b"-ERROR Method is not supported\r\n"),
    (b"VERSION extra", b"-ERROR Wrong number of arguments\r\n"),
]


@pytest.mark.parametrize("hello", [None, b"HELLO 2", b"HELLO 3"])
def test_plain_replies_keep_their_bytes(gate, raw_connections, hello):
    connection = raw_connections(gate.admin_port)
    if hello:
        connection.hello_id(hello, proto=int(hello[-1:]))
    for command, reply in PLAIN_REPLIES:
        connection.send(command)
        assert connection.take(len(reply)) == reply, command


def publish_until_taken(port, channel, receivers, attempts=50):
    """Publishes numbered messages until one reaches `receivers` writers
    (a writer takes one only while it waits); the messages sent."""
    sent = []
    for attempt in range(attempts):
        message = "m%d" % attempt
        sent.append(message)
        if int(redis_cli(port, "PUBLISH", channel, message)) == receivers:
            return sent
        time.sleep(0.02)
    raise AssertionError("no publish reached %d subscribers" % receivers)


def read_messages(connection, kind, channel, sent):
    """Reads message frames of `kind` until the last message sent; each frame
    read must be the exact frame of one sent message, in order."""
    last = frame(kind, "message", channel, sent[-1])
    connection.read_until(lambda data: data.endswith(last), "the frame of %s" % sent[-1])
    rest = connection.buffer
    for message in sent:
        expected = frame(kind, "message", channel, message)
        if rest.startswith(expected):
            rest = rest[len(expected):]
    assert rest == b"", connection.buffer


def test_resp3_and_resp2_subscribers_of_one_publish(gate, raw_connections):
    resp3 = raw_connections(gate.admin_port)
    resp3.hello_id()
    resp2 = raw_connections(gate.admin_port)
    for connection in (resp3, resp2):
        connection.send(b"SUBSCRIBE news")
    confirmation3 = frame(b">", "subscribe", "news", 1)
    confirmation2 = frame(b"*", "subscribe", "news", 1)
    assert resp3.take(len(confirmation3)) == confirmation3
    assert resp2.take(len(confirmation2)) == confirmation2

    sent = publish_until_taken(gate.admin_port, "news", 2)
    read_messages(resp3, b">", "news", sent)
    read_messages(resp2, b"*", "news", sent)


def test_resp3_subscriber_gets_client_events_as_pushes(gate, raw_connections, ws_clients):
    events = raw_connections(gate.admin_port)
    events.hello_id()
    events.send(b"SUBSCRIBE *")
    confirmation = frame(b">", "subscribe", "*", 1)
    assert events.take(len(confirmation)) == confirmation
    client = ws_clients(gate.ws_url + "?uuid=abc")
    head = b">3\r\n" + bulk("message") + bulk("*")

    def event_arrived():
        client.send("hello")
        try:
            events.read_until(lambda data: data.startswith(head) and data.endswith(b"}\r\n"), "an event")
            return True
        except AssertionError:
            return False

    wait_until(event_arrived, 30, "a client event pushed to the RESP3 subscriber")
    size_line, payload = events.buffer[len(head):].split(b"\r\n", 1)
    event = json.loads(payload[:int(size_line[1:])])
    assert event["uuid"] == "abc" and event["message"] == "hello"


def test_resp3_subscriber_gets_its_pings_as_pushes(gate, raw_connections):
    subscriber = raw_connections(gate.admin_port)
    subscriber.hello_id()
    subscriber.send(b"SUBSCRIBE news")
    expected = frame(b">", "subscribe", "news", 1) + frame(b">", "message", "news", "PING")
    # The first ping comes 5 s after the subscription; the read waits up to 10 s.
    assert subscriber.take(len(expected)) == expected


@pytest.fixture
def test_server(tmp_path):
    server = start_tcp(tmp_path)
    yield server
    server.stop()


@pytest.mark.parametrize("command, resp2, resp3", [
    (b"ORDERED", b"*4\r\n$1\r\na\r\n:3\r\n$1\r\nb\r\n$3\r\ntwo\r\n",
     b"%2\r\n$1\r\na\r\n:3\r\n$1\r\nb\r\n$3\r\ntwo\r\n"),
    (b"HASH k v", b"*2\r\n$1\r\nk\r\n$1\r\nv\r\n", b"%1\r\n$1\r\nk\r\n$1\r\nv\r\n"),
    (b"*2\r\n$4\r\nECHO\r\n$0\r\n", b"$-1\r\n", b"_\r\n"),
    (b"JOIN a b", b"*2\r\n$1\r\na\r\n$1\r\nb\r\n", b"*2\r\n$1\r\na\r\n$1\r\nb\r\n"),
])
def test_library_replies_in_each_protocol(test_server, raw_connections, command, resp2, resp3):
    """The control-server library's own map and null replies, through the test server's table."""
    connection = raw_connections(test_server.port)
    connection.send(command)
    assert connection.take(len(resp2)) == resp2
    connection.send(b"HELLO 3")
    connection.read_until(lambda data: data.endswith(b"*0\r\n"), "the HELLO reply")
    assert connection.buffer.startswith(b"%7\r\n$6\r\nserver\r\n$6\r\nwsgate\r\n")
    connection.buffer = b""
    connection.send(command)
    assert connection.take(len(resp3)) == resp3


def run_node_client(kind, port, channel, message):
    done = subprocess.run(["node", str(NODE_SCRIPT), kind, str(port), channel, message], cwd=TESTS,
                          capture_output=True, timeout=NODE_TIMEOUT)
    lines = done.stdout.decode().strip().splitlines()
    assert lines, done.stderr.decode()
    return json.loads(lines[-1])


@pytest.mark.parametrize("kind, protocol", [
    ("redis", "3"),
    ("redis5", None),  # node-redis 5 speaks RESP2 unless told otherwise
    ("ioredis", "3"),  # asks INFO once connected, as its ready check
    ("ioredis-no-ready-check", "3"),
])
def test_node_clients_with_default_options(gate, node_modules, kind, protocol):
    result = run_node_client(kind, gate.admin_port, "news", "hello from " + kind)
    assert result == {"version": VERSION, "receivers": 1,
                      "delivered": {"channel": "news", "message": "hello from " + kind}, "set": "OK", "quit": "OK"}
    if protocol:  # the client spoke RESP3 from its first command
        assert '"hello" "%s"' % protocol in gate.log()
