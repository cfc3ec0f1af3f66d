"""The commands that Redis client libraries and redis-cli send on their own
(PING, ECHO, CLIENT, SELECT 0, COMMAND, AUTH) and INFO, driven by the real
clients with their default settings: redis-cli one-shot and interactive on
a pseudo-terminal, and the `redis` package, sync and asyncio."""

import asyncio
import fcntl
import json
import os
import pty
import re
import select
import struct
import subprocess
import termios
import time

import pytest
import redis
import redis.asyncio

import fastcgi
from clients import TIMEOUT, Subscriber, event_of, redis_cli
from closing import closing
from service import wait_until

NO_PASSWORD = ("AUTH <password> called without any password configured for the default user. "
               "Are you sure your configuration is correct?")


@pytest.fixture
def gate(start_wsgate):
    return start_wsgate()


def redis_cli_run(port, *args):
    """redis-cli's stdout, whatever its exit status (an error reply is not a failure here)."""
    done = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(port), *args],
                          capture_output=True, timeout=TIMEOUT)
    return done.stdout.decode().rstrip("\n")


def info_fields(text):
    """INFO's text as {section: {field: value}}, read as redis-server's is."""
    sections, current = {}, None
    for line in text.splitlines():
        if line.startswith("# "):
            current = sections.setdefault(line[2:], {})
        elif line:
            field, _, value = line.partition(":")
            current[field] = value
    return sections


@pytest.mark.parametrize("args, expected", [
    (["PING"], "PONG"),
    (["PING", "hello there"], "hello there"),
    (["ECHO", "a b"], "a b"),
    (["-n", "0", "NUMBER"], "0"),  # redis-cli sends SELECT 0 first
    (["SELECT", "0"], "OK"),
    (["SELECT", "3"], "ERR DB index is out of range"),
    (["CLIENT", "SETNAME", "x"], "OK"),
    (["CLIENT", "GETNAME"], ""),
    (["CLIENT", "NOSUCH"], "ERR unknown subcommand 'NOSUCH'. Try CLIENT HELP."),
    (["COMMAND", "DOCS"], ""),
    (["COMMAND", "COUNT"], "0"),
    (["AUTH", "secret"], "ERR " + NO_PASSWORD),
    # The replies of the gateway's own commands are as they were.
    (["VERSION"], "0.0.6"),
    (["NUMBER"], "0"),
    (["DEL", "nobody"], "OK"),
    (["SET", "nobody", "x"], "OK"),
    (["PUBLISH", "nobody", "x"], "0"),
    (["NOSUCH"], "ERROR Method is not supported"),
])
def test_redis_cli_one_shot(gate, args, expected):
    assert redis_cli_run(gate.admin_port, *args).rstrip("\n") == expected


def test_redis_cli_info_sections(gate):
    every = info_fields(redis_cli(gate.admin_port, "INFO"))
    assert list(every) == ["Server", "Clients", "Memory", "Stats"]
    # The same sections and fields (the memory and the totals move between two calls).
    everything = info_fields(redis_cli(gate.admin_port, "INFO", "everything"))
    assert {name: list(fields) for name, fields in every.items()} == \
        {name: list(fields) for name, fields in everything.items()}
    server = info_fields(redis_cli(gate.admin_port, "INFO", "server"))
    assert list(server) == ["Server"]
    fields = server["Server"]
    assert fields["wsgate_version"] == "0.0.6"
    assert fields["process_id"] == str(gate.proc.pid)
    assert fields["tcp_port"] == str(gate.admin_port)
    assert os.path.samefile(fields["executable"], gate.proc.args[0])
    assert fields["config_file"] == os.path.abspath(gate.config_path)
    assert int(fields["uptime_in_seconds"]) >= 0
    assert list(info_fields(redis_cli(gate.admin_port, "INFO", "STATS"))) == ["Stats"]
    assert redis_cli(gate.admin_port, "INFO", "nosuchsection") == ""


class SyncControl:
    """The `redis` package's blocking client."""

    def __init__(self, **options):
        self.client = redis.Redis(**options)

    def __call__(self, method, *args):
        return getattr(self.client, method)(*args)

    def close(self):
        self.client.connection_pool.disconnect()


class AsyncControl:
    """The `redis` package's asyncio client, on a loop of its own; every call is bounded."""

    def __init__(self, **options):
        self.loop = asyncio.new_event_loop()
        self.client = redis.asyncio.Redis(**options)

    def __call__(self, method, *args):
        return self.loop.run_until_complete(asyncio.wait_for(getattr(self.client, method)(*args), TIMEOUT))

    def close(self):
        self.loop.run_until_complete(asyncio.wait_for(self.client.connection_pool.disconnect(), TIMEOUT))
        self.loop.close()


@pytest.fixture(params=[SyncControl, AsyncControl], ids=["sync", "asyncio"])
def control_of(request):
    """control_of(port, **options) -> a `redis` client calling methods by name."""
    def connect(port, **options):
        return request.param(host="127.0.0.1", port=port, socket_timeout=TIMEOUT, **options)

    yield from closing(connect)


def test_redis_package_with_its_connect_options(gate, control_of):
    control = control_of(gate.admin_port, client_name="basics", db=0, health_check_interval=1)
    steps = [
        ("ping", (), True),
        ("echo", ("hello",), b"hello"),
        ("echo", ("",), b""),
        ("client_getname", (), "basics"),
        ("execute_command", ("VERSION",), b"0.0.6"),
        ("execute_command", ("NUMBER",), 0),
        ("client_setname", ("renamed",), True),
        ("client_getname", (), "renamed"),
        ("execute_command", ("SELECT", 0), True),
    ]
    for method, args, expected in steps:
        assert control(method, *args) == expected, (method, args)
    # Idle past the health check interval: the next command is preceded by a PING.
    pings = len([m for m in gate.messages() if re.fullmatch(r"\S+ command ping args \[\]", m)])
    time.sleep(1.5)
    assert control("execute_command", "VERSION") == b"0.0.6"
    gate.wait_log(re.compile(r"\S+ command ping args \[\]"), count=pings + 1)

    connection_id = control("client_id")
    assert isinstance(connection_id, int) and connection_id > 0
    line = control("client_info")
    assert int(line["id"]) == connection_id
    assert line["name"] == "renamed"
    assert line["db"] == 0
    with pytest.raises(redis.ResponseError, match="^DB index is out of range$"):
        control("execute_command", "SELECT", 1)
    with pytest.raises(redis.ResponseError, match="^" + re.escape(NO_PASSWORD) + "$"):
        control("execute_command", "AUTH", "secret")


def test_redis_package_info(gate, control_of, ws_clients):
    ws_clients(gate.ws_url + "?uuid=one")
    control = control_of(gate.admin_port)
    other = control_of(gate.admin_port)
    assert other("ping") is True
    wait_until(lambda: control("info", "clients")["websocket_clients"] == 1, 10, "the WebSocket client to count")
    info = control("info")
    assert info["wsgate_version"] == "0.0.6"
    assert info["process_id"] == gate.proc.pid
    assert info["tcp_port"] == gate.admin_port
    assert info["connected_clients"] == 2
    assert info["pubsub_clients"] == 0
    for field in ("messages_received", "events_published", "pushes", "pushes_failed",
                  "fcgi_requests", "fcgi_failures"):
        assert info[field] == 0, field
    assert set(control("info", "stats")) == {"messages_received", "events_published", "pushes", "pushes_failed",
                                              "pushes_no_client", "rejected_connections", "auth_failures",
                                              "fcgi_requests", "fcgi_failures", "pubsub_channels",
                                              "total_connections_received", "total_commands_processed",
                                              "websocket_connections_accepted", "websocket_refused_origin",
                                              "websocket_refused_handshake", "websocket_refused_max_clients",
                                              "websocket_refused_max_clients_per_ip", "websocket_refused_authorize",
                                              "bytes_received", "bytes_pushed", "slow_client_closes",
                                              "rate_limit_closes", "fcgi_answers", "log_lines_dropped"}
    # The figures redis-cli --stat shows.
    assert info["blocked_clients"] == 0 and info["used_memory"] > 0
    assert info["total_connections_received"] >= 2 and info["total_commands_processed"] >= 2


def test_info_counts_messages_events_pushes_and_fastcgi(start_wsgate, fake_fcgi, ws_clients):
    app = fake_fcgi(lambda request: fastcgi.answer(b"answer"))
    gate = start_wsgate(fcgi_server=app.address, script_filename="/srv/app.php")
    ws = ws_clients(gate.ws_url + "?uuid=counted")
    subscriber = Subscriber(gate.admin_port, "*")
    try:
        event_of(ws, subscriber, "first")
        assert ws.recv() == "answer"
        stats = info_fields(redis_cli(gate.admin_port, "INFO", "stats"))["Stats"]
        sent = int(stats["messages_received"])
        assert sent >= 1
        assert int(stats["fcgi_requests"]) == sent
        assert 1 <= int(stats["events_published"]) <= sent
        clients = info_fields(redis_cli(gate.admin_port, "INFO", "clients"))["Clients"]
        assert clients["pubsub_clients"] == "1"
        assert clients["websocket_clients"] == "1"
    finally:
        subscriber.close()
    # Every answer that reached the client was a push; SET adds one more.
    wait_until(lambda: info_fields(redis_cli(gate.admin_port, "INFO", "stats"))["Stats"]["pushes"] == str(sent),
               10, "the answers to count as pushes")
    assert redis_cli(gate.admin_port, "SET", "counted", "pushed") == "OK"
    assert ws.recv() == "pushed"
    stats = info_fields(redis_cli(gate.admin_port, "INFO", "stats"))["Stats"]
    assert stats["pushes"] == str(sent + 1)
    assert stats["pushes_failed"] == "0"
    assert stats["fcgi_failures"] == "0"
    # The application goes away: the next exchange fails.
    app.close()
    ws.send("unanswered")
    wait_until(lambda: info_fields(redis_cli(gate.admin_port, "INFO", "stats"))["Stats"]["fcgi_failures"] == "1",
               10, "the failed exchange to count")


class Terminal:
    """redis-cli in interactive mode on a pseudo-terminal; every read is bounded."""

    def __init__(self, port):
        self.master, slave = pty.openpty()
        # A terminal of known size: without one linenoise asks the terminal where its cursor is.
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.proc = subprocess.Popen(["redis-cli", "-h", "127.0.0.1", "-p", str(port)],
                                     stdin=slave, stdout=slave, stderr=slave, close_fds=True,
                                     env={**os.environ, "TERM": "xterm"})
        os.close(slave)
        self.screen = b""

    def read_until(self, text, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while text not in self.screen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("redis-cli never showed %r; screen:\n%r" % (text, self.screen))
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    self.screen += os.read(self.master, 4096)
                except OSError:  # the process has gone: no more output
                    raise AssertionError("redis-cli ended before showing %r; screen:\n%r" % (text, self.screen))
        shown, _, self.screen = self.screen.partition(text)
        return shown

    def type(self, line):
        os.write(self.master, line.encode() + b"\r")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=TIMEOUT)
        os.close(self.master)


def test_redis_cli_interactive(gate):
    terminal = Terminal(gate.admin_port)
    try:
        prompt = b"127.0.0.1:%d> " % gate.admin_port
        terminal.read_until(prompt)
        for line, shown in [("NUMBER", b"(integer) 0"), ("PING", b"PONG"), ("VERSION", b'"0.0.6"'),
                            ("CLIENT SETNAME cli", b"OK"), ("CLIENT GETNAME", b'"cli"')]:
            terminal.type(line)
            assert b"error" not in terminal.read_until(shown).lower(), line
            terminal.read_until(prompt)
        # Its start asked for the command docs, which answered without an error.
        gate.wait_log(re.compile(r"\S+ command command args \[(?i:docs)\]"))
    finally:
        terminal.close()


PHPREDIS_CALLS = r"""
$r = new Redis();
$r->connect("127.0.0.1", (int)$argv[1], 5);
echo json_encode([
    "ping" => $r->ping(), "ping_message" => $r->ping("hi"), "echo" => $r->echo("hi"), "select" => $r->select(0),
    "setname" => $r->client("setname", "php"), "getname" => $r->client("getname"),
    "version" => $r->rawCommand("VERSION"), "number" => $r->rawCommand("NUMBER"),
    "set" => $r->rawCommand("SET", "nobody", "x"), "del" => $r->rawCommand("DEL", "nobody"),
]), "\n";
$r->close();
"""


def test_phpredis_calls(gate):
    done = subprocess.run(["php", "-r", PHPREDIS_CALLS, "--", str(gate.admin_port)], capture_output=True,
                          timeout=TIMEOUT, check=True)
    assert json.loads(done.stdout) == {"ping": True, "ping_message": "hi", "echo": "hi", "select": True,
                                       "setname": True, "getname": "php", "version": "0.0.6", "number": 0,
                                       "set": True, "del": True}


def test_redis_cli_stat_shows_figures(gate):
    """redis-cli --stat reads used_memory, blocked_clients and the totals from INFO each interval."""
    proc = subprocess.Popen(["script", "-qc", "redis-cli -p %d --stat -i 0.2" % gate.admin_port, "/dev/null"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=2)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        out, _ = proc.communicate(timeout=TIMEOUT)
    text = out.decode(errors="replace")
    rows = [line for line in text.splitlines() if re.match(r"^\d+\s+\d", line)]
    assert rows, text
    assert "-9223372036854775808" not in text
