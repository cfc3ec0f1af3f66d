"""fcgi_authorize: a real php-fpm judges each handshake before its 101. The
script admits the cookie sid=good as client user-7 and refuses the others
with 403 and its own body; a bad Status, a bad client id, a dead application
and one past fcgi_timeout refuse with 503; each refusal is one log line and
counted, and nothing of a refused handshake becomes a client. A headless
Chromium whose page set the cookie connects as user-7; without it, or with
another, its handshake is refused."""

import json
import re
import subprocess

import pytest

from clients import TIMEOUT, event_of, redis_cli
from handshake import handshake_answer
from service import LOG_PREFIX, config_xml, free_port
from test_app_request import HeaderClient

# Judges the handshake (WSGATE_EVENT=authorize), then echoes each message
# with what the application knows of its client.
AUTHORIZE_PHP = r"""<?php
if (($_SERVER['WSGATE_EVENT'] ?? '') === 'authorize') {
    file_put_contents(__DIR__ . '/asked.json', json_encode($_SERVER) . "\n", FILE_APPEND);
    $query = [];
    parse_str($_SERVER['QUERY_STRING'] ?? '', $query);
    $mode = $query['mode'] ?? '';
    if ($mode === 'teapot-status') { header('Status: abc'); exit; }
    if ($mode === 'bad-id') { header("X-Wsgate-Client-Id: bad\x01id"); exit; }
    if ($mode === 'long-id') { header('X-Wsgate-Client-Id: ' . str_repeat('x', 257)); exit; }
    if ($mode === 'slow') { sleep(3); exit; }
    if ($mode === 'huge') { http_response_code(403); echo str_repeat('y', 10000); exit; }
    if (($_COOKIE['sid'] ?? '') === 'good') {
        header('X-Wsgate-Client-Id: user-7');
        exit;
    }
    http_response_code(403);
    echo "no session\n";
    exit;
}
echo json_encode(['uuid' => $_SERVER['PROXY_UUID'], 'message' => file_get_contents('php://input')]);
"""


@pytest.fixture
def authorize_gate(start_wsgate, php_fpm, tmp_path):
    script = tmp_path / "authorize.php"
    script.write_text(AUTHORIZE_PHP)

    def start(**settings):
        gate = start_wsgate(fcgi_server=php_fpm, script_filename=str(script),
                            settings={"fcgi_authorize": "on", "forward_headers": "Cookie", **settings})
        gate.asked = lambda: [json.loads(line) for line in (tmp_path / "asked.json").read_text().splitlines()]
        return gate
    return start


def refusal_logged(gate, why):
    gate.wait_log(re.compile(r"websocket: refused 127\.0\.0\.1:\d+: " + re.escape(why)))


def refused_count(gate):
    text = redis_cli(gate.admin_port, "INFO", "stats")
    return int(re.search(r"(?m)^websocket_refused_authorize:(\d+)\r?$", text).group(1))


def test_the_session_cookie_admits_as_the_applications_user(authorize_gate, subscribers):
    gate = authorize_gate(events_channel="presence")
    presence = subscribers(gate.admin_port, "presence")
    events = subscribers(gate.admin_port, "*")
    client = HeaderClient(gate.ws_url + "?room=9", [("Cookie", "theme=dark; sid=good")])
    try:
        connect = json.loads(presence.next_message())
        assert (connect["type"], connect["uuid"]) == ("connect", "user-7")
        assert json.loads(event_of(client, events, "hi"))["uuid"] == "user-7"
        assert json.loads(client.recv()) == {"uuid": "user-7", "message": "hi"}
        assert redis_cli(gate.admin_port, "SET", "user-7", "pushed") == "OK"
        assert client.recv() == "pushed"
        asked, = gate.asked()
        assert asked["WSGATE_EVENT"] == "authorize"
        assert asked["HTTP_COOKIE"] == "theme=dark; sid=good"
        assert asked["QUERY_STRING"] == "room=9&"
        assert (asked["REMOTE_ADDR"], asked["REMOTE_PORT"]) == ("127.0.0.1", str(client.local_port))
        assert asked["CONTENT_LENGTH"] == "0"
        gate.wait_log("client 127.0.0.1:%d[user-7] connected with query[room=9]" % client.local_port)
    finally:
        client.close()


def test_without_a_header_the_requested_id_stays(authorize_gate, php_fpm, tmp_path):
    gate = authorize_gate()
    (tmp_path / "authorize.php").write_text(AUTHORIZE_PHP.replace("header('X-Wsgate-Client-Id: user-7');", ""))
    client = HeaderClient(gate.ws_url + "?uuid=mine", [("Cookie", "sid=good")])
    try:
        client.send("x")
        assert json.loads(client.recv())["uuid"] == "mine"
        assert gate.asked()[0]["PROXY_UUID"] == "mine"
    finally:
        client.close()


@pytest.mark.parametrize("path, headers, status, body, why", [
    ("/proxy?uuid=user-7", [], 403, b"no session\n", "the application answered 403"),
    ("/proxy", [("Cookie", "sid=bad")], 403, b"no session\n", "the application answered 403"),
    ("/proxy?mode=huge", [], 403, b"y" * 4096, "the application answered 403"),
    ("/proxy?mode=teapot-status", [("Cookie", "sid=good")], 503, b"Service Unavailable\n",
     "the application answered with a bad Status"),
    ("/proxy?mode=bad-id", [("Cookie", "sid=good")], 503, b"Service Unavailable\n",
     "the application gave a bad client id"),
    ("/proxy?mode=long-id", [("Cookie", "sid=good")], 503, b"Service Unavailable\n",
     "the application gave a bad client id"),
], ids=["no-cookie", "wrong-cookie", "huge-body", "bad-status", "control-byte-id", "long-id"])
def test_refusals_answer_before_the_upgrade(authorize_gate, path, headers, status, body, why):
    gate = authorize_gate()
    assert handshake_answer(gate.http_port, path, headers) == (status, body)
    refusal_logged(gate, why)
    assert len([m for m in gate.messages() if m.startswith("websocket: refused ")]) == 1
    assert refused_count(gate) == 1
    assert redis_cli(gate.admin_port, "NUMBER") == "0"
    assert not any("connected with query" in m for m in gate.messages())


def test_an_application_past_its_timeout_refuses_with_503(authorize_gate):
    gate = authorize_gate(fcgi_timeout="500ms")
    assert handshake_answer(gate.http_port, "/proxy?mode=slow") == (503, b"Service Unavailable\n")
    refusal_logged(gate, "the application did not answer")
    assert refused_count(gate) == 1


def test_a_dead_application_refuses_with_503(start_wsgate, tmp_path, closed_port):
    gate = start_wsgate(fcgi_server="127.0.0.1:%d" % closed_port, script_filename=str(tmp_path / "none.php"),
                        settings={"fcgi_authorize": "on"})
    assert handshake_answer(gate.http_port, "/proxy?uuid=u") == (503, b"Service Unavailable\n")
    refusal_logged(gate, "the application did not answer")
    assert redis_cli(gate.admin_port, "NUMBER") == "0"


def test_authorize_needs_the_application(wsgate_binary, tmp_path):
    (tmp_path / "config.xml").write_text(config_xml("127.0.0.1:%d" % free_port(), "127.0.0.1:%d" % free_port(),
                                                    settings={"fcgi_authorize": "on"}))
    result = subprocess.run([wsgate_binary, "-config", "config.xml"], cwd=tmp_path, capture_output=True,
                            text=True, timeout=TIMEOUT)
    assert result.returncode == 1
    assert [LOG_PREFIX.sub("", line) for line in result.stdout.splitlines()] == \
        ["fcgi_authorize is set without fcgi_server and script_filename: the application is asked through them"]


def test_chromium_with_the_session_cookie_is_the_applications_user(authorize_gate, page_server, chromium):
    page = page_server()
    gate = authorize_gate(origins=page.origin)
    # Cookies belong to the host, not the port: the page's cookie goes with its WebSocket to wsgate.
    chromium(page.page_url(gate.ws_url, cookie="sid=good"))
    page.wait_event("open")
    page.push_until_received(gate.admin_port, "user-7", "for user 7")
    asked, = gate.asked()
    assert asked["HTTP_COOKIE"] == "sid=good"


@pytest.mark.parametrize("cookie", ["", "sid=bad"], ids=["no-cookie", "wrong-cookie"])
def test_chromium_without_the_session_is_refused(authorize_gate, page_server, chromium, cookie):
    page = page_server()
    gate = authorize_gate(origins=page.origin)
    chromium(page.page_url(gate.ws_url + "?uuid=user-7", cookie=cookie))
    assert page.wait_event("close") == "1006"
    assert ("error", "") in page.events()
    assert ("open", "") not in page.events()
    refusal_logged(gate, "the application answered 403")
    asked, = gate.asked()
    assert asked.get("HTTP_COOKIE") == (cookie or None)
    assert refused_count(gate) == 1
    assert redis_cli(gate.admin_port, "NUMBER") == "0"
