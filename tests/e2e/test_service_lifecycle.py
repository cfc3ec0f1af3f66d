"""Start and orderly stop of the whole service: the start lines, the stop
lines in their order on SIGTERM and SIGINT with exit status 0, a second
signal during the stop, an idle control connection that the stop closes,
WebSocket clients told the service is going away, and a listen address
already in use on either side."""

import re
import signal
import socket
import threading
import time

import pytest

import fastcgi
from clients import redis_cli

pytestmark = pytest.mark.concurrency

VERSION_REQUEST = b"*1\r\n$7\r\nVERSION\r\n"
VERSION_REPLY = b"$5\r\n0.0.6\r\n"


def stop_lines(gate):
    return ["catch exit signal", "redis server will shutdown",
            "redis server stop at 127.0.0.1:%d" % gate.admin_port,
            "http server stop at 127.0.0.1:%d" % gate.http_port, "all server shutdown"]


def served_control_connection(gate, timeout):
    """A control connection the service has surely accepted: one still in the
    listen backlog would be reset when the stop closes the listener."""
    conn = socket.create_connection(("127.0.0.1", gate.admin_port), timeout=timeout)
    conn.sendall(VERSION_REQUEST)
    assert conn.recv(64) == VERSION_REPLY
    return conn


def assert_in_order(gate, lines):
    position = 0
    for line in lines:
        position = gate.index_of(line, position) + 1


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_in_order(start_wsgate, signum):
    gate = start_wsgate()
    gate.wait_log("http server will run at 127.0.0.1:%d" % gate.http_port)
    gate.wait_log("redis protocol server run at 127.0.0.1:%d" % gate.admin_port)
    assert gate.stop(signum) == 0
    assert_in_order(gate, stop_lines(gate))
    assert gate.messages()[-1] == "all server shutdown"
    assert "context canceled" not in gate.messages()


def test_second_signal_during_stop_is_ignored(start_wsgate, fake_fcgi, ws_clients):
    release = threading.Event()
    app = fake_fcgi(fastcgi.held_reply(release, b"answer"))
    gate = start_wsgate(fcgi_server=app.address, script_filename="/srv/app.php")
    client = ws_clients(gate.ws_url + "?uuid=asking")
    client.send("question")
    app.wait_requests(1)  # the stop now waits for this exchange
    try:
        gate.signal(signal.SIGTERM)
        gate.wait_log("http server stop at 127.0.0.1:%d" % gate.http_port)
        gate.signal(signal.SIGINT)
        time.sleep(0.5)
        assert gate.proc.poll() is None
    finally:
        release.set()
    assert client.recv() == "answer"
    assert gate.wait_exit() == 0
    assert gate.messages().count("catch exit signal") == 1
    assert_in_order(gate, stop_lines(gate))


def test_idle_control_connection_is_closed_by_stop(start_wsgate):
    gate = start_wsgate()
    idle = served_control_connection(gate, timeout=10)
    try:
        gate.signal(signal.SIGTERM)
        assert idle.recv(64) == b""  # closed at once, not waited for
        assert gate.wait_exit(timeout=5) == 0
        assert_in_order(gate, stop_lines(gate))
    finally:
        idle.close()


def test_websocket_client_gets_going_away_on_stop(start_wsgate, ws_clients):
    gate = start_wsgate()
    client = ws_clients(gate.ws_url + "?uuid=stay")
    gate.wait_log("client 127.0.0.1:%d[stay] waiting for message send" % client.local_port)
    assert gate.stop(signal.SIGTERM) == 0
    close = client.wait_closed()
    assert (close.code, close.reason) == (1001, "going away")
    assert_in_order(gate, ["catch exit signal", "client 127.0.0.1:%d[stay] disconnected" % client.local_port,
                           "all server shutdown"])


def occupied_port():
    holder = socket.create_server(("127.0.0.1", 0))
    return holder, holder.getsockname()[1]


def test_admin_address_in_use_keeps_http_side(start_wsgate, ws_clients):
    holder, port = occupied_port()
    with holder:
        gate = start_wsgate(ready=False, admin_server="127.0.0.1:%d" % port)
        gate.wait_ready(admin=False)
        gate.wait_log(re.compile(r"fail to listen tcp: .+"))
        client = ws_clients(gate.ws_url + "?uuid=still")
        gate.wait_log("client 127.0.0.1:%d[still] connected with query[uuid=still]" % client.local_port)
        assert gate.proc.poll() is None
        assert gate.stop(signal.SIGTERM) == 0
        gate.wait_log("all server shutdown")


def test_http_address_in_use_keeps_control_port(start_wsgate):
    holder, port = occupied_port()
    with holder:
        gate = start_wsgate(ready=False, http_server="127.0.0.1:%d" % port)
        gate.wait_ready(http=False)
        gate.wait_log("http server stop at 127.0.0.1:%d" % port)
        assert any(re.search("in use", m, re.IGNORECASE) for m in gate.messages()), gate.log()
        assert redis_cli(gate.admin_port, "VERSION") == "0.0.6"
        assert gate.proc.poll() is None
        assert gate.stop(signal.SIGINT) == 0
        gate.wait_log("all server shutdown")
