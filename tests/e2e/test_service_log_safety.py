"""What the log makes of the texts that peers send: a browser or a control
client cannot end a log line early and write one that looks like the
service's own (line feeds, control bytes, backslashes and invalid UTF-8 are
escaped), and a long payload is logged cut to 4 KiB with its whole size."""

import re
import socket
import urllib.parse

import pytest
import redis

import fastcgi
from clients import push_until_received, redis_cli
from service import LOG_PREFIX, wait_until

# A log line of its own, should the line feed before it reach the log.
FORGED = "\n2026/12/22 00:00:00 main.cpp:1: forged"
FORGED_LOGGED = re.escape("\\n2026/12/22 00:00:00 main.cpp:1: forged")
LIMIT = 4096


def raw_lines(gate):
    with open(gate.log_path, "rb") as log:
        return log.read().split(b"\n")


def assert_not_forged(gate):
    """Every line is one whole log line of the service, and the forged text
    shows only inside lines, escaped. (torn_lines would flag those lines: the
    escaped text still holds a log prefix.)"""
    lines = [line.decode("utf-8", "replace") for line in raw_lines(gate)]
    assert lines[-1] == "", "the log ends inside a line"
    assert all(LOG_PREFIX.match(line) for line in lines[:-1]), lines
    assert not [line for line in lines if line.startswith("2026/12/22 00:00:00 main.cpp:1:")]
    forged = [line for line in lines if "forged" in line]
    assert forged and all("\\n2026/12/22 00:00:00 main.cpp:1: forged" in line for line in forged)


MESSAGE = "hi\\" + FORGED


def send_message(client):
    client.send(MESSAGE)


def send_pong(client):
    client._run(client.ws.pong(FORGED.encode()))


def send_close(client):
    client._run(client.ws.close(code=1000, reason=FORGED))


# How the forged text reaches the service, the query of the connection, and
# the log line that must show it escaped (the client's port is %d).
BROWSER_PEER_TEXTS = {
    "message": (send_message, "uuid=u",
                r"client 127\.0\.0\.1:%d\[u\] request body \[hi\\\\" + FORGED_LOGGED
                + r"\]\[%d\]" % len(MESSAGE.encode())),
    "pong": (send_pong, "uuid=u", r"client 127\.0\.0\.1:%d\[u\] got pong message " + FORGED_LOGGED),
    "close reason": (send_close, "uuid=u",
                     r"client 127\.0\.0\.1:%d\[u\] read err message failed .*: " + FORGED_LOGGED),
}


@pytest.mark.parametrize("source", BROWSER_PEER_TEXTS)
def test_browser_text_cannot_forge_a_log_line(start_wsgate, fake_fcgi, ws_clients, source):
    send, query, logged = BROWSER_PEER_TEXTS[source]
    app = fake_fcgi(lambda request: fastcgi.answer(b"ok"))
    gate = start_wsgate(fcgi_server=app.address, script_filename="/srv/app.php")
    client = ws_clients(gate.ws_url + "?" + query)
    if send:
        send(client)
    gate.wait_log(re.compile(logged % client.local_port))
    assert_not_forged(gate)


def test_unicode_line_separators_are_escaped(start_wsgate, fake_fcgi, ws_clients):
    app = fake_fcgi(lambda request: fastcgi.answer(b"ok"))
    gate = start_wsgate(fcgi_server=app.address, script_filename="/srv/app.php")
    client = ws_clients(gate.ws_url + "?uuid=u")
    message = "hi\u2028" + FORGED.lstrip("\n") + "\u2029"
    client.send(message)
    shown = re.escape("hi\\xe2\\x80\\xa8" + FORGED.lstrip("\n") + "\\xe2\\x80\\xa9")
    gate.wait_log(re.compile(r"client 127\.0\.0\.1:%d\[u\] request body \[%s\]\[%d\]"
                             % (client.local_port, shown, len(message.encode()))))
    log = b"\n".join(raw_lines(gate))
    assert "\u2028".encode() not in log and "\u2029".encode() not in log


def test_a_refused_uuid_cannot_forge_a_log_line(start_wsgate):
    """An id with a line feed is refused; the line that says so shows it escaped."""
    gate = start_wsgate()
    with socket.create_connection(("127.0.0.1", gate.http_port), timeout=10) as conn:
        conn.sendall(("GET /proxy?uuid=%s HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
                      % urllib.parse.quote(FORGED)).encode())
        assert conn.recv(4096).startswith(b"HTTP/1.1 400 ")
        port = conn.getsockname()[1]
    gate.wait_log(re.compile(r"client 127\.0\.0\.1:%d\[%s\] refused: client id holds a control byte"
                             % (port, FORGED_LOGGED)))
    assert_not_forged(gate)


def test_uuid_is_escaped_in_every_client_line(start_wsgate, ws_clients):
    gate = start_wsgate()
    # Text the client id may hold that the log still escapes: a C1 control and a backslash.
    client = ws_clients(gate.ws_url + "?uuid=" + urllib.parse.quote(b"a\xc2\x85\\b\xc3\xa9"))
    port = client.local_port
    uuid = re.escape("a\\xc2\\x85\\\\b\u00e9")
    gate.wait_log(re.compile(r"client 127\.0\.0\.1:%d\[%s\] waiting for message send" % (port, uuid)))
    gate.wait_log(re.compile(r"client 127\.0\.0\.1:%d\[%s\] final query\[uuid=.+\]" % (port, uuid)))
    client.close()
    gate.wait_log(re.compile(r"client 127\.0\.0\.1:%d\[%s\] disconnected" % (port, uuid)))


def test_long_set_payload_is_logged_cut_with_its_size(start_wsgate, ws_clients, redis_clients):
    gate = start_wsgate()
    client = ws_clients(gate.ws_url + "?uuid=big")
    wait_until(lambda: redis_cli(gate.admin_port, "NUMBER") == "1", 10, "the client to be registered")
    payload = "\u00e9" + "x" * 10238  # 10240 bytes; the first character takes two
    control = redis_clients(gate.admin_port)
    push_until_received(lambda: control.set("big", payload), client, payload)
    shown = re.escape(payload.encode()[:LIMIT].decode()) + r"\.\.\.\(10240 bytes\)"
    gate.wait_log(re.compile(r"127\.0\.0\.1:\d+ command set args \[big %s\]" % shown))
    gate.wait_log(re.compile(r'127\.0\.0\.1:\d+ "set" "big" "%s"' % shown))
    assert max(len(line) for line in raw_lines(gate)) < LIMIT + 200


def test_control_arguments_are_escaped(start_wsgate, redis_clients, subscribers):
    gate = start_wsgate()
    subscriber = subscribers(gate.admin_port, "ch\r\n")
    control = redis_clients(gate.admin_port)
    host = r"127\.0\.0\.1:\d+"
    control.execute_command("SET", "a\nb", FORGED)
    gate.wait_log(re.compile(r"%s command set args \[a\\nb %s\]" % (host, FORGED_LOGGED)))
    gate.wait_log(re.compile(r'%s "set" "a\\nb" "%s"' % (host, FORGED_LOGGED)))
    assert control.execute_command("PUBLISH", "ch\r\n", b"m\x00\xff\\") == 1
    assert subscriber.next_message() == b"m\x00\xff\\"
    gate.wait_log(re.compile(r"publish message to ch\\r\\n\[1:1\]"))
    gate.wait_log(re.compile(r"read \[message ch\\r\\n m\\x00\\xff\\\\\]"))
    with pytest.raises(redis.ResponseError):
        control.execute_command(b"FO\tO")
    gate.wait_log(re.compile(r"%s command fo\\to args \[\]" % host))
    assert_not_forged(gate)
