"""The time limits of a FastCGI exchange (`fcgi_timeout`): an application
that never reads the request, one that stops in the middle of its answer,
and a listener whose accept queue is full. Each time the exchange fails
with "i/o timeout" in its log line, the client is ended within a bounded
time, and the service goes on serving. An answer that keeps coming, each
part within the limit, is not cut however long it takes in all."""

import re
import socket
import time

import pytest

import fastcgi
from clients import redis_cli
from service import wait_until

TIMEOUT = "500ms"
# Far beyond the limit above, far below a wait that never ends.
CLIENT_END_TIMEOUT = 10.0
VERSION_PAGE = b"version: 0.0.6"


class SlowApplication(fastcgi.OneConnectionApplication):
    """A FastCGI application that writes its answer in `parts` pieces,
    `pause` seconds apart, then ends the request."""

    def __init__(self, body, parts, pause):
        stream = fastcgi.answer(body)
        step = -(-len(stream) // parts)
        self.pieces = [stream[i:i + step] for i in range(0, len(stream), step)]
        self.pause = pause
        super().__init__()

    def serve(self, conn):
        fastcgi.read_request(conn)
        for piece in self.pieces:
            time.sleep(self.pause)
            conn.sendall(piece)


@pytest.fixture
def silent_listener():
    """A loopback port whose listener never accepts: the kernel takes the
    connection and, in its buffers, the start of what is sent."""
    listener = socket.create_server(("127.0.0.1", 0))
    yield listener.getsockname()[1]
    listener.close()


def still_serving(gate):
    """The service answers HTTP and control requests and holds no client."""
    with socket.create_connection(("127.0.0.1", gate.http_port), timeout=10) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := sock.recv(4096):
            answer += chunk
    assert answer.endswith(VERSION_PAGE), answer
    wait_until(lambda: redis_cli(gate.admin_port, "NUMBER") == "0", 10, "every client to be removed")


def start_gate(start_wsgate, port):
    # Messages larger than the kernel's buffers take must be let in.
    return start_wsgate(fcgi_server="127.0.0.1:%d" % port, script_filename="/srv/app.php",
                        settings={"fcgi_timeout": TIMEOUT, "max_message_bytes": "64m"})


@pytest.mark.parametrize("peer, message, step", [
    ("silent_listener", "hello", "read"),
    # More than the kernel's buffers take.
    ("silent_listener", "m" * (32 << 20), "write"),
    # Answers that stop after the header block and inside a record (the message names the cut).
    ("killable_app", "after-header-block", "read"),
    ("killable_app", "inside-record", "read"),
], ids=["never-read", "never-read-large", "answer-stops", "record-stops"])
def test_exchange_that_never_ends(request, start_wsgate, ws_clients, peer, message, step):
    app = request.getfixturevalue(peer)
    port = app if peer == "silent_listener" else app.port
    gate = start_gate(start_wsgate, port)
    client = ws_clients(gate.ws_url + "?uuid=held")
    client.send(message)
    assert client.closed_by_peer(CLIENT_END_TIMEOUT)
    gate.wait_log("client 127.0.0.1:%d[held] read fcgi response failed %s tcp 127.0.0.1:%d: i/o timeout"
                  % (client.local_port, step, port))
    still_serving(gate)


def test_connect_to_a_full_accept_queue(start_wsgate, ws_clients):
    """A listener with an accept queue of one, taken by a connection nobody
    accepts, drops further connection attempts: the connect never completes."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    filler = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        gate = start_gate(start_wsgate, port)
        client = ws_clients(gate.ws_url + "?uuid=dialing")
        client.send("hello")
        assert client.closed_by_peer(CLIENT_END_TIMEOUT)
        gate.wait_log("dial tcp 127.0.0.1:%d: i/o timeout" % port)
        still_serving(gate)
    finally:
        filler.close()
        listener.close()


def test_each_read_has_its_own_limit(start_wsgate, ws_clients):
    """Five parts 0.3 s apart take longer than the 1 s limit in all, and
    each comes well within it: the whole answer reaches the client."""
    app = SlowApplication(b"slow but steady", parts=5, pause=0.3)
    try:
        gate = start_wsgate(fcgi_server="127.0.0.1:%d" % app.port, script_filename="/srv/app.php",
                            settings={"fcgi_timeout": "1"})
        client = ws_clients(gate.ws_url + "?uuid=slow")
        client.send("hello")
        assert client.recv(CLIENT_END_TIMEOUT) == "slow but steady"
        assert not any(re.search(r"i/o timeout", m) for m in gate.messages())
    finally:
        app.close()
