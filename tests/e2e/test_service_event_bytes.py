"""Large events reach a subscriber byte for byte: messages of every byte
value, valid and invalid UTF-8, at sizes around where an event stops going
out in one frame and around the pieces a large one is written in, to RESP2
and RESP3 subscribers read from a raw socket; a subscriber that leaves in the
middle of a large event costs the others nothing."""

import json
import re
import socket

import pytest

PIECE = 64 * 1024
TIMEOUT = 30.0
UUID = "bytes"

# Every byte value, then characters that pass as they are, the two that
# JavaScript takes for line ends, and sequences that are not UTF-8: an
# overlong NUL, a surrogate, a code point past U+10FFFF, two cut short.
PATTERN = (bytes(range(256)) + "é中😀\u2028\u2029".encode() + b"\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80"
           + b"\xe2\x82" + b"a" + b"\xf0\x9f\x98" + b"z")
ESCAPES = {0x22: b'\\"', 0x5C: b"\\\\", 0x0A: b"\\n", 0x0D: b"\\r", 0x09: b"\\t"}
SEQUENCE_LENGTHS = [(0xC2, 0xDF, 2), (0xE0, 0xEF, 3), (0xF0, 0xF4, 4)]


def escaped(text):
    """The JSON string body the events carry: <, > and & and control bytes as
    \\uXXXX, U+2028 and U+2029 escaped, each byte outside valid UTF-8 as \\ufffd."""
    out = bytearray()
    i = 0
    while i < len(text):
        byte = text[i]
        if byte < 0x80:
            if byte in ESCAPES:
                out += ESCAPES[byte]
            elif byte < 0x20 or byte in b"<>&":
                out += b"\\u%04x" % byte
            else:
                out.append(byte)
            i += 1
            continue
        length = next((n for low, high, n in SEQUENCE_LENGTHS if low <= byte <= high), 0)
        try:
            char = text[i:i + length].decode("utf-8") if length else None
        except UnicodeDecodeError:
            char = None
        if char is None:
            out += b"\\ufffd"
            i += 1
        elif char in "\u2028\u2029":
            out += b"\\u%04x" % ord(char)
            i += length
        else:
            out += text[i:i + length]
            i += length
    return bytes(out)


def expected_event(event, message):
    """The event's JSON as the service writes it, from the values it carried
    and the message that was sent."""
    members = [(key, escaped(event[key].encode())) for key in ("id", "uuid", "ip", "port", "vars")]
    members += [("message", escaped(message)), ("time", escaped(event["time"].encode()))]
    return b"{" + b",".join(b'"%s":"%s"' % (key.encode(), value) for key, value in members) + b"}"


def message_frame(protocol, payload):
    head = b">3" if protocol == 3 else b"*3"
    return head + b"\r\n$7\r\nmessage\r\n$1\r\n*\r\n$%d\r\n" % len(payload) + payload + b"\r\n"


class RawSubscriber:
    """A control connection subscribed to "*", read frame by frame as raw bytes."""

    def __init__(self, port, protocol):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buffer = b""
        if protocol == 3:
            self.sock.sendall(b"*2\r\n$5\r\nHELLO\r\n$1\r\n3\r\n")
            self.next_frame()
        self.sock.sendall(b"*2\r\n$9\r\nSUBSCRIBE\r\n$1\r\n*\r\n")
        confirmation = self.next_frame()
        assert b"subscribe" in confirmation, confirmation

    def _fill(self, size):
        while len(self.buffer) < size:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise AssertionError("the subscriber's connection ended")
            self.buffer += chunk

    def _line(self, at):
        while True:
            end = self.buffer.find(b"\r\n", at)
            if end >= 0:
                return end + 2
            self._fill(len(self.buffer) + 1)

    def _item_end(self, at):
        """Where the item that starts at `at` ends in the buffer."""
        end = self._line(at)
        kind, count = self.buffer[at:at + 1], self.buffer[at + 1:end - 2]
        if kind in (b"$", b"="):
            size = int(count)
            if size < 0:
                return end
            self._fill(end + size + 2)
            return end + size + 2
        if kind in (b"*", b">", b"~", b"%"):
            items = int(count) * (2 if kind == b"%" else 1)
            for _ in range(max(items, 0)):
                end = self._item_end(end)
        return end

    def next_frame(self):
        """The raw bytes of the next frame."""
        self._fill(1)
        end = self._item_end(0)
        frame, self.buffer = self.buffer[:end], self.buffer[end:]
        return frame

    def next_event_frame(self):
        """The next frame that is not a keep-alive ping."""
        while True:
            frame = self.next_frame()
            if not frame.endswith(b"$4\r\nPING\r\n"):
                return frame

    def close(self):
        self.sock.close()


def event_of_frame(frame):
    payload = frame[frame.index(b"\r\n", frame.index(b"\r\n*\r\n") + 5) + 2:-2]
    return json.loads(payload)


@pytest.fixture
def gate(start_wsgate):
    return start_wsgate(settings={"max_message_bytes": "2m"})


@pytest.fixture
def raw_subscribers():
    opened = []

    def subscribe(port, protocol=2):
        sub = RawSubscriber(port, protocol)
        opened.append(sub)
        return sub

    yield subscribe
    for sub in opened:
        sub.close()


def sized_around(text, fixed, targets, spread):
    """Prefixes of `text` whose events come within `spread` bytes of each
    target size (an event's time has no fixed length)."""
    lengths, total = [], 0
    for byte in text[:max(targets) + spread]:
        lengths.append(total)
        total += len(escaped(bytes([byte])))  # close enough to find the sizes: the events are checked whole
    sizes = []
    for target in targets:
        near = [n for n, length in enumerate(lengths) if abs(fixed + length - target) <= spread]
        sizes += near[::max(1, len(near) // 8)]
    return sizes


@pytest.mark.parametrize("protocol", [2, 3])
def test_large_events_arrive_byte_for_byte(gate, ws_clients, raw_subscribers, protocol):
    subscriber = raw_subscribers(gate.admin_port, protocol)
    client = ws_clients(gate.ws_url + "?uuid=" + UUID)

    def send(message):
        client.send_raw_text(message)
        frame = subscriber.next_event_frame()
        assert frame == message_frame(protocol, expected_event(event_of_frame(frame), message)), len(message)

    client.send_raw_text(b"x")
    first = subscriber.next_event_frame()
    fixed = len(expected_event(event_of_frame(first), b""))

    text = PATTERN * (2 * 1024 * 1024 // len(PATTERN) // 2)
    letters = b"m" * (3 * PIECE)
    messages = [letters[:n] for n in sized_around(letters, fixed, [PIECE, 2 * PIECE], 12)]
    messages += [text[:n] for n in sized_around(text, fixed, [PIECE, 2 * PIECE, 3 * PIECE + 1], 12)]
    messages += [text, b"\x01" * (1024 * 1024)]
    for message in messages:
        send(message)


def test_a_subscriber_that_leaves_within_a_large_event_costs_the_others_nothing(gate, ws_clients,
                                                                               raw_subscribers):
    leaving = raw_subscribers(gate.admin_port)
    staying = raw_subscribers(gate.admin_port)
    client = ws_clients(gate.ws_url + "?uuid=" + UUID)
    message = b"\x01" * (1024 * 1024)
    client.send_raw_text(message)
    leaving._fill(3 * PIECE)  # well into the event, which is six times as long
    address = "127.0.0.1:%d" % leaving.sock.getsockname()[1]
    leaving.close()
    frame = staying.next_event_frame()
    assert frame == message_frame(2, expected_event(event_of_frame(frame), message))
    gate.wait_log(re.compile(r"write replay to %s failed .*|client %s closed" % (re.escape(address), re.escape(address))))
    client.send_raw_text(PATTERN)
    frame = staying.next_event_frame()
    assert frame == message_frame(2, expected_event(event_of_frame(frame), PATTERN))
