"""End-to-end tests of the RESP control-server library, through the test
server in tests/programs/redis_test_server.cpp and real clients."""
import os
import signal
import socket
import subprocess
import time

import pytest
import redis

from service import end_process, free_port, built_program, wait_until

pytestmark = pytest.mark.concurrency

PROGRAM = built_program("redis_test_server")
PING_WAIT = 12  # a ping comes every 5 seconds
WAIT = 10.0


class ServerProcess:
    def __init__(self, address, log_path, stop_seconds=10, connect=None):
        self.address = address
        self.log_path = log_path
        self.log_file = open(log_path, "wb")
        self.proc = subprocess.Popen([PROGRAM, address, str(stop_seconds)], stdout=self.log_file,
                                     stderr=subprocess.STDOUT)
        self.connect = connect

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, text, timeout=10.0):
        return wait_until(lambda: text in self.log(), timeout, "log text %r; log so far:\n%s" % (text, self.log()))

    def raw(self):
        return self.connect()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=0.5)
            except subprocess.TimeoutExpired:
                # The first signal stops the server; the second ends the program.
                end_process(self.proc, timeout=15)
        self.log_file.close()


def start_tcp(tmp_path, stop_seconds=10, host="127.0.0.1"):
    port = free_port()
    server = ServerProcess(f"{host}:{port}", tmp_path / "tcp.log", stop_seconds,
                           connect=lambda: socket.create_connection(("127.0.0.1", port), timeout=15))
    server.port = port
    server.cli = ["redis-cli", "-h", "127.0.0.1", "-p", str(port)]
    server.client = lambda: redis.Redis(host="127.0.0.1", port=port, socket_timeout=15)
    wait_ready(server)
    return server


def start_unix(tmp_path, stop_seconds=10):
    path = str(tmp_path / "control.sock")

    def connect():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(15)
        s.connect(path)
        return s

    server = ServerProcess(path, tmp_path / "unix.log", stop_seconds, connect=connect)
    server.path = path
    server.cli = ["redis-cli", "-s", path]
    server.client = lambda: redis.Redis(unix_socket_path=path, socket_timeout=15)
    wait_ready(server)
    return server


def wait_ready(server):
    def ready():
        if server.proc.poll() is not None:
            raise AssertionError("server exited: " + server.log())
        try:
            probe = server.connect()
        except OSError:
            return False
        # A clean end: the server closes once its reply is out, so no write
        # to a closed peer fails in the server.
        probe.sendall(b"ECHO ready\r\n")
        probe.shutdown(socket.SHUT_WR)
        assert exchange(probe, b"") == b"$5\r\nready\r\n"
        probe.close()
        return True
    wait_until(ready, WAIT, "the server to answer")


@pytest.fixture(params=["tcp", "unix"])
def server(request, tmp_path):
    started = start_tcp(tmp_path) if request.param == "tcp" else start_unix(tmp_path)
    yield started
    started.stop()


@pytest.fixture
def tcp_server(tmp_path):
    started = start_tcp(tmp_path)
    yield started
    started.stop()


def exchange(sock, data, expect_len=None, timeout=5.0):
    """Sends data and reads until expect_len bytes arrived, or until the server closes."""
    if data:
        sock.sendall(data)
    received = b""
    deadline = time.monotonic() + timeout
    while expect_len is None or len(received) < expect_len:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            break
        received += chunk
    return received


def read_exactly(sock, n, timeout=PING_WAIT):
    data = b""
    sock.settimeout(timeout)
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def cli(server, *args):
    return subprocess.run(server.cli + list(args), capture_output=True, timeout=15, check=True).stdout.decode()


# --- real clients -----------------------------------------------------------

def test_redis_cli_commands(server):
    assert cli(server, "ECHO", "hello") == "hello\n"
    assert cli(server, "add", "2", "3") == "5\n"
    assert cli(server, "Add", "x", "1") == "ERROR Expected integer\n\n"
    assert cli(server, "join", "a", "b") == "a\nb\n"
    assert cli(server, "INIT") == "ERROR Method is not supported\n\n"
    assert cli(server, "echo", "a", "b") == "ERROR Wrong number of arguments\n\n"
    assert cli(server, "fail", "why") == "ERROR failed: why\n\n"


def test_python_client_pipeline(server):
    client = server.client()
    pipe = client.pipeline(transaction=False)
    pipe.execute_command("ECHO", b"bin\r\nary\x00")
    pipe.execute_command("ADD", 40, 2)
    pipe.execute_command("ORDERED")
    pipe.execute_command("HASH", "k", "v")
    pipe.execute_command("OK")
    pipe.execute_command("SLEEP", 20)
    pipe.execute_command("ECHO", b"x" * 300000)
    results = pipe.execute(raise_on_error=False)
    assert results[:6] == [b"bin\r\nary\x00", 42, [b"a", 3, b"b", b"two"], [b"k", b"v"], b"OK", b"OK"]
    assert results[6] == b"x" * 300000
    client.close()


def test_many_pipelined_requests_in_one_write(tcp_server):
    sock = tcp_server.raw()
    count = 2000
    reply = exchange(sock, b"ADD 1 2\r\n" * count, expect_len=len(b":3\r\n") * count)
    assert reply == b":3\r\n" * count
    sock.close()


def test_subscribe_publish_and_counts(server):
    subscriber = server.client().pubsub()
    subscriber.subscribe("news", "sports")
    confirmations = [subscriber.get_message(timeout=5) for _ in range(2)]
    assert all(m["type"] == "subscribe" for m in confirmations)
    # Each confirmation counts the connection's channels, as redis-server's do.
    assert sorted((m["channel"], m["data"]) for m in confirmations) == [(b"news", 1), (b"sports", 2)]

    publisher = server.client()
    # The writer takes a message only while it waits; right after the
    # confirmation it is waiting, so the count is 1.
    assert wait_until(lambda: publisher.execute_command("PUBLISH", "news", "hello") == 1, WAIT, "a subscriber")
    message = wait_until(lambda: subscriber.get_message(timeout=1), WAIT, "the message")
    assert (message["type"], message["channel"], message["data"]) == ("message", b"news", b"hello")
    assert publisher.execute_command("PUBLISH", "nobody", "x") == 0
    assert publisher.execute_command("PUBLISH", "news", "") == 0
    assert server.wait_log("publish message to news[2:1]")
    subscriber.close()
    publisher.close()


def test_dropped_subscriber_leaves_the_table(server):
    sock = server.raw()
    exchange(sock, b"SUBSCRIBE gone\r\n", expect_len=len(b"*3\r\n$9\r\nsubscribe\r\n$4\r\ngone\r\n:1\r\n"))
    sock.close()
    publisher = server.client()
    # Its writer notices at its first failed write (a message or a ping) and
    # the connection's end removes it; the publish log then shows no channel.
    def removed():
        publisher.execute_command("PUBLISH", "gone", "x")
        return "publish message to gone[0:0]" in server.log()
    wait_until(removed, PING_WAIT + 5, "the channel to lose its writer")
    assert publisher.execute_command("PUBLISH", "gone", "x") == 0
    publisher.close()


def test_duplicate_channel_is_one_subscription(tcp_server):
    sock = tcp_server.raw()
    # Confirmed twice, as redis-server does, with the same count.
    frame = b"*3\r\n$9\r\nsubscribe\r\n$1\r\nd\r\n:1\r\n"
    assert exchange(sock, b"SUBSCRIBE d d\r\n", expect_len=2 * len(frame)) == 2 * frame
    publisher = tcp_server.client()
    assert wait_until(lambda: publisher.execute_command("PUBLISH", "d", "m") == 1, WAIT, "the writer")
    assert publisher.execute_command("PUBLISH", "d", "n") == 1
    message = b"*3\r\n$7\r\nmessage\r\n$1\r\nd\r\n$1\r\n%s\r\n"
    assert read_exactly(sock, 2 * len(message % b"m")) == message % b"m" + message % b"n"
    sock.close()
    publisher.close()


def test_other_commands_after_subscribe_are_refused(tcp_server):
    sock = tcp_server.raw()
    confirmation = b"*3\r\n$9\r\nsubscribe\r\n$-1\r\n:1\r\n"
    assert exchange(sock, b"*1\r\n$9\r\nSUBSCRIBE\r\n", expect_len=len(confirmation)) == confirmation
    refusal = (b"-ERR Can't execute 'echo': only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET"
               b" are allowed in this context\r\n")
    assert exchange(sock, b"ECHO hi\r\n", expect_len=len(refusal)) == refusal
    # The subscription streams on: the ping of the empty channel name.
    ping = b"*3\r\n$7\r\nmessage\r\n$-1\r\n$4\r\nPING\r\n"
    assert read_exactly(sock, len(ping)) == ping
    sock.close()


def test_ping_frames_every_five_seconds(tcp_server):
    sock = tcp_server.raw()
    exchange(sock, b"SUBSCRIBE *\r\n", expect_len=len(b"*3\r\n$9\r\nsubscribe\r\n$1\r\n*\r\n:1\r\n"))
    ping = b"*3\r\n$7\r\nmessage\r\n$1\r\n*\r\n$4\r\nPING\r\n"
    assert read_exactly(sock, len(ping)) == ping
    tcp_server.wait_log("send ping message to subscribe client 127.0.0.1:")
    sock.close()


# --- malformed input and connection handling ---------------------------------

@pytest.mark.parametrize("request_bytes, reply", [
    (b"*x\r\n", b"-ERROR Mailformed request:'*x   does not match *<numberOfArguments>\\r\\n'\r\n"),
    (b"*2\r\n$3\r\nGET\r\n:1\r\n", b"-ERROR Mailformed request:':1   does not match $<argumentSize>\\r\\n'\r\n"),
    (b"*2\r\n$4\r\nECHO\r\n$3\r\nabcX", b"-ERROR Mailformed request: line should end with \\r\\n\r\n"),
    (b"*2\r\n$4\r\nECHO\r\n$-1\r\n", b"-ERROR Mailformed request: argument length '0 does not match -1\\r\\n'\r\n"),
    (b"*0\r\n", b"-ERROR Mailformed request:'*0   does not match *<numberOfArguments>\\r\\n'\r\n"),
    (b"*2\r\n$4\r\nECHO\r\n$999999999\r\n",
     b"-ERROR Mailformed request: argument length 999999999 exceeds the limit of 536870912\r\n"),
    (b"*9999999\r\n", b"-ERROR Mailformed request: 9999999 arguments exceed the limit of 1048576\r\n"),
    # Exactly the bytes the server reads before it refuses the line: unread
    # bytes at its close would reset the connection before the reply is read.
    (b"A" * 65536, b"-ERROR Mailformed request: line longer than 65536 bytes\r\n"),
], ids=["header", "bulk-line", "missing-crlf", "negative-length", "zero-count", "huge-bulk", "too-many-args",
        "long-line"])
def test_malformed_request_gets_one_error_then_close(server, request_bytes, reply):
    before = len(server.log())
    sock = server.raw()
    assert exchange(sock, request_bytes) == reply
    sock.close()
    wait_until(lambda: "client closed " in server.log()[before:], WAIT, "the client's close")
    assert "failed" not in server.log()


def test_truncated_payload_and_end_of_stream(tcp_server):
    sock = tcp_server.raw()
    sock.sendall(b"ECHO first\r\n*2\r\n$4\r\nECHO\r\n$5\r\nabc")
    sock.shutdown(socket.SHUT_WR)
    assert exchange(sock, b"") == (b"$5\r\nfirst\r\n"
                                   b"-ERROR Mailformed request: argument length '3 does not match 5\\r\\n'\r\n")
    sock.close()
    sock = tcp_server.raw()
    # An end between requests ends the connection without a reply, as
    # redis-server does; an end inside an inline request is an error.
    sock.sendall(b"ECHO last\r\n")
    sock.shutdown(socket.SHUT_WR)
    assert exchange(sock, b"") == b"$4\r\nlast\r\n"
    sock.close()
    sock = tcp_server.raw()
    sock.sendall(b"ECHO last\r\nECHO cut")
    sock.shutdown(socket.SHUT_WR)
    assert exchange(sock, b"") == b"$4\r\nlast\r\n-ERROR EOF\r\n"
    sock.close()


def test_unknown_command_keeps_connection_and_logs(tcp_server):
    sock = tcp_server.raw()
    assert exchange(sock, b"FOO\r\n", expect_len=32) == b"-ERROR Method is not supported\r\n"
    assert exchange(sock, b"ECHO still\r\n", expect_len=11) == b"$5\r\nstill\r\n"
    local_port = sock.getsockname()[1]
    tcp_server.wait_log(f"127.0.0.1:{local_port} command foo args []")
    tcp_server.wait_log(f'127.0.0.1:{local_port} "echo" "still"')
    sock.close()


def test_unencodable_reply_ends_connection_with_log(tcp_server):
    sock = tcp_server.raw()
    assert exchange(sock, b"MIXED\r\n") == b"*2\r\n$1\r\nx\r\n"
    sock.close()
    tcp_server.wait_log("failed Invalid type sent to writeBytes")
    log = tcp_server.log()
    assert log.index("client closed") < log.index("failed Invalid type")


# --- listening and stopping ----------------------------------------------------

def test_stop_ends_idle_clients_at_once_and_busy_ones_after_their_reply(tmp_path):
    server = start_tcp(tmp_path, stop_seconds=10)
    try:
        idle, busy, subscribed = server.raw(), server.raw(), server.raw()
        assert exchange(idle, b"ECHO before\r\n", expect_len=12) == b"$6\r\nbefore\r\n"
        confirmed = b"*3\r\n$9\r\nsubscribe\r\n$4\r\nnews\r\n:1\r\n"
        assert exchange(subscribed, b"SUBSCRIBE news\r\n", expect_len=len(confirmed)) == confirmed
        busy.sendall(b"SLEEP 1500\r\n")
        server.wait_log("command sleep args [1500]")
        server.proc.send_signal(signal.SIGTERM)
        # Closed at once, without a reply (a time-out would raise).
        assert exchange(idle, b"", timeout=1.0) == b""
        assert exchange(subscribed, b"", timeout=1.0) == b""
        assert exchange(busy, b"", timeout=5.0) == b"+OK\r\n"  # the reply, then the end
        server.wait_log("stop result ok")
        for sock in (idle, busy, subscribed):
            sock.close()
    finally:
        server.stop()


def test_stop_times_out_on_a_command_that_outlasts_it(tmp_path):
    server = start_tcp(tmp_path, stop_seconds=1)
    try:
        busy = server.raw()
        busy.sendall(b"SLEEP 3000\r\n")
        server.wait_log("command sleep args [3000]")
        server.proc.send_signal(signal.SIGTERM)
        server.wait_log("stop result stop server wait timeout")
        assert f"redis server stop at {server.address}" in server.log()
        assert exchange(busy, b"", timeout=5.0) == b"+OK\r\n"
        busy.close()
    finally:
        server.stop()


def test_stop_without_connections_returns_at_once(tmp_path):
    server = start_unix(tmp_path)
    try:
        server.proc.send_signal(signal.SIGTERM)
        server.wait_log("stop result ok", timeout=3)
        # Closing the Unix listener removed its socket file.
        wait_until(lambda: not os.path.exists(server.path), 3, "the socket file to go")
    finally:
        server.stop()


def test_listen_failures(tmp_path):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    result = subprocess.run([PROGRAM, f"127.0.0.1:{port}"], capture_output=True, timeout=10)
    assert result.returncode == 1
    assert b"fail to listen tcp: " in result.stdout
    taken.close()

    existing = tmp_path / "existing.sock"
    existing.write_text("")
    result = subprocess.run([PROGRAM, str(existing)], capture_output=True, timeout=10)
    assert result.returncode == 1
    assert b"fail to listen tcp: " in result.stdout
    assert existing.exists()

    # Longer than a Unix socket address holds.
    result = subprocess.run([PROGRAM, str(tmp_path / ("x" * 200))], capture_output=True, timeout=10)
    assert result.returncode == 1
    assert b"fail to listen tcp: File name too long" in result.stdout

    result = subprocess.run([PROGRAM, "no.such.host.invalid:1"], capture_output=True, timeout=30)
    assert result.returncode == 1
    assert b"fail to resolve addr: " in result.stdout


def test_port_only_listens_on_every_interface(tmp_path):
    port = free_port()
    server = ServerProcess(f":{port}", tmp_path / "any.log",
                           connect=lambda: socket.create_connection(("127.0.0.1", port), timeout=15))
    try:
        wait_ready(server)
        sock = server.raw()
        assert exchange(sock, b"ECHO v4\r\n", expect_len=8) == b"$2\r\nv4\r\n"
        sock.close()
        server.wait_log("127.0.0.1:")
        if socket.has_ipv6:
            try:
                six = socket.create_connection(("::1", port), timeout=5)
            except OSError:
                six = None
            if six:
                assert exchange(six, b"ECHO v6\r\n", expect_len=8) == b"$2\r\nv6\r\n"
                six.close()
                server.wait_log("[::1]:")
    finally:
        server.stop()
