"""permessage-deflate with real peers. Off (the default) the 101 accepts no
extension and every frame is plain. On, Python `websockets`, node `ws` and
Chromium negotiate it: pushes, broadcasts and the clients' own messages arrive
intact, events on "*" carry the inflated text, short messages go plain and
long ones deflated; a small frame that inflates past max_message_bytes is
refused with 1009 at the bound, and the service's memory stays bounded."""

import json
import re
import struct
import zlib

import pytest

from clients import RawWebSocket, event_of, push_until_received, redis_cli
from closing import closing
from service import wait_until

IO_TIMEOUT = 10
ANSWER = ("permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
          "server_max_window_bits=10")
# What Chromium and Python websockets offer.
OFFER = "permessage-deflate; client_max_window_bits"
ON = {"compression": "on"}
# A push as back ends send them: repetitive JSON, about 1 KiB.
JSON_PUSH = json.dumps([{"id": i, "event": "price", "symbol": "ACME", "bid": 100 + i, "ask": 101 + i}
                        for i in range(16)])


def deflate(data):
    """A client's deflated message payload: raw deflate, sync-flushed, without 00 00 ff ff."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    payload = b"".join(compressor.compress(data[at:at + (1 << 20)]) for at in range(0, len(data), 1 << 20))
    payload += compressor.flush(zlib.Z_SYNC_FLUSH)
    assert payload.endswith(b"\x00\x00\xff\xff")
    return payload[:-4]


def inflate(payload):
    return zlib.decompressobj(-15).decompress(payload + b"\x00\x00\xff\xff")


@pytest.fixture
def raw_clients():
    """connect(port, uuid, extensions=...) -> RawWebSocket; all are closed at the end."""
    yield from closing(RawWebSocket)


def extension_header(head):
    found = re.search(rb"\r\nSec-WebSocket-Extensions: ([^\r]*)", head, re.IGNORECASE)
    return found and found.group(1).decode()


def registered(gate, count):
    wait_until(lambda: redis_cli(gate.admin_port, "NUMBER") == str(count), IO_TIMEOUT, "%d clients" % count)


def next_data_frame(client):
    """(first header byte, payload) of the next text frame; pings are skipped."""
    while True:
        assert client._need(2), "stream ended"
        first = client.buffer[0]
        opcode, payload = client.read_frame()
        if opcode == 0x1:
            return first, payload


def test_off_the_handshake_and_frames_are_unchanged(start_wsgate, raw_clients):
    gate = start_wsgate()
    client = raw_clients(gate.http_port, "plain", extensions=OFFER)
    assert extension_header(client.head) is None
    registered(gate, 1)
    redis_cli(gate.admin_port, "SET", "plain", JSON_PUSH)
    assert next_data_frame(client) == (0x81, JSON_PUSH.encode())


@pytest.mark.parametrize("offer, answered", [
    (OFFER, ANSWER),
    ("permessage-deflate; server_max_window_bits=9, permessage-deflate", ANSWER.replace("=10", "=9")),
    ("permessage-deflate; server_max_window_bits=16, permessage-deflate; x=1", None),
    ("x-webkit-deflate-frame", None),
    (None, None),
], ids=["usual", "first-of-two", "none-valid", "other-extension", "no-offer"])
def test_on_the_answer_to_each_offer(start_wsgate, raw_clients, offer, answered):
    gate = start_wsgate(settings=ON)
    client = raw_clients(gate.http_port, "offer", extensions=offer)
    assert extension_header(client.head) == answered
    registered(gate, 1)
    # Plain frames for a client that agreed to nothing.
    redis_cli(gate.admin_port, "SET", "offer", JSON_PUSH)
    first, payload = next_data_frame(client)
    if answered:
        assert (first, inflate(payload)) == (0xC1, JSON_PUSH.encode())
        assert len(payload) < len(JSON_PUSH) / 3
    else:
        assert (first, payload) == (0x81, JSON_PUSH.encode())


def test_on_short_messages_go_plain(start_wsgate, raw_clients):
    gate = start_wsgate(settings={**ON, "compression_min_bytes": 100})
    client = raw_clients(gate.http_port, "short", extensions=OFFER)
    registered(gate, 1)
    for text, deflated in [("x" * 99, False), ("x" * 100, True)]:
        redis_cli(gate.admin_port, "SET", "short", text)
        first, payload = next_data_frame(client)
        assert first == (0xC1 if deflated else 0x81)
        assert (inflate(payload) if deflated else payload) == text.encode()


def test_python_websockets_pushes_broadcasts_and_events(start_wsgate, ws_clients, subscribers):
    gate = start_wsgate(settings=ON)
    events = subscribers(gate.admin_port, "*")
    first = ws_clients(gate.ws_url + "?uuid=first")
    second = ws_clients(gate.ws_url + "?uuid=second")
    for client in (first, second):
        assert client.ws.response_headers["Sec-WebSocket-Extensions"] == ANSWER
        assert [extension.name for extension in client.ws.extensions] == ["permessage-deflate"]
    push_until_received(lambda: redis_cli(gate.admin_port, "SET", "first", JSON_PUSH), first, JSON_PUSH)
    registered(gate, 2)
    broadcast = JSON_PUSH.replace("price", "quote")
    redis_cli(gate.admin_port, "SET", "*", broadcast)
    assert first.recv() == broadcast and second.recv() == broadcast
    # websockets deflates what it sends: the event has the inflated text.
    for message in ["short", JSON_PUSH, "\u00e9t\u00e9 " * 5000]:
        event = json.loads(event_of(second, events, message))
        assert event["uuid"] == "second" and event["message"] == message


def test_node_ws_pushes_broadcasts_and_events(start_wsgate, node_ws_clients, subscribers):
    gate = start_wsgate(settings=ON)
    events = subscribers(gate.admin_port, "*")
    client = node_ws_clients(gate.ws_url + "?uuid=node")
    assert client.next_event("open")["extensions"] == ANSWER
    registered(gate, 1)
    for target, text in [("node", JSON_PUSH), ("*", JSON_PUSH.replace("price", "quote"))]:
        redis_cli(gate.admin_port, "SET", target, text)
        message = client.next_event("message")
        assert message["text"] == text
        assert message["wireBytes"] < len(text) / 3
    # ws deflates what it sends from 1 KiB on: the event has the inflated text.
    text = JSON_PUSH * 4
    event = json.loads(event_of(client, events, text))
    assert event["uuid"] == "node" and event["message"] == text
    assert client.next_event("sent")["wireBytes"] < len(text) / 3


def test_broadcast_to_many_with_different_windows(start_wsgate, raw_clients):
    gate = start_wsgate(settings={**ON, "compression_window_bits": 12})
    offers = [OFFER, "permessage-deflate; server_max_window_bits=9", None] * 3
    clients = [raw_clients(gate.http_port, "c%d" % i, extensions=offer) for i, offer in enumerate(offers)]
    registered(gate, len(clients))
    redis_cli(gate.admin_port, "SET", "*", JSON_PUSH)
    for client, offer in zip(clients, offers):
        first, payload = next_data_frame(client)
        assert (inflate(payload) if first == 0xC1 else payload) == JSON_PUSH.encode()
        assert first == (0x81 if offer is None else 0xC1)


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"VmHWM:\s+(\d+) kB", status.read()).group(1))


def test_decompression_bomb_is_closed_at_the_bound(start_wsgate, raw_clients, ws_clients, subscribers):
    bound = 1 << 20
    gate = start_wsgate(settings={**ON, "max_message_bytes": bound})
    events = subscribers(gate.admin_port, "*")
    calm = ws_clients(gate.ws_url + "?uuid=calm")
    bomb = deflate(b"\0" * (512 << 20))
    assert len(bomb) < 1 << 20
    before = vm_hwm_kib(gate.proc.pid)
    client = raw_clients(gate.http_port, "bomb", extensions=OFFER)
    assert extension_header(client.head) == ANSWER
    client.sock.sendall(struct.pack("!BBQ", 0xC1, 0x80 | 127, len(bomb)) + b"\0\0\0\0" + bomb)
    assert client.read_to_close() == struct.pack("!H", 1009) + b"read limit exceeded"
    address = "127.0.0.1:%d" % client.sock.getsockname()[1]
    gate.wait_log("client %s[bomb] read err message failed websocket: read limit exceeded" % address)
    # 512 MiB offered: what it cost is the bound and a step, not the inflated size.
    assert vm_hwm_kib(gate.proc.pid) - before < 16 * 1024
    # A message inflating to exactly the bound is taken; the others go on.
    exact = "a" * bound
    assert json.loads(event_of(calm, events, exact))["message"] == exact


def test_rsv1_without_agreement_is_a_protocol_error(start_wsgate, raw_clients):
    gate = start_wsgate(settings=ON)
    client = raw_clients(gate.http_port, "rsv1")
    assert extension_header(client.head) is None
    payload = deflate(b"hello")
    client.sock.sendall(bytes([0xC1, 0x80 | len(payload)]) + b"\0\0\0\0" + payload)
    assert client.read_to_close() == struct.pack("!H", 1002) + b"unexpected reserved bits 0x40"


def test_chromium_negotiates_and_messages_arrive_intact(start_wsgate, page_server, chromium,
                                                        redis_cli_subscribers):
    page = page_server()
    gate = start_wsgate(origins=page.origin, settings=ON)
    events = redis_cli_subscribers(gate.admin_port, "*")
    assert events.next_frame() == [b"subscribe", b"*", b"1"]
    chromium(page.page_url(gate.ws_url + "?uuid=browser"))
    assert page.wait_event("open") == ANSWER
    registered(gate, 1)

    def pushed(text):
        redis_cli(gate.admin_port, "SET", "browser", text)
        try:
            return wait_until(lambda: ("message", text) in page.events(), 0.5, "the page to get the push")
        except AssertionError:
            return False

    wait_until(lambda: pushed(JSON_PUSH), 20, "a deflated SET to reach Chromium")
    broadcast = JSON_PUSH.replace("price", "quote")
    redis_cli(gate.admin_port, "SET", "*", broadcast)
    wait_until(lambda: ("message", broadcast) in page.events(), 20, "a deflated broadcast to reach Chromium")
    # "send" makes the page answer with a message of its own, which Chromium deflates.
    wait_until(lambda: pushed("send"), 20, "a SET to reach Chromium")
    while json.loads(events.next_message_frame()[2])["message"] != "from chromium":
        pass
