"""The bounds that keep one client, one address or one control connection
from taking what the others need: client_message_rate closes a client that
sends past its rate with 1008 "rate limit exceeded" while the others go on;
max_clients and max_clients_per_ip (by the address behind a trusted proxy)
refuse a handshake with 503 and 429, logged at most once a second and
counted; max_subscriptions refuses a SUBSCRIBE whole and keeps the
connection's earlier channels."""

import json
import re
import socket
import subprocess
import time
import urllib.request

import pytest
from websockets.exceptions import ConnectionClosed

from clients import TIMEOUT, redis_cli
from handshake import handshake_answer, upgrade_request
from service import LOG_PREFIX, config_xml, free_port, wait_until

ECHO_PHP = "<?php echo 'echo:' . file_get_contents('php://input');\n"


def info_field(gate, name):
    text = redis_cli(gate.admin_port, "INFO", "stats")
    return int(re.search(r"(?m)^%s:(\d+)\r?$" % name, text).group(1))


def metric(port, line_start):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=TIMEOUT) as response:
        text = response.read().decode()
    return float(re.search(r"(?m)^%s (\S+)$" % re.escape(line_start), text).group(1))


def clients_number(gate):
    return int(redis_cli(gate.admin_port, "NUMBER"))


@pytest.fixture
def echo_script(tmp_path):
    script = tmp_path / "echo.php"
    script.write_text(ECHO_PHP)
    return str(script)


def test_a_flooding_client_is_closed_while_a_calm_one_goes_on(start_wsgate, php_fpm, echo_script, ws_clients,
                                                             subscribers):
    metrics_port = free_port()
    gate = start_wsgate(fcgi_server=php_fpm, script_filename=echo_script,
                        settings={"client_message_rate": 5, "client_message_burst": 5, "events_channel": "presence",
                                  "metrics_server": "127.0.0.1:%d" % metrics_port})
    presence = subscribers(gate.admin_port, "presence")
    calm = ws_clients(gate.ws_url + "?uuid=calm")
    flood = ws_clients(gate.ws_url + "?uuid=flood")
    assert json.loads(presence.next_message())["type"] == "connect"
    assert json.loads(presence.next_message())["type"] == "connect"
    calm.send("c0")
    assert calm.recv() == "echo:c0"
    try:
        for n in range(200):
            flood.send("f%d" % n)
    except ConnectionClosed:
        pass  # closed before the flood was all sent
    close = flood.wait_closed()
    assert (close.code, close.reason) == (1008, "rate limit exceeded")
    gate.wait_log("client 127.0.0.1:%d[flood] rate limit exceeded" % flood.local_port)
    gone = json.loads(presence.next_message())
    assert (gone["type"], gone["uuid"], gone["reason"]) == ("disconnect", "flood", "rate limit")
    # Within its own rate the other client is never refused nor delayed.
    for n in range(1, 9):
        calm.send("c%d" % n)
        assert calm.recv() == "echo:c%d" % n
        calm.try_recv(0.25)
    assert gate.messages().count("client 127.0.0.1:%d[flood] rate limit exceeded" % flood.local_port) == 1
    assert info_field(gate, "rate_limit_closes") == 1
    assert metric(metrics_port, "wsgate_websocket_rate_limit_closes_total") == 1
    assert clients_number(gate) == 1


def test_the_burst_is_taken_at_once(start_wsgate, ws_clients, subscribers):
    gate = start_wsgate(settings={"client_message_rate": 1, "client_message_burst": 20})
    events = subscribers(gate.admin_port, "*")
    client = ws_clients(gate.ws_url + "?uuid=bursty")
    for n in range(20):
        client.send("b%d" % n)
    assert [json.loads(events.next_message())["message"] for _ in range(20)] == ["b%d" % n for n in range(20)]
    assert clients_number(gate) == 1
    client.send("one too many")
    assert client.wait_closed().code == 1008


def test_max_clients_refuses_with_503_and_logs_once_a_second(start_wsgate, ws_clients):
    metrics_port = free_port()
    gate = start_wsgate(settings={"max_clients": 2, "metrics_server": "127.0.0.1:%d" % metrics_port})
    first = ws_clients(gate.ws_url + "?uuid=one")
    ws_clients(gate.ws_url + "?uuid=two")
    started = time.monotonic()
    for _ in range(5):
        assert handshake_answer(gate.http_port, "/proxy?uuid=three") == (503, b"too many clients\n")
    seconds = time.monotonic() - started
    # The line may reach the log after the answer; one a second at most.
    refused = gate.wait_log(re.compile(r"websocket: refused 127\.0\.0\.1:\d+: too many clients"))
    assert 1 <= len(refused) <= 1 + int(seconds), refused
    assert info_field(gate, "websocket_refused_max_clients") == 5
    assert metric(metrics_port, 'wsgate_websocket_connections_refused_total{reason="max_clients"}') == 5
    assert not any("[three]" in m for m in gate.messages())
    # A place that is given back is taken again.
    first.close()
    wait_until(lambda: handshake_answer(gate.http_port, "/proxy?uuid=four")[0] == 101, TIMEOUT,
               "the freed place taken")


FORWARDED = "X-Forwarded-For"


def test_max_clients_per_ip_counts_the_address_behind_a_trusted_proxy(start_wsgate):
    gate = start_wsgate(settings={"max_clients_per_ip": 2, "trusted_proxies": "127.0.0.1"})
    held = []
    for uuid in ("a1", "a2"):
        sock = socket.create_connection(("127.0.0.1", gate.http_port), timeout=TIMEOUT)
        held.append(sock)
        sock.sendall(upgrade_request("localhost", "/proxy?uuid=" + uuid, headers=[(FORWARDED, "198.51.100.1")]))
        assert sock.recv(4096).startswith(b"HTTP/1.1 101 ")
    try:
        assert handshake_answer(gate.http_port, "/proxy?uuid=a3", [(FORWARDED, "198.51.100.1")]) == \
            (429, b"too many clients from this address\n")
        # Another address behind the same proxy, and the proxy's own, are their own.
        assert handshake_answer(gate.http_port, "/proxy?uuid=b1", [(FORWARDED, "198.51.100.2")])[0] == 101
        assert handshake_answer(gate.http_port, "/proxy?uuid=p1")[0] == 101
        gate.wait_log("websocket: refused 198.51.100.1: too many clients from this address")
        assert info_field(gate, "websocket_refused_max_clients_per_ip") == 1
    finally:
        for sock in held:
            sock.close()
    wait_until(lambda: handshake_answer(gate.http_port, "/proxy?uuid=a4", [(FORWARDED, "198.51.100.1")])[0] == 101,
               TIMEOUT, "the address's places given back")


def resp(*args):
    return b"".join([b"*%d\r\n" % len(args)] + [b"$%d\r\n%s\r\n" % (len(a), a) for a in args])


class RawControl:
    """A control connection that reads exactly the replies it expects."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.file = self.sock.makefile("rb")

    def send(self, *args):
        self.sock.sendall(resp(*args))

    def line(self):
        return self.file.readline().rstrip(b"\r\n")

    def confirmations(self, count):
        """The channel and count of `count` subscribe confirmations."""
        found = []
        for _ in range(count):
            assert self.line() == b"*3"
            assert self.line() == b"$9" and self.line() == b"subscribe"
            self.line()
            channel = self.line()
            found.append((channel, int(self.line()[1:])))
        return found

    def close(self):
        self.file.close()
        self.sock.close()


def test_max_subscriptions_refuses_the_whole_subscribe_and_keeps_the_earlier_ones(start_wsgate):
    gate = start_wsgate(settings={"max_subscriptions": 3})
    control = RawControl(gate.admin_port)
    try:
        control.send(b"SUBSCRIBE", b"a", b"b")
        assert control.confirmations(2) == [(b"a", 1), (b"b", 2)]
        control.send(b"SUBSCRIBE", b"c", b"d")
        assert control.line() == b"-ERR max number of subscriptions reached"
        # A channel named twice, or one already held, is counted once.
        control.send(b"SUBSCRIBE", b"a", b"c", b"c")
        assert control.confirmations(3) == [(b"a", 2), (b"c", 3), (b"c", 3)]
        control.send(b"SUBSCRIBE", b"e")
        assert control.line() == b"-ERR max number of subscriptions reached"
        assert redis_cli(gate.admin_port, "PUBLISH", "b", "still here") == "1"
        assert [control.line() for _ in range(7)] == \
            [b"*3", b"$7", b"message", b"$1", b"b", b"$10", b"still here"]
        assert redis_cli(gate.admin_port, "PUBLISH", "d", "nobody") == "0"
    finally:
        control.close()


@pytest.mark.parametrize("name, value, error", [
    ("client_message_rate", "0", 'client_message_rate: invalid value "0"; expected a positive number, at most 1000000'),
    ("max_clients", "-1", 'max_clients: invalid value "-1"; expected a positive number, at most 100000000'),
    ("max_subscriptions", "lots", 'max_subscriptions: invalid value "lots"; expected a positive number, at most 100000000'),
])
def test_a_bad_limit_is_a_configuration_error(wsgate_binary, tmp_path, name, value, error):
    (tmp_path / "config.xml").write_text(config_xml("127.0.0.1:%d" % free_port(), "127.0.0.1:%d" % free_port(),
                                                    settings={name: value}))
    result = subprocess.run([wsgate_binary, "-config", "config.xml"], cwd=tmp_path, capture_output=True,
                            text=True, timeout=TIMEOUT)
    assert result.returncode == 1
    assert [LOG_PREFIX.sub("", line) for line in result.stdout.splitlines()] == [error]
