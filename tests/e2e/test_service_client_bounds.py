"""What one WebSocket client can no longer do to the service: grow it with a
ping flood it never reads, register under an id that holds control bytes or
invalid UTF-8, or get a subscriber that reads at an ordinary pace
disconnected by sending events faster than it reads."""

import re
import socket
import struct
import threading
import time

import pytest
import redis

from clients import RawWebSocket
from service import wait_until

IO_TIMEOUT = 20
SLOW_CLIENT = re.compile(r"client \S+\[(\S+)\] closed for being too slow: over (\d+) bytes queued")
HANDSHAKE = ("GET /proxy?uuid=%s HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"%s:\s+(\d+) kB" % field, f.read()).group(1))


def masked_frame(opcode, payload):
    """A final, masked frame with a zero key, its length in the shortest form."""
    assert len(payload) < 126
    return struct.pack("!BB", 0x80 | opcode, 0x80 | len(payload)) + b"\0\0\0\0" + payload


def test_a_ping_flood_that_is_never_read_is_closed_at_the_queue_bound(start_wsgate):
    gate = start_wsgate()
    flooder = socket.socket()
    # A small window: the service's pongs soon have nowhere to go.
    flooder.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    flooder.settimeout(IO_TIMEOUT)
    flooder.connect(("127.0.0.1", gate.http_port))
    flooder.sendall((HANDSHAKE % "flooder").encode())
    gate.wait_log(re.compile(r"client \S+\[flooder\] waiting for message send"))
    peak_before = status_kib(gate.proc.pid, "VmHWM")
    # 600,000 pings of 125 bytes: about 75 MiB of pongs if each were kept.
    batch = masked_frame(0x9, b"p" * 125) * 1000
    sent = 0
    try:
        for _ in range(600):
            flooder.sendall(batch)
            sent += 1
    except OSError:
        pass  # the service closed the connection: the flood is over
    gate.wait_log(SLOW_CLIENT)
    assert [m.group(1) for m in map(SLOW_CLIENT.fullmatch, gate.messages()) if m] == ["flooder"]
    gate.wait_log(re.compile(r"client \S+\[flooder\] disconnected"))
    growth = status_kib(gate.proc.pid, "VmHWM") - peak_before
    assert growth < 32 * 1024, "the flood grew the service by %d KiB" % growth
    flooder.close()


# Each id is the uuid value as sent, percent-encoded; the reason the refusal gives.
HOSTILE_IDS = [
    ("alice%00x", r"alice\x00x", "client id holds a control byte"),
    ("a%0Db", r"a\rb", "client id holds a control byte"),
    ("a%0Ab", r"a\nb", "client id holds a control byte"),
    ("a%09b", r"a\tb", "client id holds a control byte"),
    ("a%1Fb", r"a\x1fb", "client id holds a control byte"),
    ("a%7Fb", r"a\x7fb", "client id holds a control byte"),
    ("%C3", r"\xc3", "client id is not valid UTF-8"),
    ("a%C3b", r"a\xc3b", "client id is not valid UTF-8"),
    ("%C0%AF", r"\xc0\xaf", "client id is not valid UTF-8"),          # overlong "/"
    ("%E0%80%AF", r"\xe0\x80\xaf", "client id is not valid UTF-8"),   # overlong "/" in three bytes
    ("%C0%80", r"\xc0\x80", "client id is not valid UTF-8"),          # overlong NUL
    ("%ED%A0%80", r"\xed\xa0\x80", "client id is not valid UTF-8"),   # a surrogate
    ("%F4%90%80%80", r"\xf4\x90\x80\x80", "client id is not valid UTF-8"),  # beyond U+10FFFF
    ("%FF", r"\xff", "client id is not valid UTF-8"),
]


@pytest.mark.parametrize("sent, logged, reason", HOSTILE_IDS, ids=[case[0] for case in HOSTILE_IDS])
def test_a_client_id_with_a_control_byte_or_invalid_utf8_is_refused(start_wsgate, sent, logged, reason):
    gate = start_wsgate()
    with socket.create_connection(("127.0.0.1", gate.http_port), timeout=IO_TIMEOUT) as conn:
        conn.sendall((HANDSHAKE % sent).encode())
        answer = b""
        while b"\r\n\r\n" not in answer or not answer.endswith(b"\n"):
            chunk = conn.recv(4096)
            if not chunk:
                break
            answer += chunk
        local_port = conn.getsockname()[1]
    head, body = answer.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 400 Bad Request\r\n"), head
    assert body == ("Bad Request: %s\n" % reason).encode()
    gate.wait_log("client 127.0.0.1:%d[%s] refused: %s" % (local_port, logged, reason))
    assert redis.Redis(port=gate.admin_port).execute_command("NUMBER") == 0


def test_a_client_id_of_valid_utf8_text_is_taken(start_wsgate):
    gate = start_wsgate()
    client = RawWebSocket(gate.http_port, "caf%C3%A9-%E2%9C%93")
    gate.wait_log(re.compile(r"client \S+\[café-✓\] waiting for message send"))
    client.close()


def test_a_client_that_outpaces_a_reading_subscriber_is_closed_not_the_subscriber(start_wsgate):
    """Messages of control bytes grow sixfold into their events; with the
    defaults, the client's events waiting for the subscriber pass its bound
    first, and the client is closed with 1008, while the subscriber, which
    reads at an ordinary pace all along, stays."""
    gate = start_wsgate()
    subscriber = socket.socket()
    subscriber.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    subscriber.settimeout(IO_TIMEOUT)
    subscriber.connect(("127.0.0.1", gate.admin_port))
    subscriber.sendall(b"*2\r\n$9\r\nSUBSCRIBE\r\n$1\r\n*\r\n")
    received = bytearray()
    ended = threading.Event()

    def read_at_an_ordinary_pace():
        # About 6 MB/s: a back end that handles what it reads.
        while b"after-the-flood" not in received[-64:]:
            chunk = subscriber.recv(65536)
            if not chunk:
                ended.set()
                return
            received.extend(chunk)
            time.sleep(0.01)
    reader = threading.Thread(target=read_at_an_ordinary_pace)
    reader.start()
    wait_until(lambda: b"subscribe" in received, IO_TIMEOUT, "the subscription")

    sender = RawWebSocket(gate.http_port, "sender")
    try:
        for _ in range(16):
            sender.send_frame(0x1, b"\x01" * (1 << 20))
    except OSError:
        pass  # closed by the service
    assert sender.read_to_close() == struct.pack("!H", 1008) + b"event backlog"
    gate.wait_log(re.compile(r"client \S+\[sender\] closed: over 8388608 event bytes wait for subscribers"))
    sender.close()

    publisher = redis.Redis(port=gate.admin_port, socket_timeout=IO_TIMEOUT)
    assert publisher.execute_command("PUBLISH", "*", "after-the-flood") == 1
    reader.join(IO_TIMEOUT * 2)
    assert not reader.is_alive(), "the subscriber did not get the message after the flood"
    assert not ended.is_set(), "the subscriber was disconnected"
    assert not [m for m in gate.messages() if "closed for being too slow" in m]
    subscriber.close()
    publisher.close()
