"""Limits and failures of the control port met by real clients: several
subscribers on a Unix-domain control port, an accept that fails for want of
descriptors, and requests larger than max_request_bytes."""

import json
import os
import re
import resource
import socket
import time

import pytest
import redis

from clients import Subscriber, event_of, read_until_closed
from service import START_TIMEOUT, accepts_unix, sanitizer_build, wait_until

TIMEOUT = 10.0


@pytest.fixture
def unix_gate(start_wsgate, tmp_path):
    """A wsgate whose control port is the Unix socket at `gate.control_path`."""
    path = str(tmp_path / "control.sock")
    gate = start_wsgate(ready=False, admin_server=path)
    gate.wait_ready(admin=False)
    wait_until(lambda: gate._check_alive() and accepts_unix(path), START_TIMEOUT,
               "wsgate to accept on %s" % path)
    gate.control_path = path
    return gate


def unix_control(gate):
    return redis.Redis(unix_socket_path=gate.control_path, socket_timeout=TIMEOUT)


@pytest.fixture
def unix_subscribers(unix_gate):
    """subscribe(*channels) -> a Subscriber on the Unix control port. At the
    end each is closed, and publishing until nobody takes a message makes
    the gateway notice now, so the stop does not wait for a ping."""
    opened = []

    def subscribe(*channels):
        sub = Subscriber(None, *channels, unix_socket_path=unix_gate.control_path)
        opened.append((channels, sub))
        return sub

    yield subscribe
    for _, sub in opened:
        sub.close()
    control = unix_control(unix_gate)
    try:
        for channel in {channel for channels, _ in opened for channel in channels}:
            wait_until(lambda: control.publish(channel, "bye") == 0, TIMEOUT,
                       "the subscriptions of %r to end" % channel)
    finally:
        control.connection_pool.disconnect()


@pytest.mark.concurrency
def test_unix_subscriber_leaving_keeps_the_others(unix_gate, unix_subscribers, ws_clients):
    control = unix_control(unix_gate)
    try:
        leaving = unix_subscribers("*")
        staying = unix_subscribers("*")
        # Payloads that read as events of another message, so event_of skips them.
        probe = json.dumps({"message": "probe"})
        wait_until(lambda: control.publish("*", probe) == 2, TIMEOUT, "PUBLISH to reach both subscribers")

        closed_before = unix_gate.messages().count("client closed unknown")
        leaving.close()

        def left():
            # The gateway notices the departure at its next write to that subscriber.
            control.publish("*", probe)
            return unix_gate.messages().count("client closed unknown") > closed_before
        wait_until(left, TIMEOUT, "the leaving subscriber's connection to end")
        # Both peers are "unknown"; only the one that left is unsubscribed.
        assert wait_until(lambda: control.publish("*", probe) == 1, TIMEOUT, "PUBLISH to count 1") == 1

        ws = ws_clients(unix_gate.ws_url + "?uuid=after")
        raw = event_of(ws, staying, "after the other left")
        assert json.loads(raw)["uuid"] == "after"
    finally:
        control.connection_pool.disconnect()


BACK_OFF = re.compile(r"redis server accept at 127\.0\.0\.1:\d+ failed Too many open files, "
                      r"retrying with pauses of 5ms to 1000ms")


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def back_off_lines(gate):
    return [m for m in gate.messages() if BACK_OFF.fullmatch(m)]


def control_answers(port):
    """Whether a new control connection gets its NUMBER answered."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(b"NUMBER\r\n")
        return sock.recv(64) == b":0\r\n"


def exhaust_descriptors(gate, spare):
    """Opens more control connections than the gateway has descriptors left
    for, and waits for the back-off line of the accept that fails."""
    logged = len(back_off_lines(gate))
    conns = []
    for _ in range(spare + 4):
        conns.append(socket.create_connection(("127.0.0.1", gate.admin_port), timeout=TIMEOUT))
    gate.wait_log(BACK_OFF, count=logged + 1)
    return conns


def sockets_in_use(pid):
    fd_dir = "/proc/%d/fd" % pid
    count = 0
    for fd in os.listdir(fd_dir):
        try:
            count += os.readlink(os.path.join(fd_dir, fd)).startswith("socket:")
        except FileNotFoundError:
            pass  # closed meanwhile
    return count


# UndefinedBehaviorSanitizer checks an object's type through a pipe of its
# own, which cannot be made while descriptors are exhausted: it then reports
# every such check as a fault of the program.
@pytest.mark.skipif(sanitizer_build(os.environ.get("WSGATE_BUILD_DIR", "")),
                    reason="the sanitizers need descriptors of their own")
def test_failing_accept_backs_off_and_recovers(start_wsgate):
    gate = start_wsgate()
    pid = gate.proc.pid
    # Only the two listeners: the readiness check's connection must be gone,
    # or its descriptor would free up during the test.
    wait_until(lambda: sockets_in_use(pid) == 2, TIMEOUT, "the readiness check's connection to close")
    in_use = len(os.listdir("/proc/%d/fd" % pid))
    limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    spare = 4
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use + spare, limits[1]))
    conns = []
    try:
        conns = exhaust_descriptors(gate, spare)
        logged = len(back_off_lines(gate))
        # Retries keep failing meanwhile; they must neither spin nor log.
        wall_start, cpu_start = time.monotonic(), cpu_seconds(pid)
        time.sleep(2)
        cpu = cpu_seconds(pid) - cpu_start
        wall = time.monotonic() - wall_start
        assert cpu < 0.5 * wall, "%.2f s of CPU in %.2f s while accept fails" % (cpu, wall)
        assert len(back_off_lines(gate)) == logged, gate.log()

        for conn in conns:
            conn.close()
        conns = []
        assert control_answers(gate.admin_port)

        # A new run of failures after the recovery is logged once more.
        conns = exhaust_descriptors(gate, spare)
    finally:
        for conn in conns:
            conn.close()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)


# The largest value a SET nobody within the bound is tried with: the whole
# bound for 1 MiB, a small one where the bound is the default 512 MiB.
@pytest.mark.parametrize("settings, limit, largest", [({}, 512 << 20, 1000),
                                                      ({"max_request_bytes": "1m"}, 1 << 20, (1 << 20) - 9)],
                         ids=["default", "1m"])
def test_request_passing_max_request_bytes_is_refused_before_its_payload(start_wsgate, redis_clients,
                                                                         settings, limit, largest):
    gate = start_wsgate(settings=settings)
    control = redis_clients(gate.admin_port)
    assert control.set("nobody", b"x" * largest) is True  # "set", "nobody" and the value: within the bound
    closed = re.compile(r"client closed 127\.0\.0\.1:\d+")
    closed_before = len([m for m in gate.messages() if closed.fullmatch(m)])
    with socket.create_connection(("127.0.0.1", gate.admin_port), timeout=TIMEOUT) as sock:
        # Each argument alone is allowed; together they pass the bound. No
        # payload byte is sent: the declaration alone is refused.
        length = limit - 8
        sock.sendall(b"*3\r\n$3\r\nSET\r\n$6\r\nnobody\r\n$%d\r\n" % length)
        assert read_until_closed(sock) == b"-ERROR Mailformed request: request longer than %d bytes\r\n" % limit
    gate.wait_log(closed, count=closed_before + 1)
    assert not [m for m in gate.messages() if "handle connection" in m]  # the reply was written
    assert control.execute_command("NUMBER") == 0  # other connections go on
