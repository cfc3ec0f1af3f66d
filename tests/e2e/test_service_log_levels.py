"""The log level and the JSON form against real peers: the same actions on
services at each level (a connect, a client message answered by a FastCGI
application, a control command from redis-cli, a ping, a refused handshake,
a slow client), and the lines that must and must not appear at each; JSON
lines parsed with Python's json, with hostile bytes inside."""

import json
import re
import socket
import time

import pytest
import redis
from websockets.exceptions import InvalidStatusCode

import fastcgi
from clients import RawWebSocket, redis_cli
from service import LOG_PREFIX

LEVELS = ["debug", "info", "warn", "error"]
GOOD_ORIGIN = "http://good.example"
# The empty entry admits the raw client, which sends no Origin.
ORIGINS = "," + GOOD_ORIGIN
CLIENT = r"127\.0\.0\.1:\d+"
# The service pings each client 15 s after it connected.
PING_WAIT = 16.5

# Each line the actions make, by the level it is written at.
EXPECTED = [
    ("info", r"read config &\{.*\}"),
    ("info", r"redis protocol server run at 127\.0\.0\.1:\d+"),
    ("info", r"http server will run at 127\.0\.0\.1:\d+"),
    # The connect of u1.
    ("info", r"client %s Origin=http://good\.example request websocket server" % CLIENT),
    ("info", r"client %s\[u1\] connected with query\[uuid=u1\]" % CLIENT),
    ("info", r"client %s\[u1\] final query\[uuid=u1&\]" % CLIENT),
    ("debug", r"client %s\[u1\] waiting for message send" % CLIENT),
    # Its message, forwarded to the application.
    ("debug", r"client %s\[u1\] request body \[hello\]\[5\]" % CLIENT),
    ("debug", r"publish message to \*\[0:0\]"),
    # A control command, and the end of its connection.
    ("debug", r"%s command set args \[u1 pushed\]" % CLIENT),
    ("debug", r'%s "set" "u1" "pushed"' % CLIENT),
    ("info", r"client closed %s" % CLIENT),
    # A pong of its own, and the service's ping with its answer.
    ("debug", r"client %s\[u1\] got pong message unasked" % CLIENT),
    ("debug", r"client %s\[u1\] send ping message PING" % CLIENT),
    ("debug", r"client %s\[u1\] got pong message PING" % CLIENT),
    # A handshake from an origin not admitted.
    ("info", r"client %s Origin=http://evil\.example request websocket server" % CLIENT),
    ("warn", r"websocket: 'Origin' header value not allowed"),
    # A client that stops reading.
    ("warn", r"client %s\[slow\] closed for being too slow: over 65536 bytes queued" % CLIENT),
    ("info", r"client %s\[slow\] disconnected" % CLIENT),
    ("info", r"client %s\[u1\] disconnected" % CLIENT),
    # The stop.
    ("info", r"catch exit signal"),
    ("info", r"redis server will shutdown"),
    ("info", r"all server shutdown"),
]


def written(level, at):
    """Whether a line of `level` is written at the level set (None: the default)."""
    return LEVELS.index(level) >= LEVELS.index(at or "debug")


def stall_a_slow_client(gate):
    """A client that never reads, pushed to until the service closes it:
    its socket's buffers take some pushes first, then its queue passes 64 KiB."""
    stalled = RawWebSocket(gate.http_port, "slow")
    stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    control = redis.Redis(host="127.0.0.1", port=gate.admin_port, socket_timeout=10)
    chunk = b"y" * 65536
    try:
        # The kernel's buffers hold a few megabytes at most.
        for _ in range(400):
            if control.execute_command("NUMBER") == 1:
                break
            control.set("slow", chunk)
        assert control.execute_command("NUMBER") == 1, "the slow client was not closed"
    finally:
        control.close()
        stalled.sock.close()


def short_log(gate):
    """The log with each line cut to 300 characters: the pushes to the slow client are long."""
    return "\n".join(line[:300] for line in gate.log().splitlines())


def run_actions(gates, ws_clients):
    """The same actions on each service; returns once every one has stopped."""
    clients = {}
    for gate in gates:
        clients[gate] = ws_clients(gate.ws_url + "?uuid=u1", origin=GOOD_ORIGIN)
    connected = time.monotonic()
    for gate in gates:
        client = clients[gate]
        client.send("hello")
        assert client.recv() == "ok"
        assert redis_cli(gate.admin_port, "SET", "u1", "pushed") == "OK"
        assert client.recv() == "pushed"
        client._run(client.ws.pong(b"unasked"))
        with pytest.raises(InvalidStatusCode) as refused:
            ws_clients(gate.ws_url + "?uuid=evil", origin="http://evil.example")
        assert refused.value.status_code == 403
        stall_a_slow_client(gate)
    # websockets answers the service's ping while it waits in recv().
    assert clients[gates[0]].try_recv(max(0.0, PING_WAIT - (time.monotonic() - connected))) is None
    for gate in gates:
        clients[gate].close()
        assert redis_cli(gate.admin_port, "NUMBER") == "0"
        assert gate.stop() == 0


def test_each_level_writes_its_lines_and_none_below(start_wsgate, fake_fcgi, ws_clients):
    app = fake_fcgi(lambda request: fastcgi.answer(b"ok"))
    at_levels = [None] + LEVELS
    gates = []
    for at in at_levels:
        settings = {"client_queue_bytes": "64k"}
        if at:
            settings["log_level"] = at
        gates.append(start_wsgate(fcgi_server=app.address, script_filename="/srv/app.php", origins=ORIGINS,
                                  settings=settings))
    run_actions(gates, ws_clients)
    for at, gate in zip(at_levels, gates):
        messages = gate.messages()
        assert all(LOG_PREFIX.match(line) for line in gate.log().splitlines()), gate.log()
        for level, pattern in EXPECTED:
            found = [m for m in messages if re.fullmatch(pattern, m)]
            if written(level, at):
                assert found, "level %s: no line %r; log:\n%s" % (at, pattern, short_log(gate))
            else:
                assert not found, "level %s: a %s line %r; log:\n%s" % (at, level, pattern, short_log(gate))
    # Nothing failed: at error the log holds no line at all.
    assert gates[-1].log() == ""


RFC3339_MILLIS = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}")
# A message of control bytes, a line feed, invalid UTF-8, a quote, a backslash and U+2028.
HOSTILE = b"a\x01\n\"\\\xff\xfe\xe2\x80\xa8z"
HOSTILE_LOGGED = "a\\x01\\n\"\\\\\\xff\\xfe\\xe2\\x80\\xa8z"


def json_lines(gate):
    raw = open(gate.log_path, "rb").read()
    text = raw.decode("utf-8")  # strict: a JSON line is valid UTF-8 whatever it carries
    assert text.endswith("\n")
    assert not re.search(r"[\x00-\x09\x0b-\x1f\x7f\u2028\u2029]", text), "a raw control byte or separator"
    return [json.loads(line) for line in text.split("\n")[:-1]]


def test_json_lines_carry_the_text_form_and_the_client_as_fields(start_wsgate, fake_fcgi, ws_clients):
    app = fake_fcgi(lambda request: fastcgi.answer(b"ok"))
    gate = start_wsgate(fcgi_server=app.address, script_filename="/srv/app.php",
                        settings={"log_format": "json"})
    client = ws_clients(gate.ws_url + "?uuid=caf%C3%A9")
    port = client.local_port
    client.send_raw_text(HOSTILE)
    assert client.recv() == "ok"
    assert redis_cli(gate.admin_port, "SET", "caf\u00e9", "pushed") == "OK"
    assert client.recv() == "pushed"
    client.close()
    assert redis_cli(gate.admin_port, "NUMBER") == "0"
    assert gate.stop() == 0

    lines = json_lines(gate)
    for line in lines:
        assert set(line) - {"client", "uuid"} == {"time", "level", "source", "msg"}, line
        assert RFC3339_MILLIS.fullmatch(line["time"]), line
        assert line["level"] in LEVELS, line
        assert re.fullmatch(r"[a-z_]+\.cpp:\d+", line["source"]), line
        assert "uuid" not in line or "client" in line, line
    by_msg = {line["msg"]: line for line in lines}
    assert any(m.startswith("read config &{AdminServerAddress:") for m in by_msg)
    assert by_msg["read settings &{LogFormat:json}"]["level"] == "info"
    address = "127.0.0.1:%d" % port
    uuid_logged = "caf\u00e9"
    body = by_msg["client %s[%s] request body [%s][%d]" % (address, uuid_logged, HOSTILE_LOGGED, len(HOSTILE))]
    assert (body["level"], body["client"], body["uuid"]) == ("debug", address, uuid_logged)
    assert body["source"].startswith("message_pipeline.cpp:")
    connected = by_msg["client %s[%s] connected with query[uuid=caf%%C3%%A9]" % (address, uuid_logged)]
    assert (connected["level"], connected["client"], connected["uuid"]) == ("info", address, uuid_logged)
    # A control connection's lines name it, without a uuid.
    commands = [line for line in lines if re.fullmatch(r"%s command set args \[.*\]" % CLIENT, line["msg"])]
    assert len(commands) == 1 and "uuid" not in commands[0], commands
    assert commands[0]["msg"] == "%s command set args [caf\u00e9 pushed]" % commands[0]["client"]
    # Lines about no one have neither field.
    assert "client" not in by_msg["all server shutdown"]
