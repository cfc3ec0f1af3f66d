"""The control port's password (admin_password): the client libraries that
give it (redis-cli -a, redis-py password=, phpredis auth(), HELLO's AUTH
option), redis-server's refusals before it and for a wrong one, commands
refused before it leaving no trace, and the password kept out of the log."""

import re
import subprocess

import pytest
import redis

from clients import push_until_received
from service import wait_until
from test_clients_resp3 import RawConnection

PASSWORD = "pw-7f3c9e1a-secret"
NOAUTH = b"-NOAUTH Authentication required.\r\n"
WRONGPASS = b"-WRONGPASS invalid username-password pair or user is disabled.\r\n"
HELLO_NOAUTH = (b"-NOAUTH HELLO must be called with the client already authenticated, otherwise the "
                b"HELLO <proto> AUTH <user> <pass> option can be used to authenticate the client and "
                b"select the RESP protocol version at the same time\r\n")
TIMEOUT = 10
# How long a refused push is given to show up at the browser, were it made.
QUIET = 1.0


@pytest.fixture
def gate(start_wsgate):
    return start_wsgate(settings={"admin_password": PASSWORD})


def cli(port, *args):
    done = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(port), *args],
                          capture_output=True, timeout=TIMEOUT)
    return done.stdout.decode().strip()


def php(port, code):
    """Runs `code` with $r, a phpredis client connected to the control port."""
    script = "$r = new Redis(); $r->connect('127.0.0.1', %d, 5); %s" % (port, code)
    done = subprocess.run(["php", "-r", script], capture_output=True, timeout=TIMEOUT, check=True)
    return done.stdout.decode()


def raw_reply(conn, command):
    conn.send(command)
    return conn.take_line()


class Authenticated:
    """redis-py with the password, closed at the end."""

    def __init__(self, port, **options):
        self.client = redis.Redis(host="127.0.0.1", port=port, password=PASSWORD, socket_timeout=TIMEOUT,
                                  **options)

    def __enter__(self):
        return self.client

    def __exit__(self, *exc):
        self.client.connection_pool.disconnect()


@pytest.mark.parametrize("argv, expected", [
    (["--no-auth-warning", "-a", PASSWORD, "NUMBER"], "0"),
    (["--no-auth-warning", "--user", "default", "--pass", PASSWORD, "NUMBER"], "0"),
    # AUTH first, then HELLO 3 on the authenticated connection.
    (["--no-auth-warning", "-3", "-a", PASSWORD, "NUMBER"], "0"),
    (["--no-auth-warning", "-a", "wrong", "NUMBER"], "NOAUTH Authentication required."),
    (["NUMBER"], "NOAUTH Authentication required."),
])
def test_redis_cli(gate, argv, expected):
    assert cli(gate.admin_port, *argv).splitlines()[-1] == expected


@pytest.mark.parametrize("options", [{}, {"username": "default"}])
def test_redis_py_password(gate, options):
    with Authenticated(gate.admin_port, **options) as client:
        assert client.execute_command("NUMBER") == 0
        assert client.publish("*", "x") == 0


def test_redis_py_resp3(gate):
    major = int(redis.__version__.split(".")[0])
    if major < 5:
        pytest.skip("redis-py %s has no protocol=3 (since 5.0)" % redis.__version__)
    with Authenticated(gate.admin_port, protocol=3) as client:
        assert client.execute_command("NUMBER") == 0


def test_phpredis_auth(gate):
    # phpredis throws on a WRONGPASS, as it does against redis-server.
    assert php(gate.admin_port, "try { $r->auth('wrong'); } catch (RedisException $e) { echo $e->getMessage(); }") \
        == WRONGPASS[1:-2].decode()
    assert php(gate.admin_port, "var_dump($r->auth('%s')); echo $r->rawCommand('NUMBER');" % PASSWORD) \
        == "bool(true)\n0"
    assert php(gate.admin_port, "var_dump($r->auth(['default', '%s']));" % PASSWORD) == "bool(true)\n"


def test_hello_auth_authenticates_and_switches_protocol(gate):
    conn = RawConnection(gate.admin_port)
    try:
        assert raw_reply(conn, b"HELLO 3") == HELLO_NOAUTH
        assert raw_reply(conn, b"HELLO 3 AUTH default wrong") == WRONGPASS
        assert raw_reply(conn, b"NUMBER") == NOAUTH
        conn.hello_id(b"HELLO 3 AUTH default " + PASSWORD.encode())
        assert raw_reply(conn, b"NUMBER") == b":0\r\n"
    finally:
        conn.close()


@pytest.mark.parametrize("command", [
    b"SET * pushed", b"PUBLISH * x", b"SUBSCRIBE refused", b"NUMBER", b"DEL *", b"VERSION", b"INFO",
    b"PING", b"ECHO x", b"CLIENT ID", b"CLIENT SETNAME n", b"SELECT 0", b"COMMAND", b"UNSUBSCRIBE",
    b"NOSUCHCOMMAND",
])
def test_commands_before_auth_are_refused_and_do_nothing(gate, ws_clients, command):
    browser = ws_clients(gate.ws_url)
    with Authenticated(gate.admin_port) as control:
        wait_until(lambda: control.execute_command("NUMBER") == 1, TIMEOUT, "the browser to register")
        conn = RawConnection(gate.admin_port)
        try:
            assert raw_reply(conn, command) == NOAUTH
            # Refused again after a wrong password.
            assert raw_reply(conn, b"AUTH wrong") == WRONGPASS
            assert raw_reply(conn, command) == NOAUTH
        finally:
            conn.close()
        assert browser.try_recv(QUIET) is None
        assert control.execute_command("NUMBER") == 1
        assert control.publish("refused", "x") == 0
        push_until_received(lambda: control.execute_command("SET", "*", "after"), browser, "after")


def test_auth_then_commands_run(gate):
    conn = RawConnection(gate.admin_port)
    try:
        assert raw_reply(conn, b"AUTH " + PASSWORD.encode()) == b"+OK\r\n"
        assert raw_reply(conn, b"NUMBER") == b":0\r\n"
        # A later wrong password leaves the connection authenticated, as redis-server does.
        assert raw_reply(conn, b"AUTH wrong") == WRONGPASS
        assert raw_reply(conn, b"PING") == b"+PONG\r\n"
        assert raw_reply(conn, b"QUIT") == b"+OK\r\n"
    finally:
        conn.close()


def test_quit_before_auth(gate):
    conn = RawConnection(gate.admin_port)
    try:
        assert raw_reply(conn, b"QUIT") == b"+OK\r\n"
    finally:
        conn.close()


def test_password_never_logged(gate, ws_clients):
    conn = RawConnection(gate.admin_port)
    try:
        raw_reply(conn, b"AUTH wrong-" + PASSWORD.encode())
        raw_reply(conn, b"HELLO 3 AUTH default wrong-" + PASSWORD.encode())
        raw_reply(conn, b"AUTH default " + PASSWORD.encode())
        conn.hello_id(b"HELLO 3 AUTH default " + PASSWORD.encode())
    finally:
        conn.close()
    assert cli(gate.admin_port, "--no-auth-warning", "-a", PASSWORD, "NUMBER") == "0"
    with Authenticated(gate.admin_port) as control:
        assert control.execute_command("NUMBER") == 0
    assert php(gate.admin_port, "var_dump($r->auth('%s'));" % PASSWORD) == "bool(true)\n"
    gate.wait_log(re.compile(r"127\.0\.0\.1:\d+ command auth args \[\*\*\*\]"))
    gate.wait_log(re.compile(r"127\.0\.0\.1:\d+ command hello args \[3 AUTH \*\*\* \*\*\*\]"))
    messages = gate.messages()
    assert any(m.startswith("read settings ") and "AdminPassword:***" in m for m in messages)
    gate.stop()
    with open(gate.err_path, "rb") as err:
        written = gate.log().encode() + err.read()
    assert PASSWORD.encode() not in written


def test_without_a_password_nothing_changes(start_wsgate):
    gate = start_wsgate()
    conn = RawConnection(gate.admin_port)
    try:
        assert raw_reply(conn, b"NUMBER") == b":0\r\n"
        assert raw_reply(conn, b"AUTH x") == (
            b"-ERR AUTH <password> called without any password configured for the default user. "
            b"Are you sure your configuration is correct?\r\n")
    finally:
        conn.close()
    assert not any("AdminPassword" in m for m in gate.messages())
