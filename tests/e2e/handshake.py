"""The WebSocket upgrade request that the hand-written clients send."""

import re
import socket

# RFC 6455's sample key: the tests that use it read no Sec-WebSocket-Accept.
SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def upgrade_request(host, path="/proxy", key=SAMPLE_KEY, origin=None, extensions=None, headers=()):
    """The bytes of a version 13 upgrade request for `path`, with an Origin
    header when `origin` is given, a Sec-WebSocket-Extensions header when
    `extensions` is, and then `headers` (name, value pairs)."""
    lines = ["GET %s HTTP/1.1" % path, "Host: " + host, "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: " + key]
    if origin is not None:
        lines.append("Origin: " + origin)
    if extensions is not None:
        lines.append("Sec-WebSocket-Extensions: " + extensions)
    lines.extend("%s: %s" % header for header in headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def handshake_answer(port, path="/proxy", headers=(), timeout=10):
    """(status, body) of the service's answer to one upgrade request on a
    socket of its own; the body only when the handshake was refused, the
    connection closed either way."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(upgrade_request("localhost", path, headers=headers))
        received = b""
        while b"\r\n\r\n" not in received:
            chunk = sock.recv(65536)
            assert chunk, "the handshake was not answered: %r" % received
            received += chunk
        head, body = received.split(b"\r\n\r\n", 1)
        status = int(head.split(b" ", 2)[1])
        if status == 101:
            return status, b""
        length = re.search(rb"(?im)^content-length: *(\d+)", head)
        assert length, head
        while len(body) < int(length.group(1)):
            chunk = sock.recv(65536)
            assert chunk, "the refusal's body ended early"
            body += chunk
        return status, body
