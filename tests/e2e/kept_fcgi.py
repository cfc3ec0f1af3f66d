"""A fake FastCGI application that serves several connections at once and
counts them: each connection runs requests one after the other, and stays
open after an answer when the request asked for it (FCGI_KEEP_CONN) and the
application honours it; otherwise it closes after each answer, as an
application that ignores the flag does. A reply given as a list of byte
strings goes out part by part, TRICKLE_SECONDS apart."""

import socket
import struct
import threading
import time

import fastcgi

KEEP_CONN = 1
TRICKLE_SECONDS = 0.3


def flags_of(received):
    """The flags byte of the request's BEGIN_REQUEST."""
    begin = received.of_type(fastcgi.BEGIN_REQUEST)[0]
    return struct.unpack(">HB5x", begin.content)[1]


class CountingApplication:
    def __init__(self, reply, honour_keep_conn=True):
        self.reply = reply
        self.honour_keep_conn = honour_keep_conn
        self.connections = 0       # accepted so far
        self.most_open = 0         # most connections open at one time
        self.requests = []
        self.errors = []
        self._open = 0
        self._lock = threading.Lock()
        self._server = socket.create_server(("127.0.0.1", 0), backlog=128)
        self._server.settimeout(0.2)
        self.port = self._server.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self._running = True
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while self._running:
            try:
                conn, _ = self._server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.connections += 1
                self._open += 1
                self.most_open = max(self.most_open, self._open)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(fastcgi.IO_TIMEOUT)
            try:
                while self._running:
                    try:
                        received = fastcgi.read_request(conn)
                    except EOFError:
                        return  # the gateway closed the connection between requests
                    with self._lock:
                        self.requests.append(received)
                    reply = self.reply(received)
                    for index, part in enumerate(reply if isinstance(reply, list) else [reply]):
                        if index:
                            time.sleep(TRICKLE_SECONDS)
                        conn.sendall(part)
                    if not (self.honour_keep_conn and flags_of(received) & KEEP_CONN):
                        return
            except Exception as err:  # kept for the test to see
                self.errors.append(err)
            finally:
                with self._lock:
                    self._open -= 1

    def close(self):
        self._running = False
        self._thread.join(timeout=5)
        self._server.close()
