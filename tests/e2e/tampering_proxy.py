"""A TCP peer between wsgate and a real Redis or sentinel that forwards both
ways and, on demand, adds bytes of its own towards wsgate: what a hostile or
broken server, or another program on that port, would send."""

import socket
import threading


class Connection:
    def __init__(self, client, upstream):
        self.client = client
        self.upstream = upstream
        self.sent_by_client = b""  # what wsgate sent so far, to tell the connections apart
        self.lock = threading.Lock()

    def from_client(self, data):
        self.sent_by_client += data
        self.upstream.sendall(data)

    def to_client(self, data):
        with self.lock:
            self.client.sendall(data)

    def close(self):
        for sock in (self.client, self.upstream):
            try:
                sock.close()
            except OSError:
                pass


class TamperingProxy:
    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self.connections = []
        self.greetings = []  # bytes each next connection gets before anything else
        self.holding = threading.Event()  # while set, new connections are accepted but never answered
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if self.holding.is_set():
                with self.lock:
                    self.connections.append(Connection(client, socket.socket()))
                continue
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            conn = Connection(client, upstream)
            with self.lock:
                self.connections.append(conn)
                greeting = self.greetings.pop(0) if self.greetings else b""
            if greeting:
                conn.to_client(greeting)
            threading.Thread(target=self._pump, args=(conn, client, conn.from_client), daemon=True).start()
            threading.Thread(target=self._pump, args=(conn, upstream, conn.to_client), daemon=True).start()

    @staticmethod
    def _pump(conn, source, deliver):
        """Hands on what `source` reads until either side ends."""
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                conn.close()
                return
            try:
                deliver(data)
            except OSError:
                conn.close()
                return

    def inject(self, data, only=lambda conn: True):
        """Sends `data` to wsgate on each open connection that `only` picks; how many got it."""
        with self.lock:
            picked = [conn for conn in self.connections if conn.client.fileno() != -1 and only(conn)]
        for conn in picked:
            try:
                conn.to_client(data)
            except OSError:
                pass
        return len(picked)

    def greet_next(self, data, count):
        with self.lock:
            self.greetings.extend([data] * count)

    def close(self):
        self.listener.close()
        with self.lock:
            for conn in self.connections:
                conn.close()
