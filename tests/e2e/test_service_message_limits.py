"""The bound on a WebSocket message (max_message_bytes): a message up to it
is published, one over it is refused with close status 1009 as soon as a
frame header declares too much or the fragments' running total passes it,
before its payload arrives; the refused client is removed and the service
and its other clients go on."""

import json
import struct

import pytest

from clients import RawWebSocket, event_of, redis_cli
from closing import closing
from service import wait_until

BOUND = 64 * 1024
IO_TIMEOUT = 10
TOO_BIG_LOG = "read err message failed websocket: read limit exceeded"


def close_frame(status, reason=b""):
    body = struct.pack("!H", status) + reason
    return bytes([0x88, len(body)]) + body


TOO_BIG = close_frame(1009, b"read limit exceeded")


@pytest.fixture
def raw_clients():
    """connect(port, uuid) -> RawWebSocket; all are closed at the end."""
    yield from closing(RawWebSocket)


def clients_number(gate):
    return int(redis_cli(gate.admin_port, "NUMBER"))


def test_message_at_the_bound_is_published(start_wsgate, ws_clients, subscribers):
    gate = start_wsgate(settings={"max_message_bytes": BOUND})
    events = subscribers(gate.admin_port, "*")
    client = ws_clients(gate.ws_url)
    message = "m" * BOUND
    assert json.loads(event_of(client, events, message))["message"] == message


@pytest.mark.parametrize("declared", [BOUND + 1, 2**63 - 1], ids=["one-byte-over", "largest-length"])
def test_declared_length_over_the_bound_is_refused_from_the_header(start_wsgate, raw_clients, declared):
    gate = start_wsgate(settings={"max_message_bytes": BOUND})
    client = raw_clients(gate.http_port, "big")
    wait_until(lambda: clients_number(gate) == 1, IO_TIMEOUT, "the client registered")
    # Not one payload byte follows: the answer can come from the header alone.
    client.send_header(1, declared)
    assert client.read_to_end() == TOO_BIG
    address = "127.0.0.1:%d" % client.sock.getsockname()[1]
    gate.wait_log("client %s[big] %s" % (address, TOO_BIG_LOG))
    gate.wait_log("client %s[big] disconnected" % address)
    wait_until(lambda: clients_number(gate) == 0, IO_TIMEOUT, "the client removed")


def test_fragments_whose_total_passes_the_bound_are_refused(start_wsgate, raw_clients):
    gate = start_wsgate(settings={"max_message_bytes": BOUND})
    client = raw_clients(gate.http_port, "pieces")
    half = b"h" * (BOUND // 2)
    client.send_frame(1, half, fin=False)
    client.send_frame(0, half, fin=False)  # exactly at the bound: still taken
    client.send_header(0, 1)
    assert client.read_to_end() == TOO_BIG
    gate.wait_log("client 127.0.0.1:%d[pieces] %s" % (client.sock.getsockname()[1], TOO_BIG_LOG))


def test_other_clients_and_the_service_go_on(start_wsgate, ws_clients, raw_clients, subscribers):
    gate = start_wsgate(settings={"max_message_bytes": BOUND})
    events = subscribers(gate.admin_port, "*")
    calm = ws_clients(gate.ws_url + "?uuid=calm")
    greedy = raw_clients(gate.http_port, "greedy")
    wait_until(lambda: clients_number(gate) == 2, IO_TIMEOUT, "both clients registered")
    greedy.send_header(1, 2**63 - 1)
    assert greedy.read_to_end() == TOO_BIG
    wait_until(lambda: clients_number(gate) == 1, IO_TIMEOUT, "the refused client removed")
    assert json.loads(event_of(calm, events, "still here"))["uuid"] == "calm"
    later = ws_clients(gate.ws_url + "?uuid=later")
    assert json.loads(event_of(later, events, "new one"))["uuid"] == "later"
