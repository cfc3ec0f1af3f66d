"""FastCGI 1.0 records for the tests: a minimal responder client (to talk to
php-fpm directly) and a scripted fake application (to drive the gateway's
failure paths and to see exactly what it puts on the wire)."""

import socket
import struct
import threading

VERSION = 1
BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR = 1, 3, 4, 5, 6, 7
RESPONDER = 1
MAX_CONTENT = 65535
IO_TIMEOUT = 10.0


def record(rtype, content=b"", request_id=1, version=VERSION, padding=None):
    if padding is None:
        padding = (8 - len(content) % 8) % 8
    header = struct.pack(">BBHHBB", version, rtype, request_id, len(content), padding, 0)
    return header + content + b"\0" * padding


def _length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def encode_pairs(pairs):
    out = b""
    for name, value in pairs.items():
        name, value = name.encode(), value.encode()
        out += _length(len(name)) + _length(len(value)) + name + value
    return out


def decode_pairs(data):
    pairs, pos = {}, 0
    while pos < len(data):
        lengths = []
        for _ in range(2):
            if data[pos] < 128:
                lengths.append(data[pos])
                pos += 1
            else:
                lengths.append(struct.unpack(">I", data[pos:pos + 4])[0] & 0x7FFFFFFF)
                pos += 4
        name = data[pos:pos + lengths[0]]
        pos += lengths[0]
        value = data[pos:pos + lengths[1]]
        pos += lengths[1]
        pairs[name.decode("latin-1")] = value.decode("latin-1")
    return pairs


def _read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return buf


class Record:
    """One received record with its header fields kept for wire checks."""

    def __init__(self, version, rtype, request_id, content, padding):
        self.version, self.type, self.request_id = version, rtype, request_id
        self.content, self.padding = content, padding


def read_record(sock):
    version, rtype, request_id, length, padding, _ = struct.unpack(">BBHHBB", _read_exact(sock, 8))
    content = _read_exact(sock, length)
    _read_exact(sock, padding)
    return Record(version, rtype, request_id, content, padding)


def request(address, params, body=b""):
    """Runs one responder request and returns (stdout bytes, stderr bytes)."""
    host, port = address
    with socket.create_connection((host, port), timeout=IO_TIMEOUT) as sock:
        sock.sendall(record(BEGIN_REQUEST, struct.pack(">HB5x", RESPONDER, 0)))
        sock.sendall(record(PARAMS, encode_pairs(params)) + record(PARAMS))
        for start in range(0, len(body), 65500):
            sock.sendall(record(STDIN, body[start:start + 65500]))
        sock.sendall(record(STDIN))
        stdout, stderr = b"", b""
        while True:
            rec = read_record(sock)
            if rec.type == STDOUT:
                stdout += rec.content
            elif rec.type == STDERR:
                stderr += rec.content
            elif rec.type == END_REQUEST:
                return stdout, stderr


def split_cgi_answer(stdout):
    """Splits a CGI answer into (header dict, body)."""
    head, _, body = stdout.partition(b"\r\n\r\n")
    headers = {}
    for line in head.decode().split("\r\n"):
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return headers, body


class ReceivedRequest:
    """What the fake application saw of one request."""

    def __init__(self):
        self.records = []
        self.params = {}
        self.stdin = b""

    def of_type(self, rtype):
        return [r for r in self.records if r.type == rtype]


def read_request(sock):
    """Reads records until the empty STDIN record that ends a request."""
    received = ReceivedRequest()
    params = b""
    while True:
        rec = read_record(sock)
        received.records.append(rec)
        if rec.type == PARAMS:
            params += rec.content
        elif rec.type == STDIN:
            if not rec.content:
                break
            received.stdin += rec.content
    received.params = decode_pairs(params)
    return received


def end_request():
    return record(END_REQUEST, struct.pack(">IB3x", 0, 0))


def answer(body, headers=b"Content-Type: text/plain\r\n"):
    """A well-formed STDOUT stream with a header block, then END_REQUEST."""
    stream = headers + b"\r\n" + body
    chunks = [stream[i:i + 65528] for i in range(0, len(stream), 65528)]
    return b"".join(record(STDOUT, c) for c in chunks) + record(STDOUT) + end_request()


class FakeApplication:
    """A FastCGI application on a loopback port that answers every request
    with the bytes `reply(received_request)` returns and then closes the
    connection. Every request it read is kept in `requests`."""

    def __init__(self, reply, port=0):
        self.reply = reply
        self.requests = []
        self.errors = []
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._server = socket.create_server(("127.0.0.1", port))
        self._server.settimeout(0.2)
        self.port = self._server.getsockname()[1]
        self._running = True
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def _serve(self):
        while self._running:
            try:
                conn, _ = self._server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(IO_TIMEOUT)
                try:
                    received = read_request(conn)
                    with self._cond:
                        self.requests.append(received)
                        self._cond.notify_all()
                    conn.sendall(self.reply(received))
                except Exception as err:  # kept for the test to see; the server goes on
                    self.errors.append(err)

    def wait_requests(self, count, timeout=10.0):
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.requests) >= count, timeout):
                raise AssertionError("fake FastCGI application got %d of %d requests"
                                     % (len(self.requests), count))
            return list(self.requests)

    def close(self):
        self._running = False
        self._thread.join(timeout=5)
        self._server.close()


def held_reply(release, body):
    """A FakeApplication reply that answers `body` once `release` is set
    (or after 10 s)."""
    def reply(request):
        release.wait(10)
        return answer(body)
    return reply


class OneConnectionApplication:
    """A FastCGI application on a loopback port that serves the first
    connection it accepts with `serve(conn)`, on a thread of its own."""

    def __init__(self, io_timeout=IO_TIMEOUT):
        self._io_timeout = io_timeout
        self._server = socket.create_server(("127.0.0.1", 0))
        self.port = self._server.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            conn, _ = self._server.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(self._io_timeout)
            self.serve(conn)

    def serve(self, conn):
        raise NotImplementedError

    def close(self):
        self._server.close()
        self._thread.join(timeout=10)
