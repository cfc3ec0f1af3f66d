"""The time limits of a FastCGI exchange (`fcgi_timeout`): an application
that takes the connection and never answers, one that stops in the middle of
its answer, one that never reads the request, and a listener whose accept
queue is full. Each time the exchange fails with "i/o timeout" in its log
line, the client is ended within a bounded time, and the service goes on
serving. An answer that keeps coming, each part within the limit, is not cut
however long it takes in all."""

import re
import socket
import threading
import time

import pytest

import fastcgi
from clients import redis_cli
from service import wait_until

TIMEOUT = "500ms"
# Far beyond the limit above, far below a wait that never ends.
CLIENT_END_TIMEOUT = 10.0
VERSION_PAGE = b"version: 0.0.6"


class HoldingApplication:
    """A FastCGI application on a loopback port that reads each request,
    writes `prefix` (part of an answer, maybe nothing) and then holds the
    connection open until it is closed."""

    def __init__(self, prefix):
        self.prefix = prefix
        self._server = socket.create_server(("127.0.0.1", 0))
        self._server.settimeout(0.2)
        self.port = self._server.getsockname()[1]
        self._held = []
        self._running = True
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while self._running:
            try:
                conn, _ = self._server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self._held.append(conn)
            conn.settimeout(fastcgi.IO_TIMEOUT)
            try:
                fastcgi.read_request(conn)
                conn.sendall(self.prefix)
            except OSError:
                pass

    def close(self):
        self._running = False
        self._thread.join(timeout=5)
        self._server.close()
        for conn in self._held:
            conn.close()


class SlowApplication:
    """A FastCGI application that writes its answer in `parts` pieces,
    `pause` seconds apart, then ends the request."""

    def __init__(self, body, parts, pause):
        stream = fastcgi.answer(body)
        step = -(-len(stream) // parts)
        self.pieces = [stream[i:i + step] for i in range(0, len(stream), step)]
        self.pause = pause
        self._server = socket.create_server(("127.0.0.1", 0))
        self.port = self._server.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            conn, _ = self._server.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(fastcgi.IO_TIMEOUT)
            fastcgi.read_request(conn)
            for piece in self.pieces:
                time.sleep(self.pause)
                conn.sendall(piece)

    def close(self):
        self._server.close()
        self._thread.join(timeout=10)


@pytest.fixture
def holding_app():
    apps = []

    def start(prefix):
        app = HoldingApplication(prefix)
        apps.append(app)
        return app

    yield start
    for app in apps:
        app.close()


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
    return start_wsgate(fcgi_server="127.0.0.1:%d" % port, script_filename="/srv/app.php",
                        settings={"fcgi_timeout": TIMEOUT})


@pytest.mark.parametrize("prefix", [
    b"",
    # The header block and part of the body; END_REQUEST never comes.
    fastcgi.record(fastcgi.STDOUT, b"Content-Type: text/plain\r\n\r\npartial"),
], ids=["no-answer", "answer-stops"])
def test_answer_that_never_comes(start_wsgate, ws_clients, holding_app, prefix):
    app = holding_app(prefix)
    gate = start_gate(start_wsgate, app.port)
    client = ws_clients(gate.ws_url + "?uuid=held")
    client.send("hello")
    assert client.closed_by_peer(CLIENT_END_TIMEOUT)
    gate.wait_log("client 127.0.0.1:%d[held] read fcgi response failed read tcp 127.0.0.1:%d: i/o timeout"
                  % (client.local_port, app.port))
    still_serving(gate)


def test_application_that_never_reads(start_wsgate, ws_clients):
    """A listener that never accepts: the kernel takes the connection, its
    buffers take the start of the request, and the rest waits for a reader
    that never comes."""
    listener = socket.create_server(("127.0.0.1", 0))
    try:
        port = listener.getsockname()[1]
        gate = start_gate(start_wsgate, port)
        client = ws_clients(gate.ws_url + "?uuid=unread")
        client.send("m" * (32 << 20))
        assert client.closed_by_peer(CLIENT_END_TIMEOUT)
        gate.wait_log("client 127.0.0.1:%d[unread] read fcgi response failed write tcp 127.0.0.1:%d: i/o timeout"
                      % (client.local_port, port))
        still_serving(gate)
    finally:
        listener.close()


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
