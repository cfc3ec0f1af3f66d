"""What a web page, a careless client or a stranger can do to the control
port: HTTP sent to it by a browser (a page of any site can make one POST
there), a connection that half-closes (ioredis's disconnect), error texts
that would echo line ends, requests and connections past the bounds before
the password, wrong passwords, the password kept out of every log line, a
channel subscribed twice, pings to a subscriber that stopped reading, and
a SET for a client that is not connected."""

import json
import pathlib
import re
import socket
import subprocess

import pytest

from browser import PAGE_HEAD
from clients import push_until_received, read_until_closed, redis_cli
from service import free_port, wait_until
from test_clients_resp3 import TESTS, RawConnection
from test_ops_metrics import scrape, value

TIMEOUT = 10.0
# How long a SET that should not have run is given to reach the client.
QUIET = 1.0
ATTACK_LOG = re.compile(
    r"Possible SECURITY ATTACK detected\. It looks like somebody is sending POST or Host: commands to Redis\. "
    r"This is likely due to an attacker attempting to use Cross Protocol Scripting to compromise your Redis "
    r"instance\. Connection from 127\.0\.0\.1:(\d+) aborted\.")

# A page that, once opened, posts control commands to the URL of its `target`
# query parameter, as any site's page can: a no-cors POST needs no consent.
ATTACK_PAGE = PAGE_HEAD % "any site" + """const target = new URLSearchParams(location.search).get("target");
fetch(target, {method: "POST", mode: "no-cors", body: "SET * hello\\r\\nQUIT\\r\\n"})
  .then(() => report("answered"), () => report("failed"));
</script>
"""


def read_all(sock):
    """What the peer sends until it closes the connection, each read bounded."""
    sock.settimeout(TIMEOUT)
    return read_until_closed(sock)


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


# Before the password: a stranger's request is bounded.
PASSWORD = "pw-guard-3b1d"
WRONGPASS = b"-WRONGPASS invalid username-password pair or user is disabled.\r\n"


def password_gate(start_wsgate, **settings):
    return start_wsgate(settings={"admin_password": PASSWORD, **settings})


@pytest.mark.parametrize("request_bytes, error", [
    # A million empty arguments: refused on the header, none is kept.
    (b"*1000000\r\n", b"-ERROR Mailformed request: 1000000 arguments exceed the limit of 16\r\n"),
    # A 400 MB password, refused on its declared length.
    (b"*2\r\n$4\r\nAUTH\r\n$400000000\r\n", b"-ERROR Mailformed request: request longer than 4096 bytes\r\n"),
    # An inline line that never ends.
    (b"AUTH " + b"x" * 5000, b"-ERROR Mailformed request: line longer than 4096 bytes\r\n"),
    # A bulk header padded with blanks.
    (b"*2\r\n$4\r\nAUTH\r\n$" + b" " * 5000, b"-ERROR Mailformed request: line longer than 4096 bytes\r\n"),
], ids=["many-arguments", "long-bulk", "long-inline", "long-bulk-header"])
def test_request_past_the_bound_before_auth_closes_the_connection(start_wsgate, request_bytes, error):
    gate = password_gate(start_wsgate)
    with socket.create_connection(("127.0.0.1", gate.admin_port), timeout=TIMEOUT) as sock:
        sock.sendall(request_bytes)
        assert read_all(sock) == error


def test_bound_before_auth_lifts_once_the_password_is_given(start_wsgate):
    gate = password_gate(start_wsgate)
    big_echo = b"*2\r\n$4\r\nECHO\r\n$10000\r\n" + b"e" * 10000 + b"\r\n"
    conn = RawConnection(gate.admin_port)
    conn.send(b"AUTH " + PASSWORD.encode())
    assert conn.take_line() == b"+OK\r\n"
    conn.sock.sendall(big_echo + b"*20\r\n" + b"$4\r\nPING\r\n" + b"$0\r\n\r\n" * 19)
    assert conn.take_line() == b"$10000\r\n"
    assert conn.take(10002) == b"e" * 10000 + b"\r\n"
    assert conn.take_line() == b"-ERROR Wrong number of arguments\r\n"


def info_of(conn):
    conn.send(b"INFO")
    size = int(conn.take_line()[1:])
    return conn.take(size + 2).decode()


def test_ten_wrong_passwords_close_the_connection_and_are_counted(start_wsgate):
    gate = password_gate(start_wsgate)
    conn = RawConnection(gate.admin_port)
    port = conn.sock.getsockname()[1]
    for attempt in range(9):
        conn.send(b"AUTH wrong%d" % attempt if attempt % 2 else b"HELLO 3 AUTH default wrong")
        assert conn.take_line() == WRONGPASS
    conn.send(b"PING")
    assert conn.take_line() == b"-NOAUTH Authentication required.\r\n"
    # The tenth ends the connection: not even the right password after it is read.
    conn.send(b"AUTH default wrong-again", b"AUTH " + PASSWORD.encode(), b"PING")
    assert read_all(conn.sock) == WRONGPASS
    conn.sock.close()
    line = r"127\.0\.0\.1:%d gave a wrong password, (\d+) of 10 before the connection is closed" % port
    gate.wait_log(re.compile(line.replace(r"(\d+)", "10")))
    lines = re.findall(line, gate.log())
    assert lines == [str(n) for n in range(1, 11)]
    control = RawConnection(gate.admin_port)
    control.send(b"AUTH " + PASSWORD.encode())
    assert control.take_line() == b"+OK\r\n"
    assert "auth_failures:10\r\n" in info_of(control)
    assert PASSWORD not in gate.log()


def test_connections_past_max_control_connections_are_refused(start_wsgate):
    metrics_port = free_port()
    gate = start_wsgate(settings={"max_control_connections": "3", "metrics_server": "127.0.0.1:%d" % metrics_port})
    first = RawConnection(gate.admin_port)
    # The start-up's own probes of the port may not have ended yet.
    wait_until(lambda: "connected_clients:1\r\n" in info_of(first), TIMEOUT, "the probes to end")
    kept = [first] + [RawConnection(gate.admin_port) for _ in range(2)]
    for conn in kept:
        conn.send(b"PING")
        assert conn.take_line() == b"+PONG\r\n"
    with socket.create_connection(("127.0.0.1", gate.admin_port), timeout=TIMEOUT) as refused:
        assert read_all(refused) == b"-ERR max number of clients reached\r\n"
    kept.pop().sock.close()
    wait_until(lambda: "connected_clients:2\r\n" in info_of(first), TIMEOUT, "the closed connection to end")
    info = info_of(RawConnection(gate.admin_port))
    assert "rejected_connections:1\r\n" in info
    assert value(scrape(metrics_port), "wsgate_control_connections_rejected_total") == 1
    for conn in kept:
        conn.sock.close()


def test_ioredis_disconnect_gets_no_unasked_reply(start_wsgate, node_modules):
    gate = start_wsgate()
    script = pathlib.Path(__file__).resolve().parent / "ioredis_disconnect.js"
    done = subprocess.run(["node", str(script), str(gate.admin_port)], cwd=TESTS, capture_output=True,
                          timeout=TIMEOUT * 3)
    assert done.returncode == 0, done.stderr.decode()
    assert json.loads(done.stdout.decode().strip().splitlines()[-1]) == {"reply": "PONG", "errors": []}
    gate.wait_log(re.compile(r"client closed 127\.0\.0\.1:\d+"), count=2)  # the readiness probe, then ioredis
    assert "handle connection" not in gate.log()


def test_end_between_requests_gets_no_reply_and_inside_one_an_error(start_wsgate):
    gate = start_wsgate()
    for sent, answered in [
        (b"PING\r\n", b"+PONG\r\n"),
        (b"PING\r\n*2\r\n$4\r\nECHO\r\n", b"+PONG\r\n-ERROR Mailformed request:'"
                                              b" does not match $<argumentLength>\\r\\n'\r\n"),
        (b"PING\r\nPIN", b"+PONG\r\n-ERROR EOF\r\n"),
    ]:
        with socket.create_connection(("127.0.0.1", gate.admin_port), timeout=TIMEOUT) as sock:
            sock.sendall(sent)
            sock.shutdown(socket.SHUT_WR)
            assert read_all(sock) == answered, sent


@pytest.mark.parametrize("request_bytes, reply", [
    (b"*x\r\n", b"-ERROR Mailformed request:'*x   does not match *<numberOfArguments>\\r\\n'\r\n"),
    (b"*1\r\n$4x\r\nPING\r\n", b"-ERROR Mailformed request:'$4x   does not match $<argumentSize>\\r\\n'\r\n"),
    (b"*3\r\n$5\r\nHELLO\r\n$1\r\n3\r\n$17\r\n\r\n+OK\r\n:1\r\n-ERR x\r\n",
     b"-ERR Syntax error in HELLO option '  +OK  :1  -ERR x'\r\n+PONG\r\n"),
], ids=["array-header", "bulk-header", "hello-option"])
def test_error_replies_are_one_line_whatever_they_echo(start_wsgate, request_bytes, reply):
    gate = start_wsgate()
    with socket.create_connection(("127.0.0.1", gate.admin_port), timeout=TIMEOUT) as sock:
        sock.sendall(request_bytes + b"PING\r\n")
        sock.shutdown(socket.SHUT_WR)
        assert read_all(sock) == reply


HELLO_FORMS = [
    b"HELLO AUTH default %s",
    b"hello auth default %s",
    b"HELLO AUTH %s",
    b"HELLO 3 auth %s",
    b"HELLO 3 AUTH default %s SETNAME n",
    b"HELLO 3 SETNAME n AUTH default %s",
    b"HELLO 2 SETNAME n Auth default %s extra",
    b"AUTH default %s extra",
    b"AUTH %s",
]


@pytest.mark.parametrize("password", [None, PASSWORD], ids=["no-password", "password"])
def test_no_form_of_auth_or_hello_logs_the_password(start_wsgate, password):
    gate = start_wsgate(settings={"admin_password": password} if password else {})
    secrets = [b"right-" + PASSWORD.encode() if password is None else PASSWORD.encode(), b"wrong-3c9a2f7e"]
    for secret in secrets:
        for form in HELLO_FORMS:
            line = form % secret
            words = line.split(b" ")
            array = b"*%d\r\n" % len(words) + b"".join(b"$%d\r\n%s\r\n" % (len(w), w) for w in words)
            for request in (line + b"\r\n", array):
                with socket.create_connection(("127.0.0.1", gate.admin_port), timeout=TIMEOUT) as sock:
                    sock.sendall(request + b"PING\r\n")
                    sock.shutdown(socket.SHUT_WR)
                    assert read_all(sock).endswith(b"\r\n")
    gate.wait_log(re.compile(r"127\.0\.0\.1:\d+ command hello args \[AUTH \*\*\* \*\*\*\]"))
    gate.stop()
    with open(gate.err_path, "rb") as err:
        written = gate.log().encode() + err.read()
    for secret in secrets:
        assert secret not in written


def subscribe_frame(channel, count):
    return b"*3\r\n$9\r\nsubscribe\r\n$%d\r\n%s\r\n:%d\r\n" % (len(channel), channel, count)


def test_a_channel_subscribed_twice_is_one_subscription(start_wsgate):
    gate = start_wsgate()
    sub = RawConnection(gate.admin_port)
    sub.send(b"SUBSCRIBE news news sports", b"SUBSCRIBE news")
    expected = (subscribe_frame(b"news", 1) + subscribe_frame(b"news", 1) + subscribe_frame(b"sports", 2)
                + subscribe_frame(b"news", 2))
    assert sub.take(len(expected)) == expected
    control = RawConnection(gate.admin_port)
    # The writers start just after the confirmations: publish until one takes it.
    wait_until(lambda: control.send(b"PUBLISH news once") or control.take_line() != b":0\r\n", TIMEOUT,
               "the subscription to take a message")
    control.send(b"PUBLISH news again")
    assert control.take_line() == b":1\r\n"
    message = b"*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$%d\r\n%s\r\n"
    expected = message % (4, b"once") + message % (5, b"again")
    assert sub.take(len(expected)) == expected
    sub.send(b"PING")
    assert sub.take_line() == b"*2\r\n"
    assert sub.take(len(b"$4\r\npong\r\n$0\r\n\r\n")) == b"$4\r\npong\r\n$0\r\n\r\n"


def test_pings_of_a_subscriber_that_stopped_reading_count_against_its_bound(start_wsgate):
    gate = start_wsgate(settings={"subscriber_queue_bytes": "64k"})
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small window, so that the service's socket fills soon.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(TIMEOUT)
    sock.connect(("127.0.0.1", gate.admin_port))
    port = sock.getsockname()[1]
    channels = [b"c%d" % n for n in range(20000)]
    sock.sendall(b"*%d\r\n" % (len(channels) + 1) + b"$9\r\nSUBSCRIBE\r\n"
                 + b"".join(b"$%d\r\n%s\r\n" % (len(c), c) for c in channels))
    expected = sum(len(subscribe_frame(c, n + 1)) for n, c in enumerate(channels))
    got = 0
    while got < expected:
        chunk = sock.recv(65536)
        assert chunk, "closed before the confirmations"
        got += len(chunk)
    # Reads no more: each round of pings, one per channel, is ~800 KB.
    gate.wait_log("client 127.0.0.1:%d closed for being too slow: over 65536 bytes queued" % port,
                  timeout=30)
    sock.close()


def test_set_for_a_client_not_connected_answers_ok_and_is_counted(start_wsgate, ws_clients):
    metrics_port = free_port()
    gate = start_wsgate(settings={"metrics_server": "127.0.0.1:%d" % metrics_port})
    connected_client(gate, ws_clients, "here")
    for target in ("nobody", "here", "*", "nobody-else"):
        assert redis_cli(gate.admin_port, "SET", target, "x") == "OK"
    info = info_of(RawConnection(gate.admin_port))
    assert "pushes_no_client:2\r\n" in info
    samples = scrape(metrics_port)
    assert value(samples, "wsgate_pushes_total", result="no_client") == 2
    assert value(samples, "wsgate_pushes_total", result="failed") == 0
