"""TLS on the HTTP listener (tls_cert_file, tls_key_file): wss from Python
websockets and from headless Chromium, https for the version page, plain
text and garbage against the TLS port refused and logged without harm, and
certificate problems refused at start-up with one log line and status 1."""

import json
import re
import socket
import ssl
import subprocess
import urllib.request

import pytest
import websockets

import browser
from clients import WsClient, event_of, push_until_received, redis_cli
from closing import closing
from service import Wsgate, wait_until

TIMEOUT = 10
HANDSHAKE_ERROR = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: TLS handshake error from "
                             r"127\.0\.0\.1:(\d+): .+")


def make_certificate(directory, name):
    """A self-signed EC certificate for 127.0.0.1 and its key, as PEM files."""
    cert, key = directory / ("%s-cert.pem" % name), directory / ("%s-key.pem" % name)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=TIMEOUT)
    return cert, key


@pytest.fixture
def certificate(tmp_path):
    return make_certificate(tmp_path, "server")


@pytest.fixture
def trusting(certificate):
    """A client context that trusts only the test certificate."""
    context = ssl.create_default_context(cafile=str(certificate[0]))
    return context


@pytest.fixture
def gate(start_wsgate, certificate):
    cert, key = certificate
    return start_wsgate(settings={"tls_cert_file": cert, "tls_key_file": key, "max_message_bytes": "1k"})


def wss_url(gate, query="?uuid=tls"):
    return "wss://127.0.0.1:%d/proxy%s" % (gate.http_port, query)


class WssClient(WsClient):
    """WsClient over TLS with the given client context."""

    def __init__(self, url, context):
        self._context = context
        super().__init__(url)

    async def _connect(self, url, origin):
        return await websockets.connect(url, ssl=self._context, ping_interval=None, max_size=None,
                                        open_timeout=TIMEOUT, close_timeout=2)


@pytest.fixture
def wss_clients(trusting):
    """connect(url) -> WssClient; all are closed at the end."""
    yield from closing(lambda url: WssClient(url, trusting))


def handshake_errors(gate):
    with open(gate.err_path, "rb") as f:
        return [line for line in f.read().decode("utf-8", "replace").splitlines() if HANDSHAKE_ERROR.fullmatch(line)]


@pytest.mark.concurrency
def test_wss_client_publishes_receives_pushes_and_closes_as_on_plain(gate, wss_clients, subscribers):
    events = subscribers(gate.admin_port, "*")
    ws = wss_clients(wss_url(gate))
    event = json.loads(event_of(ws, events, "over tls"))
    assert (event["uuid"], event["ip"], event["message"]) == ("tls", "127.0.0.1", "over tls")
    push_until_received(lambda: redis_cli(gate.admin_port, "SET", "tls", "pushed"), ws, "pushed")
    # The client's own close is answered with its status.
    ws._run(ws.ws.close(4000, "bye"))
    assert ws.ws.close_rcvd.code == 4000
    gate.wait_log(re.compile(r"client 127\.0\.0\.1:\d+\[tls\] disconnected"))

    # A message over the limit is refused by the server with 1009, and the close is clean.
    big = wss_clients(wss_url(gate, "?uuid=big"))
    big.send("x" * 2048)
    received = big.wait_closed()
    assert received is not None and received.code == 1009
    assert big.ws.close_code == 1009


def test_wss_client_is_told_going_away_at_stop(start_wsgate, certificate, wss_clients):
    cert, key = certificate
    gate = start_wsgate(settings={"tls_cert_file": cert, "tls_key_file": key})
    ws = wss_clients(wss_url(gate, "?uuid=stop"))
    assert redis_cli(gate.admin_port, "NUMBER") == "1"
    assert gate.stop() == 0
    received = ws.wait_closed()
    assert received is not None and received.code == 1001


def test_https_version_page(gate, trusting):
    with urllib.request.urlopen("https://127.0.0.1:%d/" % gate.http_port, context=trusting,
                                timeout=TIMEOUT) as answer:
        assert (answer.status, answer.read()) == (200, b"version: 0.0.6")


def test_plain_clients_on_the_tls_port_are_refused_and_logged(gate, wss_clients):
    for garbage in (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"\xff" * 300):
        with socket.create_connection(("127.0.0.1", gate.http_port), timeout=TIMEOUT) as sock:
            sock.sendall(garbage)
            answer = b""
            while True:
                try:
                    chunk = sock.recv(4096)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                answer += chunk
            assert b"HTTP/" not in answer
            port = sock.getsockname()[1]
        wait_until(lambda: any(HANDSHAKE_ERROR.fullmatch(line).group(1) == str(port)
                               for line in handshake_errors(gate)), TIMEOUT, "the handshake error to be logged")
    # The service is fine afterwards.
    ws = wss_clients(wss_url(gate, "?uuid=after"))
    push_until_received(lambda: redis_cli(gate.admin_port, "SET", "after", "still here"), ws, "still here")


def test_chromium_over_wss_receives_a_push(start_wsgate, certificate, page_server, tmp_path):
    if browser.chromium_path() is None:
        pytest.skip("chromium is not installed (Debian package chromium)")
    cert, key = certificate
    page = page_server()
    gate = start_wsgate(origins=page.origin, settings={"tls_cert_file": cert, "tls_key_file": key})
    profile = tmp_path / "chromium"
    profile.mkdir()
    instance = browser.Chromium(page.page_url(wss_url(gate, "?uuid=browser")), str(profile),
                                extra_args=["--ignore-certificate-errors"])
    try:
        page.wait_event("open")

        def pushed(text):
            redis_cli(gate.admin_port, "SET", "browser", text)
            try:
                return wait_until(lambda: ("message", text) in page.events(), 0.5, "the page to get %r" % text)
            except AssertionError:
                return False

        wait_until(lambda: pushed("over wss"), 20, "a SET to reach Chromium")
    finally:
        instance.stop()


def run_to_exit(binary, workdir, settings):
    gate = Wsgate(binary, str(workdir), settings=settings)
    try:
        status = gate.wait_exit(TIMEOUT)
        return status, gate.messages()
    finally:
        gate.kill()


@pytest.mark.parametrize("case", ["missing certificate", "missing key", "not a certificate",
                                  "key of another certificate",
                                  "certificate only", "key only"])
def test_certificate_problems_are_one_log_line_and_status_one(wsgate_binary, tmp_path, certificate, case):
    cert, key = certificate
    _, other_key = make_certificate(tmp_path, "other")
    missing = tmp_path / "missing.pem"
    settings, error = {
        "missing certificate": ({"tls_cert_file": missing, "tls_key_file": key},
                                r'tls_cert_file "%s": No such file or directory' % re.escape(str(missing))),
        "missing key": ({"tls_cert_file": cert, "tls_key_file": missing},
                        r'tls_key_file "%s": No such file or directory' % re.escape(str(missing))),
        "not a certificate": ({"tls_cert_file": key, "tls_key_file": key},
                                   r'tls_cert_file "%s": no start line' % re.escape(str(key))),
        "key of another certificate": ({"tls_cert_file": cert, "tls_key_file": other_key},
                                       r'tls_key_file "%s": key values mismatch' % re.escape(str(other_key))),
        "certificate only": ({"tls_cert_file": cert}, r"tls_cert_file is set without tls_key_file: TLS needs both"),
        "key only": ({"tls_key_file": key}, r"tls_key_file is set without tls_cert_file: TLS needs both"),
    }[case]
    workdir = tmp_path / "gate"
    workdir.mkdir()
    status, messages = run_to_exit(wsgate_binary, workdir, settings)
    assert status == 1
    # After the configuration's own lines, when it was read, the one error line and nothing else.
    read = [m for m in messages if m.startswith("read config ") or m.startswith("read settings ")]
    assert len(messages) == len(read) + 1, messages
    assert re.fullmatch(error, messages[-1]), messages
