"""The systemd notify protocol as a service manager sees it, with a datagram
socket of the test's own as NOTIFY_SOCKET: READY=1 only once every listener
accepts, STATUS=clients: N, WATCHDOG=1 with WATCHDOG_USEC, STOPPING=1 at the
stop, in that order; and nothing ready while a listener cannot bind."""

import os
import signal
import socket
import threading
import time

import pytest

from clients import redis_cli
from service import accepts, free_port, wait_until

WAIT = 15
# The watchdog period the test asks for: WATCHDOG=1 every 0.1 s.
WATCHDOG_USEC = 200000


class NotifySocket:
    """An abstract AF_UNIX datagram socket that keeps every datagram, with
    whether both listeners of the service accepted when it came."""

    def __init__(self):
        self.name = "wsgate-notify-%d-%s" % (os.getpid(), os.urandom(4).hex())
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.name)
        self.sock.settimeout(0.2)
        self.ports = []
        self.received = []  # (message, listeners accepting when it came)
        self._lock = threading.Lock()
        self._running = True
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    @property
    def env(self):
        return {"NOTIFY_SOCKET": "@" + self.name}

    def _read(self):
        while self._running:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            message = data.decode()
            listening = message == "READY=1" and all(accepts(port) for port in self.ports)
            with self._lock:
                self.received.append((message, listening))

    def messages(self):
        with self._lock:
            return [message for message, _ in self.received]

    def wait_for(self, message, timeout=WAIT):
        wait_until(lambda: message in self.messages(), timeout, "%r; got %r" % (message, self.messages()))

    def close(self):
        self._running = False
        self._thread.join(timeout=5)
        self.sock.close()


@pytest.fixture
def notify_socket():
    listener = NotifySocket()
    yield listener
    listener.close()


def test_ready_status_watchdog_then_stopping_in_order(start_wsgate, ws_clients, notify_socket):
    metrics_port = free_port()
    gate = start_wsgate(ready=False, env={**notify_socket.env, "WATCHDOG_USEC": str(WATCHDOG_USEC)},
                        settings={"metrics_server": "127.0.0.1:%d" % metrics_port})
    notify_socket.ports = [gate.admin_port, gate.http_port, metrics_port]
    notify_socket.wait_for("READY=1")
    gate.wait_ready()
    notify_socket.wait_for("STATUS=clients: 0")
    clients = [ws_clients(gate.ws_url + "?uuid=counted%d" % i) for i in range(3)]
    wait_until(lambda: redis_cli(gate.admin_port, "NUMBER") == "3", WAIT, "3 clients")
    notify_socket.wait_for("STATUS=clients: 3")
    wait_until(lambda: notify_socket.messages().count("WATCHDOG=1") >= 3, WAIT, "three WATCHDOG=1")
    assert gate.stop(signal.SIGTERM) == 0
    for client in clients:
        assert client.wait_closed().code == 1001
    notify_socket.wait_for("STOPPING=1")

    received = list(notify_socket.received)
    messages = [message for message, _ in received]
    # Ready first, and only once every listener accepted.
    assert received[0] == ("READY=1", True), received[:3]
    assert messages.count("READY=1") == 1 and messages.count("STOPPING=1") == 1
    stopping = messages.index("STOPPING=1")
    assert messages.index("STATUS=clients: 3") < stopping
    assert all(m == "WATCHDOG=1" or m.startswith("STATUS=clients: ") for m in messages[1:stopping]), messages
    assert all(m == "WATCHDOG=1" or m.startswith("STATUS=clients: ") for m in messages[stopping + 1:]), messages


def test_without_watchdog_usec_no_watchdog(start_wsgate, notify_socket):
    gate = start_wsgate(env=notify_socket.env)
    notify_socket.wait_for("READY=1")
    notify_socket.wait_for("STATUS=clients: 0")
    time.sleep(0.5)
    assert gate.stop(signal.SIGINT) == 0
    notify_socket.wait_for("STOPPING=1")
    assert "WATCHDOG=1" not in notify_socket.messages()


@pytest.mark.parametrize("listener", ["metrics", "http"])
def test_a_listener_that_cannot_bind_keeps_the_service_unready(start_wsgate, notify_socket, listener):
    taken = socket.create_server(("127.0.0.1", 0))
    address = "127.0.0.1:%d" % taken.getsockname()[1]
    try:
        if listener == "metrics":
            gate = start_wsgate(env=notify_socket.env, settings={"metrics_server": address})
        else:
            gate = start_wsgate(ready=False, env=notify_socket.env, http_server=address).wait_ready(http=False)
        gate.wait_log("%s server stop at %s" % (listener, address))
        assert redis_cli(gate.admin_port, "NUMBER") == "0"
        time.sleep(1)
        assert notify_socket.messages() == []
        assert gate.stop(signal.SIGTERM) == 0
        notify_socket.wait_for("STOPPING=1")
        assert notify_socket.messages() == ["STOPPING=1"]
    finally:
        taken.close()


def test_a_reload_is_reloading_then_ready(start_wsgate, notify_socket):
    gate = start_wsgate(env=notify_socket.env)
    notify_socket.wait_for("READY=1")
    sent_after = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
    gate.signal(signal.SIGHUP)
    gate.wait_log("reload config applied")
    wait_until(lambda: notify_socket.messages().count("READY=1") == 2, WAIT, "READY=1 after the reload")
    messages = [m for m in notify_socket.messages() if not m.startswith("STATUS=")]
    reloading = [i for i, m in enumerate(messages) if m.startswith("RELOADING=1\n")]
    assert len(reloading) == 1, messages
    assert messages[reloading[0] + 1:] == ["READY=1"], messages
    stamp = int(messages[reloading[0]].split("\nMONOTONIC_USEC=")[1])
    assert sent_after <= stamp <= time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
