"""What the FastCGI application learns about a client. forward_headers passes
named handshake headers (a real php-fpm echoes them; a headless Chromium
sends its cookie) whole, refuses at the handshake, with 431, a header longer
than one FastCGI parameter takes whole, and refuses at start-up a name that
would shadow a variable the service sets. trusted_proxies takes the client's address from
X-Forwarded-For only when the peer is on the list: REMOTE_ADDR, the ip of
the "*" event and the log follow it. welcome_message makes the first frame
name the client's UUID, before any push."""

import http.server
import json
import re
import subprocess
import threading

import pytest
import websockets

from clients import TIMEOUT, WsClient, event_of, push_until_received, redis_cli
from closing import closing
from service import LOG_PREFIX, config_xml, free_port, wait_until

# Answers every message with the client's CGI variables: REMOTE_ADDR,
# REMOTE_PORT and every HTTP_* variable.
ECHO_PHP = """<?php
header('Content-Type: application/json');
$vars = [];
foreach ($_SERVER as $name => $value) {
    if (strncmp($name, 'HTTP_', 5) === 0 || $name === 'REMOTE_ADDR' || $name === 'REMOTE_PORT') {
        $vars[$name] = $value;
    }
}
echo json_encode($vars, JSON_UNESCAPED_SLASHES);
"""


class HeaderClient(WsClient):
    """A WsClient whose handshake carries `headers` (name, value pairs; a
    name may repeat)."""

    def __init__(self, url, headers):
        self._headers = headers
        super().__init__(url)

    async def _connect(self, url, origin):
        return await websockets.connect(url, extra_headers=self._headers, ping_interval=None,
                                        open_timeout=TIMEOUT, close_timeout=2)


@pytest.fixture
def header_clients():
    """connect(url, headers=()) -> HeaderClient; all are closed at the end."""
    yield from closing(lambda url, headers=(): HeaderClient(url, list(headers)))


@pytest.fixture
def echo_gate(start_wsgate, php_fpm, tmp_path):
    script = tmp_path / "echo.php"
    script.write_text(ECHO_PHP)

    def start(**config):
        return start_wsgate(fcgi_server=php_fpm, script_filename=str(script), **config)
    return start


def cgi_of(client, message="hi"):
    client.send(message)
    return json.loads(client.recv())


def http_vars(cgi):
    return {name: value for name, value in cgi.items() if name.startswith("HTTP_")}


def test_named_headers_reach_the_application(echo_gate, header_clients):
    gate = echo_gate(settings={"forward_headers": "Cookie, Accept-Language,X-Missing,user-agent"})
    assert gate.messages()[1] == \
        "read settings &{ForwardHeaders:[Cookie Accept-Language X-Missing user-agent]}"
    client = header_clients(gate.ws_url + "?uuid=h1", [
        ("Cookie", "session=abc123"), ("Accept-Language", "de"), ("Cookie", "theme=dark"),
        ("Accept-Language", "en;q=0.5"), ("Authorization", "Bearer secret"), ("X-Other", "no")])
    cgi = http_vars(cgi_of(client))
    assert cgi.pop("HTTP_USER_AGENT").startswith("Python/")
    assert cgi == {"HTTP_COOKIE": "session=abc123; theme=dark", "HTTP_ACCEPT_LANGUAGE": "de, en;q=0.5"}
    # Every message of the connection carries them.
    assert http_vars(cgi_of(client, "again"))["HTTP_COOKIE"] == "session=abc123; theme=dark"


def test_without_the_setting_no_header_reaches_the_application(echo_gate, header_clients):
    gate = echo_gate()
    client = header_clients(gate.ws_url + "?uuid=h2", [("Cookie", "session=abc123")])
    assert http_vars(cgi_of(client)) == {}
    assert not any(m.startswith("read settings") for m in gate.messages())


# HTTP_X_BIG is 10 bytes: one FastCGI parameter takes its value whole up to
# 65,482 bytes, which php-fpm needs in one record.
WHOLE_VALUE = 65482


@pytest.mark.parametrize("lines", [
    ["a" * 32740, "b" * 32740],      # joined with ", ": exactly what goes whole
    ["".join("%05d;" % i for i in range(10000))],
])
def test_long_forwarded_header_reaches_the_application_whole(echo_gate, header_clients, lines):
    gate = echo_gate(settings={"forward_headers": "X-Big"})
    client = header_clients(gate.ws_url + "?uuid=big", [("X-Big", line) for line in lines])
    got = http_vars(cgi_of(client))["HTTP_X_BIG"]
    assert len(got) == len(", ".join(lines))
    assert got == ", ".join(lines)


@pytest.mark.parametrize("lines", [
    ["a" * 40000, "b" * 40000],
    ["a" * 32740, "b" * 32741],      # a byte past what goes whole
])
def test_forwarded_header_too_long_for_the_application_is_refused(echo_gate, header_clients, lines):
    gate = echo_gate(settings={"forward_headers": "X-Big"})
    with pytest.raises(websockets.InvalidStatusCode) as refused:
        header_clients(gate.ws_url + "?uuid=toobig", [("X-Big", line) for line in lines])
    assert refused.value.status_code == 431
    gate.wait_log(re.compile(r"websocket: refused 127\.0\.0\.1:\d+: header X-Big of %d bytes is longer than a "
                             r"FastCGI parameter takes whole \(%d bytes\)" % (len(", ".join(lines)), WHOLE_VALUE)))
    assert redis_cli(gate.admin_port, "NUMBER") == "0"
    assert "toobig" not in gate.log()  # it never became a client
    # A client whose header fits is served as before.
    client = header_clients(gate.ws_url + "?uuid=fits", [("X-Big", "small")])
    assert http_vars(cgi_of(client))["HTTP_X_BIG"] == "small"


class CookieSetter:
    """Answers every request with a cookie for its host and a redirect to
    `target`: the browser then holds the cookie for 127.0.0.1, every port."""

    def __init__(self, cookie, target):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(302)
                self.send_header("Set-Cookie", cookie + "; Path=/")
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)


def test_chromium_session_cookie_reaches_the_application(echo_gate, page_server, chromium):
    page = page_server()
    gate = echo_gate(origins=page.origin, settings={"forward_headers": "Cookie,User-Agent"})
    setter = CookieSetter("session=chromium42", page.page_url(gate.ws_url + "?uuid=browser"))
    try:
        chromium(setter.url)
        page.wait_event("open")
    finally:
        setter.close()

    def answer():
        for event, data in page.events():
            if event == "message" and data.startswith("{"):
                return json.loads(data)
        return None

    # "send" makes the page send a message, whose answer the page reports.
    def pushed():
        redis_cli(gate.admin_port, "SET", "browser", "send")
        try:
            return wait_until(answer, 0.5, "the application's answer")
        except AssertionError:
            return None

    cgi = wait_until(pushed, 20, "an answer to the page's message")
    assert cgi["HTTP_COOKIE"] == "session=chromium42"
    assert "Chrome/" in cgi["HTTP_USER_AGENT"]


@pytest.mark.parametrize("header_params, forward, error", [
    ((), "Content-Type",
     'forward_headers: "Content-Type" would shadow CONTENT_TYPE, which wsgate sets itself'),
    ((), "Cookie,Content-Length",
     'forward_headers: "Content-Length" would shadow CONTENT_LENGTH, which wsgate sets itself'),
    ([("HTTP_X_APP", "fixed")], "Cookie,X-App",
     'forward_headers: "X-App" would shadow HTTP_X_APP, which header_params sets'),
    ((), "Cookie,Bad Name", 'forward_headers: "Bad Name" is not a header name'),
])
def test_shadowing_header_is_a_configuration_error(wsgate_binary, tmp_path, header_params, forward, error):
    (tmp_path / "config.xml").write_text(config_xml(
        "127.0.0.1:%d" % free_port(), "127.0.0.1:%d" % free_port(), fcgi_server="127.0.0.1:9000",
        script_filename="/srv/app.php", header_params=header_params,
        settings={"forward_headers": forward}))
    result = subprocess.run([wsgate_binary, "-config", "config.xml"], cwd=tmp_path, capture_output=True,
                            text=True, timeout=TIMEOUT)
    assert (result.returncode, result.stderr) == (1, "")
    assert [LOG_PREFIX.sub("", line) for line in result.stdout.splitlines()] == [error]


def test_bad_trusted_proxy_is_a_configuration_error(wsgate_binary, tmp_path):
    (tmp_path / "config.xml").write_text(config_xml(
        "127.0.0.1:%d" % free_port(), "127.0.0.1:%d" % free_port(),
        settings={"trusted_proxies": "127.0.0.1, proxy.example"}))
    result = subprocess.run([wsgate_binary, "-config", "config.xml"], cwd=tmp_path, capture_output=True,
                            text=True, timeout=TIMEOUT)
    assert (result.returncode, result.stderr) == (1, "")
    assert [LOG_PREFIX.sub("", line) for line in result.stdout.splitlines()] == \
        ['trusted_proxies: "proxy.example" is not an IP address or CIDR block']


FORWARDED = "198.51.100.1, 203.0.113.7"


def test_trusted_proxy_names_the_client(echo_gate, header_clients, subscribers):
    gate = echo_gate(settings={"trusted_proxies": "10.0.0.0/8, 127.0.0.1, ::1"})
    events = subscribers(gate.admin_port, "*")
    client = header_clients(gate.ws_url + "?uuid=behind", [("X-Forwarded-For", FORWARDED)])
    gate.wait_log("client 203.0.113.7[behind] connected with query[uuid=behind]")
    gate.wait_log("client 203.0.113.7[behind] forwarded by 127.0.0.1:%d" % client.local_port)
    event = json.loads(event_of(client, events, "hello"))
    assert (event["ip"], event["port"]) == ("203.0.113.7", "")
    cgi = json.loads(client.recv())
    assert (cgi["REMOTE_ADDR"], cgi["REMOTE_PORT"]) == ("203.0.113.7", "")
    assert "HTTP_X_FORWARDED_FOR" not in cgi
    gate.wait_log("client 203.0.113.7[behind] request body [hello][5]")


def test_untrusted_peer_cannot_name_the_client(echo_gate, header_clients, subscribers):
    gate = echo_gate(settings={"trusted_proxies": "10.0.0.0/8"})
    events = subscribers(gate.admin_port, "*")
    client = header_clients(gate.ws_url + "?uuid=direct", [("X-Forwarded-For", FORWARDED)])
    peer = "127.0.0.1:%d" % client.local_port
    gate.wait_log("client %s[direct] connected with query[uuid=direct]" % peer)
    event = json.loads(event_of(client, events, "hello"))
    assert (event["ip"], event["port"]) == ("127.0.0.1", str(client.local_port))
    cgi = json.loads(client.recv())
    assert (cgi["REMOTE_ADDR"], cgi["REMOTE_PORT"]) == ("127.0.0.1", str(client.local_port))
    assert not any("forwarded by" in m for m in gate.messages())


def test_welcome_is_the_first_frame(start_wsgate, ws_clients, redis_clients):
    gate = start_wsgate(settings={"welcome_message": "on"})
    control = redis_clients(gate.admin_port)
    # Pushes to the UUID race the connection: none may come before the welcome.
    stop = threading.Event()

    def push_all_the_time():
        while not stop.is_set():
            control.set("racer", "pushed")

    pusher = threading.Thread(target=push_all_the_time, daemon=True)
    pusher.start()
    try:
        racer = ws_clients(gate.ws_url + "?uuid=racer")
        assert json.loads(racer.recv()) == {"type": "welcome", "uuid": "racer"}
        assert racer.recv() == "pushed"
    finally:
        stop.set()
        pusher.join(timeout=TIMEOUT)

    # A client without a uuid learns the one it was given, and is reachable under it.
    anonymous = ws_clients(gate.ws_url)
    welcome = json.loads(anonymous.recv())
    assert welcome["type"] == "welcome"
    logged = gate.wait_log(re.compile(r"client 127\.0\.0\.1:%d\[(.+)\] connected with query\[\]"
                                      % anonymous.local_port))
    assert welcome["uuid"] == re.search(r"\[(.+)\] connected", logged[0]).group(1)
    push_until_received(lambda: redis_cli(gate.admin_port, "SET", welcome["uuid"], "to you"),
                        anonymous, "to you")
