"""The HTTP listener seen by real clients: the version page, the WebSocket
handshake at "/proxy" with its origin check and refusals, the Client UUID
taken from the query, a reconnect under the same UUID, and the frames the
gateway answers (pong, close). The Python `websockets` package plays the
browser; plain `http.client` sends the handshakes a browser would not."""

import base64
import http.client
import json
import os
import re
import time

import pytest
from websockets.exceptions import InvalidStatusCode

from clients import push_until_received, redis_cli
from service import free_port, wait_until

UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def http_request(gate, method, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", gate.http_port, timeout=10)
    try:
        conn.request(method, path, headers=headers or {})
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def upgrade_headers(origin=None, **overrides):
    headers = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
               "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode()}
    if origin is not None:
        headers["Origin"] = origin
    headers.update(overrides)
    return {name: value for name, value in headers.items() if value is not None}


@pytest.mark.parametrize("method, path", [("GET", "/"), ("GET", "/other"), ("GET", "/proxy/"),
                                          ("POST", "/"), ("GET", "/?uuid=x")])
def test_version_page(start_wsgate, method, path):
    gate = start_wsgate()
    status, headers, body = http_request(gate, method, path)
    assert (status, body) == (200, b"version: 0.0.6")
    assert headers["Content-Type"] == "text/plain; charset=utf-8"


@pytest.mark.parametrize("method, headers, status, reason, logged", [
    ("GET", {}, 400, b"Bad Request",
     "websocket: the client is not using the websocket protocol: "
     "'upgrade' token not found in 'Connection' header"),
    ("GET", upgrade_headers(Upgrade="h2c"), 400, b"Bad Request",
     "websocket: the client is not using the websocket protocol: "
     "'websocket' token not found in 'Upgrade' header"),
    ("POST", upgrade_headers(), 405, b"Method Not Allowed",
     "websocket: the client is not using the websocket protocol: request method is not GET"),
    ("GET", upgrade_headers(**{"Sec-WebSocket-Version": "8"}), 400, b"Bad Request",
     "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"),
    ("GET", upgrade_headers(origin="http://evil.example"), 403, b"Forbidden",
     "websocket: 'Origin' header value not allowed"),
    ("GET", upgrade_headers(origin="http://good.example", **{"Sec-WebSocket-Key": None}), 400,
     b"Bad Request", "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank"),
], ids=["no-connection-token", "no-upgrade-token", "post", "version-8", "origin", "no-key"])
def test_refused_handshakes(start_wsgate, method, headers, status, reason, logged):
    gate = start_wsgate(origins="http://good.example")
    got_status, got_headers, body = http_request(gate, method, "/proxy", headers)
    assert (got_status, body) == (status, reason + b"\n")
    assert got_headers["Sec-Websocket-Version"] == "13"
    assert got_headers["Content-Type"] == "text/plain; charset=utf-8"
    assert got_headers["X-Content-Type-Options"] == "nosniff"
    gate.wait_log(logged)
    assert redis_cli(gate.admin_port, "NUMBER") == "0"


@pytest.mark.parametrize("origins, origin, admitted", [
    ("*", "http://any.example:1234", True),
    ("*", None, True),
    ("http://127.0.0.1:8080", "HTTP://127.0.0.1:8080", True),
    ("http://127.0.0.1:8080", "http://127.0.0.1:8081", False),
    ("http://a.example,HTTP://B.example", "http://b.example", True),
    ("http://a.example, http://b.example", "http://b.example", False),  # entries are not trimmed
    (None, "http://127.0.0.1:8080", False),  # no <origins> element: nothing is admitted
    (None, None, False),
    ("", None, True),  # one empty entry admits a handshake without Origin
    ("", "http://127.0.0.1:8080", False),
])
def test_origin_check(start_wsgate, ws_clients, origins, origin, admitted):
    gate = start_wsgate(origins=origins)
    if admitted:
        client = ws_clients(gate.ws_url + "?uuid=o", origin=origin)
        logged = "client 127.0.0.1:%d Origin=%s request websocket server" % (
            client.local_port, (origin or "").lower())
        gate.wait_log(logged)
    else:
        with pytest.raises(InvalidStatusCode) as refused:
            ws_clients(gate.ws_url, origin=origin)
        assert refused.value.status_code == 403
        gate.wait_log(re.compile(r"client 127\.0\.0\.1:\d+ Origin=%s request websocket server"
                                 % re.escape((origin or "").lower())))
        gate.wait_log("websocket: 'Origin' header value not allowed")


@pytest.mark.parametrize("query, uuid", [
    ("uuid=abc", "abc"),
    ("x=1;uuid=a+b", "a b"),
    ("uuid=caf%C3%A9&uuid=second", "caf\u00e9"),
    ("uuid=", UUID4),
    ("", UUID4),
    ("other=1", UUID4),
], ids=["given", "semicolon-and-plus", "first-of-two", "empty-value", "no-query", "no-uuid-key"])
def test_client_uuid_from_query(start_wsgate, ws_clients, query, uuid):
    gate = start_wsgate()
    client = ws_clients(gate.ws_url + ("?" + query if query else ""))
    pattern = r"client 127\.0\.0\.1:%d\[(%s)\] connected with query\[%s\]" % (
        client.local_port, uuid if uuid == UUID4 else re.escape(uuid), re.escape(query))
    line = gate.wait_log(re.compile(pattern))[0]
    registered = re.fullmatch(pattern, line).group(1)
    assert redis_cli(gate.admin_port, "NUMBER") == "1"
    push_until_received(lambda: redis_cli(gate.admin_port, "SET", registered, "found"), client,
                        "found")


def test_malformed_query_closes_after_handshake(start_wsgate, ws_clients):
    gate = start_wsgate()
    client = ws_clients(gate.ws_url + "?uuid=%zz")
    assert client.closed_by_peer()
    assert redis_cli(gate.admin_port, "NUMBER") == "0"
    assert not [m for m in gate.messages() if "connected with query" in m]


def test_reconnect_with_same_uuid_replaces_old_client(start_wsgate, ws_clients):
    gate = start_wsgate()
    old = ws_clients(gate.ws_url + "?uuid=same")
    gate.wait_log(re.compile(r"client 127\.0\.0\.1:%d\[same\] waiting for message send" % old.local_port))
    new = ws_clients(gate.ws_url + "?uuid=same")
    assert old.closed_by_peer()
    gate.wait_log("client 127.0.0.1:%d[same] disconnected" % old.local_port)
    wait_until(lambda: redis_cli(gate.admin_port, "NUMBER") == "1", 10, "one client registered")
    push_until_received(lambda: redis_cli(gate.admin_port, "SET", "same", "to new"), new, "to new")


def test_connection_log_lines(start_wsgate, ws_clients):
    gate = start_wsgate(query_string="k=v")
    client = ws_clients(gate.ws_url + "?uuid=logs", origin="http://page.example")
    port = client.local_port
    gate.wait_log("client 127.0.0.1:%d Origin=http://page.example request websocket server" % port)
    gate.wait_log("client 127.0.0.1:%d[logs] connected with query[uuid=logs]" % port)
    gate.wait_log("client 127.0.0.1:%d[logs] final query[uuid=logs&k=v]" % port)
    client.close()
    gate.wait_log(re.compile(r"client 127\.0\.0\.1:%d\[logs\] read err message failed .+" % port))
    gate.wait_log("client 127.0.0.1:%d[logs] disconnected" % port)
    wait_until(lambda: redis_cli(gate.admin_port, "NUMBER") == "0", 10, "the client to be removed")


def test_ping_from_client_gets_matching_pong(start_wsgate, ws_clients):
    gate = start_wsgate()
    client = ws_clients(gate.ws_url)
    client.ping(b"are you there")
    client.ping(b"")


def test_server_answers_close_with_same_status(start_wsgate, ws_clients):
    gate = start_wsgate()
    client = ws_clients(gate.ws_url + "?uuid=bye")
    client.close()  # websockets sends status 1000 and waits for the answer
    assert client.ws.close_rcvd is not None and client.ws.close_rcvd.code == 1000


def test_quiet_client_is_pinged_and_kept_past_http_timeouts(start_wsgate, ws_clients):
    """Pings every 15 s, answered by the client, and no 30 s HTTP timeout."""
    gate = start_wsgate()
    opened = time.monotonic()
    client = ws_clients(gate.ws_url + "?uuid=quiet")
    port = client.local_port
    # websockets answers the ping itself while it waits in recv().
    assert client.try_recv(17) is None
    gate.wait_log("client 127.0.0.1:%d[quiet] send ping message PING" % port, timeout=5)
    gate.wait_log("client 127.0.0.1:%d[quiet] got pong message PING" % port, timeout=5)
    assert client.try_recv(max(0.0, 33 - (time.monotonic() - opened))) is None
    push_until_received(lambda: redis_cli(gate.admin_port, "SET", "quiet", "still open"), client,
                        "still open")


def test_ipv4_client_of_every_interface_listener_is_named_by_its_ipv4_address(start_wsgate, ws_clients,
                                                                              subscribers):
    port = free_port()
    gate = start_wsgate(ready=False, http_server=":%d" % port)
    gate.http_port = port
    gate.wait_ready()
    events = subscribers(gate.admin_port, "*")
    client = ws_clients("ws://127.0.0.1:%d/proxy?uuid=v4" % port)
    gate.wait_log("client 127.0.0.1:%d[v4] connected with query[uuid=v4]" % client.local_port)
    client.send("hello")
    assert json.loads(events.next_message())["ip"] == "127.0.0.1"
