"""What a web page, a careless client or a stranger can send to the control
port: HTTP sent to it by a browser (a page of any site can make one POST
there), a connection that half-closes, error texts that would echo line
ends, and the password kept out of every log line."""

import re
import socket
import time

import pytest

from clients import push_until_received, redis_cli
from service import wait_until
from test_clients_resp3 import RawConnection

TIMEOUT = 10.0
# How long a SET that should not have run is given to reach the client.
QUIET = 1.0
ATTACK_LOG = re.compile(
    r"Possible SECURITY ATTACK detected\. It looks like somebody is sending POST or Host: commands to Redis\. "
    r"This is likely due to an attacker attempting to use Cross Protocol Scripting to compromise your Redis "
    r"instance\. Connection from 127\.0\.0\.1:(\d+) aborted\.")

# A page that, once opened, posts control commands to the URL of its `target`
# query parameter, as any site's page can: a no-cors POST needs no consent.
ATTACK_PAGE = """<!doctype html>
<meta charset="utf-8">
<title>any site</title>
<script>
function report(event, data) {
  fetch("/report?" + new URLSearchParams({event: event, data: data || ""}));
}
const target = new URLSearchParams(location.search).get("target");
fetch(target, {method: "POST", mode: "no-cors", body: "SET * hello\\r\\nQUIT\\r\\n"})
  .then(() => report("answered"), () => report("failed"));
</script>
"""


def read_all(sock):
    """What the peer sends until it closes the connection (bounded wait)."""
    sock.settimeout(TIMEOUT)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def connected_client(gate, ws_clients, uuid="victim"):
    ws = ws_clients(gate.ws_url + "?uuid=" + uuid)
    push_until_received(lambda: redis_cli(gate.admin_port, "SET", uuid, "ready"), ws, "ready")
    return ws


def test_browser_post_to_the_control_port_runs_nothing(start_wsgate, ws_clients, page_server, chromium):
    gate = start_wsgate()
    ws = connected_client(gate, ws_clients)
    page = page_server(ATTACK_PAGE)
    chromium(page.page_url(target="http://127.0.0.1:%d/" % gate.admin_port))
    page.wait_event("failed")
    gate.wait_log(ATTACK_LOG)
    assert ws.try_recv(QUIET) is None
    assert len(ATTACK_LOG.findall(gate.log())) == 1


@pytest.mark.parametrize("request_bytes", [
    b"POST / HTTP/1.1\r\n",
    b"GET / HTTP/1.1\r\n",
    b"PUT /x HTTP/1.0\r\n",
    b"HEAD / HTTP/1.1\r\n",
    b"Host: 127.0.0.1:6380\r\n",
    b"HOST: x\r\n",
    b"*2\r\n$5\r\nHost:\r\n$1\r\nx\r\n",
    b"*3\r\n$4\r\npost\r\n$1\r\n/\r\n$8\r\nHTTP/1.1\r\n",
], ids=["post", "get", "put", "head", "host", "host-upper", "host-array", "post-array"])
def test_http_looking_request_ends_the_connection_before_the_next_runs(start_wsgate, ws_clients, request_bytes):
    gate = start_wsgate()
    ws = connected_client(gate, ws_clients)
    sock = socket.create_connection(("127.0.0.1", gate.admin_port), timeout=TIMEOUT)
    with sock:
        # Commands before it run; nothing after it does.
        sock.sendall(b"PING\r\n" + request_bytes + b"Host: again\r\nSET * hello\r\nPING\r\n")
        assert read_all(sock) == b"+PONG\r\n"
        port = sock.getsockname()[1]
    gate.wait_log(ATTACK_LOG)
    assert ws.try_recv(QUIET) is None
    assert [int(p) for p in ATTACK_LOG.findall(gate.log())] == [port]


@pytest.mark.parametrize("command", [
    [b"GET", b"nobody"],
    [b"ECHO", b"HTTP/1.1"],
    [b"GET", b"/", b"HTTP"],
])
def test_commands_that_merely_resemble_http_still_run(start_wsgate, command):
    gate = start_wsgate()
    conn = RawConnection(gate.admin_port)
    conn.send(b" ".join(command), b"PING")
    conn.read_until(lambda data: data.endswith(b"+PONG\r\n"), "the PONG after it")
    assert "SECURITY ATTACK" not in gate.log()
