"""The HTTP listener under requests with very long header fields: every
request whose header block fits the 1 MiB bound is answered, whatever the
length of one field; a field too long for the HTTP layer to hold gets 431
and its connection ends; and the service goes on serving the next client."""

import socket

import pytest

from clients import read_until_closed

TIMEOUT = 10.0
# The longest header name or value the HTTP layer holds.
MAX_FIELD_BYTES = 65533
VERSION_PAGE = b"version: 0.0.6"


def exchange(gate, head):
    """Sends one request head and reads until the server ends the
    connection; returns everything it wrote."""
    with socket.create_connection(("127.0.0.1", gate.http_port), timeout=TIMEOUT) as sock:
        sock.sendall(head)
        return read_until_closed(sock)


def request(*fields):
    lines = [b"GET / HTTP/1.1", b"Host: a", b"Connection: close"] + list(fields)
    return b"\r\n".join(lines) + b"\r\n\r\n"


@pytest.mark.parametrize("fields, status", [
    ([b"X: " + b"a" * MAX_FIELD_BYTES], 200),
    ([b"X: " + b"a" * (MAX_FIELD_BYTES + 1)], 431),
    ([b"X: " + b"a" * (4 * MAX_FIELD_BYTES)], 431),
    ([b"X" * MAX_FIELD_BYTES + b": a"], 200),
    ([b"X" * (MAX_FIELD_BYTES + 1) + b": a"], 431),
    ([b"Origin: " + b"a" * (MAX_FIELD_BYTES + 1)], 431),
    # Many long fields, together within the header bound.
    ([b"X-%d: %s" % (i, b"a" * 60000) for i in range(15)], 200),
], ids=["value-at-limit", "value-over-limit", "value-far-over-limit", "name-at-limit", "name-over-limit",
        "known-field-over-limit", "many-long-fields"])
def test_long_header_fields(start_wsgate, fields, status):
    gate = start_wsgate()
    answer = exchange(gate, request(*fields))
    assert answer.startswith(b"HTTP/1.1 %d " % status), answer[:200]
    if status == 200:
        assert answer.endswith(b"\r\n\r\n" + VERSION_PAGE)
    else:
        assert answer.endswith(b"\r\n\r\n431 Request Header Fields Too Large")
    # The process is still there and serves the next request.
    assert gate.proc.poll() is None, gate.log()
    assert exchange(gate, request()).endswith(VERSION_PAGE)


def test_long_field_on_a_kept_alive_connection(start_wsgate):
    """A request served on a connection, then one with a field too long:
    the first is answered, the second gets 431, then the connection ends."""
    gate = start_wsgate()
    first = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
    second = b"GET / HTTP/1.1\r\nHost: a\r\nX: " + b"a" * (MAX_FIELD_BYTES + 1) + b"\r\n\r\n"
    answer = exchange(gate, first + second)
    head, _, rest = answer.partition(b"\r\n\r\n" + VERSION_PAGE)
    assert head.startswith(b"HTTP/1.1 200 "), answer[:200]
    assert rest.startswith(b"HTTP/1.1 431 ") and rest.endswith(b"431 Request Header Fields Too Large"), rest[:200]
    assert exchange(gate, request()).endswith(VERSION_PAGE)
