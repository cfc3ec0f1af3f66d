"""Forwarding of WebSocket messages to a FastCGI application. A real php-fpm
runs examples/app.php: the answer reaches the sending client, and the CGI
variables the script sees are checked (PROXY_UUID, REMOTE_ADDR/PORT,
REQUEST_METHOD, CONTENT_LENGTH/TYPE, the joined QUERY_STRING, header_params
and their precedence), and a PHP warning raised before or after the output
reaches the log, never the answer. A fake FastCGI application shows the records on the
wire, the answer forms that are accepted, and the failure paths: a garbage
answer, no header block, a cut record, a bad chunked body and a refused
connection, each of which is logged and ends the client's connection."""

import json
import re
import socket
import struct
import subprocess
import threading

import pytest

import fastcgi
from clients import event_of, push_until_received, redis_cli
from service import wait_until


def php_answer(client, message):
    client.send(message)
    return json.loads(client.recv())


@pytest.fixture
def php_gate(start_wsgate, php_fpm, app_php):
    def start(**config):
        return start_wsgate(fcgi_server=php_fpm, script_filename=app_php, **config)
    return start


def test_example_app_under_php_fpm(php_fpm, app_php):
    """examples/php-fpm.conf and examples/app.php work on their own."""
    host, port = php_fpm.split(":")
    stdout, stderr = fastcgi.request((host, int(port)), {
        "SCRIPT_FILENAME": app_php, "REQUEST_METHOD": "POST", "CONTENT_LENGTH": "3",
        "CONTENT_TYPE": "application/octet-stream", "PROXY_UUID": "direct", "APP_K": "v"}, b"abc")
    headers, body = fastcgi.split_cgi_answer(stdout)
    assert headers["content-type"] == "application/json"
    answer = json.loads(body)
    assert (answer["uuid"], answer["echo"], answer["cgi"]["APP_K"]) == ("direct", "abc", "v")
    assert stderr == b""


def test_php_answers_with_cgi_variables(php_gate, app_php, ws_clients):
    gate = php_gate(query_string="app=demo", header_params=[("APP_NAME", "wsgate demo")])
    client = ws_clients(gate.ws_url + "?uuid=u1")
    answer = php_answer(client, "hello")
    assert answer["uuid"] == "u1"
    assert answer["echo"] == "hello"
    assert answer["cgi"] == {
        "PROXY_UUID": "u1",
        "REMOTE_ADDR": "127.0.0.1",
        "REMOTE_PORT": str(client.local_port),
        "REQUEST_METHOD": "POST",
        "CONTENT_LENGTH": "5",
        "CONTENT_TYPE": "application/octet-stream",
        "QUERY_STRING": "uuid=u1&app=demo",
        "SCRIPT_FILENAME": app_php,
        "APP_NAME": "wsgate demo",
    }
    port = client.local_port
    gate.wait_log("client 127.0.0.1:%d[u1] request body [hello][5]" % port)


def test_php_answers_each_message_in_turn(php_gate, ws_clients, subscribers):
    gate = php_gate()
    events = subscribers(gate.admin_port, "*")
    client = ws_clients(gate.ws_url)
    for message in ["first", "", "caf\u00e9", "x" * 70000]:
        answer = php_answer(client, message)
        assert answer["echo"] == message
        assert answer["cgi"]["CONTENT_LENGTH"] == str(len(message.encode()))
        assert answer["cgi"]["REQUEST_METHOD"] == "POST"
        assert answer["cgi"]["QUERY_STRING"] == ""
    # Forwarded messages are published too.
    assert json.loads(event_of(client, events, "also published"))["message"] == "also published"
    assert json.loads(client.recv())["echo"] == "also published"


@pytest.mark.parametrize("params, expected", [
    ([("REQUEST_METHOD", "PUT")], {"REQUEST_METHOD": "PUT"}),
    ([("REQUEST_METHOD", "GET")], {"REQUEST_METHOD": "POST"}),
    ([("REQUEST_METHOD", "")], {"REQUEST_METHOD": "POST"}),
    ([("QUERY_STRING", "replaced=1")], {"QUERY_STRING": "replaced=1"}),
    ([("REMOTE_ADDR", "10.9.9.9"), ("PROXY_UUID", "forged"), ("CONTENT_LENGTH", "99"),
      ("CONTENT_TYPE", "text/html")],
     {"REMOTE_ADDR": "127.0.0.1", "PROXY_UUID": "hp", "CONTENT_LENGTH": "2",
      "CONTENT_TYPE": "application/octet-stream"}),
    ([("APP_MODE", "first"), ("APP_MODE", "second"), ("APP_OTHER", "o")],
     {"APP_MODE": "second", "APP_OTHER": "o"}),
])
def test_header_params_precedence(php_gate, ws_clients, params, expected):
    gate = php_gate(query_string="q=1", header_params=params)
    client = ws_clients(gate.ws_url + "?uuid=hp")
    cgi = php_answer(client, "hi")["cgi"]
    assert {name: cgi.get(name) for name in expected} == expected


def test_script_filename_from_header_params_wins(start_wsgate, php_fpm, app_php, ws_clients):
    gate = start_wsgate(fcgi_server=php_fpm, script_filename="/nonexistent/other.php",
                        header_params=[("SCRIPT_FILENAME", app_php)])
    client = ws_clients(gate.ws_url)
    assert php_answer(client, "routed")["cgi"]["SCRIPT_FILENAME"] == app_php


# A PHP warning raised after the script's output began, and one raised before
# it, as stock php-fpm reports them (fastcgi.logging On): in STDERR records.
WARNING_PHP = {
    "after": """<?php
ini_set('display_errors', '0');
header('Content-Type: text/plain');
echo 'answer:', file_get_contents('php://input');
flush();
trigger_error('late warning', E_USER_WARNING);
echo ':end';
""",
    "before": """<?php
ini_set('display_errors', '0');
trigger_error('early warning', E_USER_WARNING);
header('Content-Type: text/plain');
echo 'answer:', file_get_contents('php://input');
""",
}


@pytest.mark.parametrize("when, body", [("after", "answer:hi:end"), ("before", "answer:hi")])
def test_php_warning_goes_to_the_log_not_the_answer(start_wsgate, php_fpm, tmp_path, ws_clients, when, body):
    script = tmp_path / ("warn_%s.php" % when)
    script.write_text(WARNING_PHP[when])
    host, port = php_fpm.split(":")
    _, stderr = fastcgi.request((host, int(port)), {"SCRIPT_FILENAME": str(script), "REQUEST_METHOD": "POST",
                                                    "CONTENT_LENGTH": "2"}, b"hi")
    warning = "PHP message: PHP Warning:  %s warning in %s on line " % ("late" if when == "after" else "early", script)
    assert stderr.decode().startswith(warning)  # php-fpm does send it as STDERR

    gate = start_wsgate(fcgi_server=php_fpm, script_filename=str(script))
    client = ws_clients(gate.ws_url + "?uuid=warned")
    for message in ["hi", "hi"]:  # the connection is still served after it
        client.send(message)
        assert client.recv() == body
    logged = gate.wait_log(re.compile(r"client 127\.0\.0\.1:%d\[warned\] fcgi stderr \[(.*)\]\[(\d+)\]"
                                      % client.local_port), count=2)
    text, size = re.fullmatch(r".*\[(.*)\]\[(\d+)\]", logged[0]).groups()
    assert text == stderr.decode() and int(size) == len(stderr)
    assert "read fcgi response failed" not in gate.log()


# --- the fake application: the request on the wire -----------------------

def reply_with(stream):
    return lambda request: stream


def test_request_records_on_the_wire(start_wsgate, fake_fcgi, ws_clients):
    app = fake_fcgi(reply_with(fastcgi.answer(b"ok")))
    gate = start_wsgate(fcgi_server=app.address, script_filename="/srv/app.php",
                        query_string="a=1", header_params=[("APP_X", "x")])
    client = ws_clients(gate.ws_url + "?uuid=wire")
    body = b"y" * 70000
    client.send(body.decode())
    assert client.recv() == "ok"
    client.send("")
    assert client.recv() == "ok"
    large, empty = app.wait_requests(2)

    for request in (large, empty):
        assert {r.request_id for r in request.records} == {1}
        assert {r.version for r in request.records} == {1}
        for r in request.records:
            assert len(r.content) <= 65500
            assert r.padding == (8 - len(r.content) % 8) % 8
        begin = request.records[0]
        assert begin.type == fastcgi.BEGIN_REQUEST
        assert begin.content == struct.pack(">HB5x", 1, 0)  # responder, connection not kept
        params = request.of_type(fastcgi.PARAMS)
        assert params[-1].content == b"" and all(p.content for p in params[:-1])
        assert request.records.index(params[-1]) < request.records.index(request.of_type(fastcgi.STDIN)[0])
    assert [len(r.content) for r in large.of_type(fastcgi.STDIN)] == [65500, 4500, 0]
    assert large.stdin == body
    assert [len(r.content) for r in empty.of_type(fastcgi.STDIN)] == [0]
    assert large.params == {
        "SCRIPT_FILENAME": "/srv/app.php", "QUERY_STRING": "uuid=wire&a=1", "APP_X": "x",
        "REMOTE_ADDR": "127.0.0.1", "REMOTE_PORT": str(client.local_port),
        "PROXY_UUID": "wire", "REQUEST_METHOD": "POST", "CONTENT_LENGTH": "70000",
        "CONTENT_TYPE": "application/octet-stream"}
    assert empty.params["CONTENT_LENGTH"] == "0"


def test_long_header_param_is_cut(start_wsgate, fake_fcgi, ws_clients):
    app = fake_fcgi(reply_with(fastcgi.answer(b"ok")))
    name = "APP_LONG"
    gate = start_wsgate(fcgi_server=app.address, script_filename="/srv/app.php",
                        header_params=[(name, "v" * 70000)])
    client = ws_clients(gate.ws_url)
    client.send("m")
    assert client.recv() == "ok"
    (request,) = app.wait_requests(1)
    assert request.params[name] == "v" * (65492 - len(name))


# --- the fake application: answers that reach the client ------------------

STDOUT, STDERR = fastcgi.STDOUT, fastcgi.STDERR
rec, end = fastcgi.record, fastcgi.end_request()


@pytest.mark.parametrize("stream, body", [
    (rec(STDOUT, b"Content-Type: text/plain\r\n\r\nhello") + end, "hello"),
    (rec(STDOUT, b"Status: 404 Not Found\r\n\r\nstill delivered") + end, "still delivered"),
    (rec(STDOUT, b"Content-Length: 2\r\n\r\nnot cut") + end, "not cut"),
    (rec(STDOUT, b"A: b\n  continued\nC: d\n\nlf lines") + end, "lf lines"),
    (rec(STDOUT, b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n") + end,
     "hello world"),
    (rec(STDERR, b"X-From-Stderr: 1\r\n") + rec(STDOUT, b"X: 1\r\n\r\nbody") + rec(STDERR, b" warning") + end,
     "body"),
    (rec(STDOUT, b"Content-Type: text/plain\r\n\r\n") + end, ""),
    (rec(STDOUT, b"X: 1\r\n\r\npart one, ", request_id=7) + rec(STDOUT, b"part two") + end,
     "part one, part two"),
    (rec(STDOUT, b"X: 1\r\n\r\nno end record"), "no end record"),  # closed between records
    (rec(STDOUT, b"X: 1\r\n\r\nstatus ignored") + rec(fastcgi.END_REQUEST, b"\0\0\0\x05\0\0\0\0"),
     "status ignored"),
])
def test_accepted_answers(start_wsgate, fake_fcgi, ws_clients, stream, body):
    app = fake_fcgi(reply_with(stream))
    gate = start_wsgate(fcgi_server=app.address, script_filename="/srv/app.php")
    client = ws_clients(gate.ws_url)
    client.send("q")
    assert client.recv() == body
    client.send("again")  # the connection is still served
    assert client.recv() == body


# --- failure paths: logged, then the client's connection ends -------------

@pytest.mark.parametrize("stream, error", [
    (b"HTTP/1.1 200 OK\r\n\r\ngarbage", re.escape("fcgi: invalid header version")),
    (rec(STDOUT, b"no header block here\r\n\r\n") + end, ".+"),
    (rec(STDOUT, b"Content-Type: text/plain\r\n") + end, ".+"),  # ends inside the header block
    (end, ".+"),  # an empty answer
    (rec(STDOUT, b"X: 1\r\n\r\nhello")[:12], ".+"),  # closed inside a record
    (rec(STDOUT, b"Transfer-Encoding: chunked\r\n\r\nzz\r\nbad\r\n") + end, ".+"),
])
def test_bad_answer_ends_connection(start_wsgate, fake_fcgi, ws_clients, stream, error):
    app = fake_fcgi(reply_with(stream))
    gate = start_wsgate(fcgi_server=app.address, script_filename="/srv/app.php")
    client = ws_clients(gate.ws_url + "?uuid=bad")
    port = client.local_port
    client.send("hi")
    assert client.closed_by_peer()
    gate.wait_log("client 127.0.0.1:%d[bad] request body [hi][2]" % port)
    gate.wait_log(re.compile(r"client 127\.0\.0\.1:%d\[bad\] read fcgi response failed %s"
                             % (port, error)))
    gate.wait_log("client 127.0.0.1:%d[bad] disconnected" % port)
    wait_until(lambda: redis_cli(gate.admin_port, "NUMBER") == "0", 10, "the client to be removed")


def test_refused_connection_publishes_then_ends(start_wsgate, closed_port, ws_clients, subscribers):
    gate = start_wsgate(fcgi_server="127.0.0.1:%d" % closed_port, script_filename="/srv/app.php")
    events = subscribers(gate.admin_port, "*")
    client = ws_clients(gate.ws_url + "?uuid=down")
    port = client.local_port
    client.send("still published")
    assert json.loads(events.next_message())["message"] == "still published"
    assert client.closed_by_peer()
    gate.wait_log("client 127.0.0.1:%d[down] disconnected" % port)
    messages = gate.messages()
    start = gate.index_of("client 127.0.0.1:%d[down] request body [still published][15]" % port)
    stop = gate.index_of("client 127.0.0.1:%d[down] disconnected" % port, start)
    # The connect error is logged alone, as a whole line, before the teardown.
    between = [m for m in messages[start + 1:stop]
               if not m.startswith(("client ", "publish ", "read "))]
    assert len(between) == 1 and between[0], messages[start:stop + 1]


def test_no_script_means_no_forwarding(start_wsgate, fake_fcgi, ws_clients, subscribers):
    app = fake_fcgi(reply_with(fastcgi.answer(b"unexpected")))
    gate = start_wsgate(fcgi_server=app.address, script_filename="")
    events = subscribers(gate.admin_port, "*")
    client = ws_clients(gate.ws_url)
    event_of(client, events, "only an event")
    assert client.try_recv(1.0) is None
    assert app.requests == []


@pytest.mark.concurrency
def test_slow_application_holds_only_its_client(start_wsgate, ws_clients):
    """A client whose answer is pending does not hold up other clients."""
    server = socket.create_server(("127.0.0.1", 0))
    try:
        gate = start_wsgate(fcgi_server="127.0.0.1:%d" % server.getsockname()[1],
                            script_filename="/srv/app.php")
        waiting = ws_clients(gate.ws_url + "?uuid=waiting")
        other = ws_clients(gate.ws_url + "?uuid=other")
        waiting.send("never answered")
        server.settimeout(10)
        held, _ = server.accept()  # accepted, never answered
        with held:
            push_until_received(lambda: redis_cli(gate.admin_port, "SET", "other", "free"),
                                other, "free")
            assert redis_cli(gate.admin_port, "NUMBER") == "2"
    finally:
        server.close()


@pytest.mark.concurrency
def test_disconnect_waits_for_pending_answer(start_wsgate, fake_fcgi, ws_clients):
    release = threading.Event()
    app = fake_fcgi(fastcgi.held_reply(release, b"late answer"))
    gate = start_wsgate(fcgi_server=app.address, script_filename="/srv/app.php")
    client = ws_clients(gate.ws_url + "?uuid=held")
    client.send("question")
    app.wait_requests(1)
    disconnect = subprocess.Popen(["redis-cli", "-h", "127.0.0.1", "-p", str(gate.admin_port),
                                   "DEL", "held"], stdout=subprocess.PIPE)
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            disconnect.wait(timeout=1)  # DEL answers only once the pump has ended
        release.set()
        assert client.recv() == "late answer"
        assert client.closed_by_peer()
        assert disconnect.communicate(timeout=10)[0] == b"OK\n"
    finally:
        release.set()
        if disconnect.poll() is None:
            disconnect.kill()
            disconnect.wait()
    gate.wait_log("client 127.0.0.1:%d[held] disconnected" % client.local_port)
