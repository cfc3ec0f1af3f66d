"""The WebSocket upgrade request that the hand-written clients send."""

# RFC 6455's sample key: the tests that use it read no Sec-WebSocket-Accept.
SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def upgrade_request(host, path="/proxy", key=SAMPLE_KEY, origin=None, extensions=None):
    """The bytes of a version 13 upgrade request for `path`, with an Origin
    header when `origin` is given and a Sec-WebSocket-Extensions header when
    `extensions` is."""
    lines = ["GET %s HTTP/1.1" % path, "Host: " + host, "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: " + key]
    if origin is not None:
        lines.append("Origin: " + origin)
    if extensions is not None:
        lines.append("Sec-WebSocket-Extensions: " + extensions)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()
