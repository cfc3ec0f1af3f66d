"""Three wsgate nodes sharing one real redis-server as one service: the
control commands of any node act on the clients and subscribers of every
node, a UUID is unique across the nodes, and a node keeps serving its own
clients while Redis is gone, then rejoins."""

import re
import signal
import threading
import time
import urllib.error
import urllib.request

import pytest
import redis

from clients import Subscriber, WsClient, event_of, push_until_received
from redis_server import RedisServer
from service import Wsgate, free_port, wait_until

PASSWORD = "cluster-secret-7f3a"
NAME = "testcluster"
JOINED = re.compile(r"cluster %s: node [0-9a-f]{32} joined through redis .*" % NAME)
UNREACHABLE = re.compile(r"cluster %s: redis \S+ unreachable \(.*\); serving local clients only" % NAME)
LOST = re.compile(r"cluster %s: redis \S+ lost \(.*\); serving local clients only" % NAME)
# A node's count lives 3 s without a refresh and is read every second.
COUNT_WAIT = 10.0
WAIT = 10.0

# A node that has not yet heard where a client is holds a SET for it up to a
# second before it counts it undeliverable: a push across nodes is sent again
# only after that, so that a late first copy is not taken for an extra.
CROSS_NODE_WAIT = 2.0


def push_across(push, ws, expected, attempts=20):
    push_until_received(push, ws, expected, attempts=attempts, wait=CROSS_NODE_WAIT)


@pytest.fixture(params=[False])
def broker(request, tmp_path):
    """The Redis server of the test; `unix_socket` as the test's parameter."""
    workdir = tmp_path / "redis"
    workdir.mkdir()
    server = RedisServer(str(workdir), unix_socket=request.param, password=PASSWORD)
    yield server
    server.kill()


class Nodes:
    """The wsgate nodes of one test; each must exit with status 0 at the
    end, but for those the test killed."""

    def __init__(self, binary, tmp_path, broker, settings=None):
        """`settings` are the cluster's: by default `broker`'s address, NAME and PASSWORD."""
        self.binary = binary
        self.tmp_path = tmp_path
        self.broker = broker
        self.settings = settings or {"cluster_redis": broker.address, "cluster_name": NAME,
                                     "cluster_password": PASSWORD}
        self.gates = []
        self.killed = set()

    def start(self, count, joined=True, settings=None, **config):
        """`settings` adds to the cluster's, metrics_server given as True
        for a free port, kept as the node's `ops_port`; `config` goes to Wsgate."""
        started = []
        for _ in range(count):
            workdir = self.tmp_path / ("node%d" % len(self.gates))
            workdir.mkdir()
            node_settings = {**self.settings, **(settings or {})}
            ops_port = None
            if node_settings.get("metrics_server") is True:
                ops_port = free_port()
                node_settings["metrics_server"] = "127.0.0.1:%d" % ops_port
            gate = Wsgate(self.binary, str(workdir), settings=node_settings, **config)
            gate.ops_port = ops_port
            self.gates.append(gate)
            started.append(gate)
        for gate in started:
            gate.wait_ready()
            if joined:
                gate.wait_log(JOINED)
        return started

    def kill(self, gate):
        self.killed.add(id(gate))
        gate.kill()

    def stop_all(self):
        failures = []
        for gate in self.gates:
            try:
                if id(gate) not in self.killed and gate.stop() != 0:
                    failures.append("wsgate exited with %s; log:\n%s" % (gate.returncode, gate.log()))
            except AssertionError as err:
                failures.append(str(err))
            finally:
                gate.kill()
        return failures


@pytest.fixture
def nodes(wsgate_binary, tmp_path, broker):
    started = Nodes(wsgate_binary, tmp_path, broker)
    yield started
    failures = started.stop_all()
    if failures:
        pytest.fail("\n".join(failures))


@pytest.fixture
def opened():
    """Everything a test opens, closed at its end."""
    things = []
    yield things
    for thing in things:
        thing.close()


def control(gate, opened):
    client = redis.Redis(host="127.0.0.1", port=gate.admin_port, socket_timeout=WAIT)
    client.set_response_callback("DEL", lambda reply, **options: reply)
    opened.append(client)
    return client


def connect(gate, opened, uuid):
    client = WsClient(gate.ws_url + "?uuid=" + uuid)
    opened.append(client)
    return client


def subscribe(gate, opened, channel):
    sub = Subscriber(gate.admin_port, channel)
    opened.append(sub)
    return sub


def number_is(gate, opened, expected):
    ctl = control(gate, opened)
    wait_until(lambda: ctl.execute_command("NUMBER") == expected, COUNT_WAIT,
               "NUMBER on %d to be %d" % (gate.admin_port, expected))


# Each case issues its command on node 0 and watches nodes 1 and 2.

def set_uuid(gates, opened):
    client = connect(gates[1], opened, "u-set")
    number_is(gates[0], opened, 1)
    # Any bytes, even what looks like the nodes' own framing.
    data = "bin\x00\r\nwsg1 set n 3\n"
    ctl = control(gates[0], opened)
    push_across(lambda: ctl.execute_command("SET", "u-set", data), client, data)


def set_all(gates, opened):
    clients = [connect(gate, opened, "u-all-%d" % i) for i, gate in enumerate(gates)]
    number_is(gates[0], opened, 3)
    ctl = control(gates[0], opened)
    for client in clients:
        push_across(lambda: ctl.execute_command("SET", "*", "to all"), client, "to all")


def del_uuid(gates, opened):
    client = connect(gates[2], opened, "u-del")
    other = connect(gates[1], opened, "u-stays")
    number_is(gates[0], opened, 2)
    assert control(gates[0], opened).execute_command("DEL", "u-del") == b"OK"
    assert client.closed_by_peer(WAIT)
    number_is(gates[0], opened, 1)
    assert other.try_recv(0.5) is None  # still open


def del_all(gates, opened):
    clients = [connect(gates[1], opened, "u-d1"), connect(gates[2], opened, "u-d2")]
    number_is(gates[0], opened, 2)
    assert control(gates[0], opened).execute_command("DEL", "*") == b"OK"
    for client in clients:
        assert client.closed_by_peer(WAIT)
    for gate in gates:
        number_is(gate, opened, 0)


def number(gates, opened):
    connect(gates[0], opened, "u-n0")
    connect(gates[1], opened, "u-n1")
    connect(gates[1], opened, "u-n2")
    for gate in gates:
        number_is(gate, opened, 3)


def publish(gates, opened):
    remote = [subscribe(gates[1], opened, "news"), subscribe(gates[2], opened, "news")]
    local = subscribe(gates[0], opened, "news")
    ctl = control(gates[0], opened)
    # The reply counts the subscribers of the node that took the command.
    assert ctl.publish("news", "first") == 1
    assert local.next_message() == b"first"
    for sub in remote:
        assert sub.next_message(WAIT) == b"first"


def star_events(gates, opened):
    events = subscribe(gates[2], opened, "*")
    client = connect(gates[1], opened, "u-talks")
    raw = event_of(client, events, "said on node 1")
    assert b'"uuid":"u-talks"' in raw


@pytest.mark.concurrency
@pytest.mark.parametrize("case", [set_uuid, set_all, del_uuid, del_all, number, publish, star_events],
                         ids=lambda case: case.__name__)
def test_command_on_one_node_acts_on_all(nodes, opened, case):
    gates = nodes.start(3)
    case(gates, opened)


def test_settings_line_hides_the_password(nodes):
    gate = nodes.start(1)[0]
    gate.wait_log("read settings &{ClusterRedis:%s ClusterName:%s ClusterPassword:***}"
                  % (nodes.broker.address, NAME))
    assert PASSWORD not in gate.log()
    info = redis.Redis(host="127.0.0.1", port=gate.admin_port, socket_timeout=WAIT).info("cluster")
    assert info["cluster_name"] == NAME
    assert info["cluster_link"] == "up"
    assert info["cluster_nodes"] == 1
    assert re.fullmatch(r"[0-9a-f]{32}", str(info["cluster_node"]))


@pytest.mark.parametrize("broker", [True], indirect=True, ids=["unix_socket"])
def test_nodes_on_a_unix_socket(nodes, opened):
    gates = nodes.start(2)
    client = connect(gates[1], opened, "u-unix")
    number_is(gates[0], opened, 1)
    ctl = control(gates[0], opened)
    push_across(lambda: ctl.execute_command("SET", "u-unix", "over the socket"), client,
                "over the socket")


@pytest.mark.concurrency
def test_same_uuid_on_another_node_replaces_the_first(nodes, opened):
    gates = nodes.start(3)
    first = connect(gates[0], opened, "same")
    number_is(gates[2], opened, 1)
    second = connect(gates[1], opened, "same")
    assert first.closed_by_peer(WAIT)
    gates[0].wait_log(re.compile(r"cluster %s: client same registered on node [0-9a-f]{32}, closing it here"
                                 % NAME))
    number_is(gates[2], opened, 1)
    ctl = control(gates[2], opened)
    push_across(lambda: ctl.execute_command("SET", "same", "to the second"), second, "to the second")


class LocalTraffic:
    """Pushes to a client of the node it was connected to, over and over,
    and counts what arrives, until stopped."""

    def __init__(self, gate, client):
        self.ctl = redis.Redis(host="127.0.0.1", port=gate.admin_port, socket_timeout=WAIT)
        self.client = client
        self.received = 0
        self.errors = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.ctl.execute_command("SET", "local", "tick")
                if self.client.try_recv(0.2) == "tick":
                    self.received += 1
            except Exception as err:  # any failure is the test's failure
                self.errors.append(err)
                return

    def arrivals_within(self, seconds):
        before = self.received
        time.sleep(seconds)
        return self.received - before

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=WAIT)
        self.ctl.connection_pool.disconnect()


@pytest.mark.concurrency
def test_redis_restart_under_traffic(nodes, opened):
    gates = nodes.start(3)
    local = connect(gates[0], opened, "local")
    remote = connect(gates[1], opened, "remote")
    number_is(gates[2], opened, 2)
    traffic = LocalTraffic(gates[0], local)
    try:
        assert traffic.arrivals_within(1.0) > 0

        nodes.broker.kill()
        for gate in gates:
            gate.wait_log(LOST)
        # Alone, each node still serves its own clients and control port.
        number_is(gates[0], opened, 1)
        number_is(gates[1], opened, 1)
        assert control(gates[2], opened).info("cluster")["cluster_link"] == "down"
        assert traffic.arrivals_within(2.0) > 0  # over several reconnect attempts

        nodes.broker.start()
        for gate in gates:
            gate.wait_log(JOINED, count=2, timeout=WAIT)
        number_is(gates[2], opened, 2)
        assert traffic.arrivals_within(1.0) > 0
        ctl = control(gates[2], opened)
        push_across(lambda: ctl.execute_command("SET", "remote", "after the restart"), remote,
                    "after the restart")
    finally:
        traffic.stop()
    assert traffic.errors == []
    for gate in gates:
        # The loss is logged once, however many reconnects failed.
        assert len([m for m in gate.messages() if LOST.fullmatch(m)]) == 1, gate.log()


def test_killed_node_drops_out_of_number(nodes, opened):
    gates = nodes.start(3)
    connect(gates[0], opened, "k0")
    doomed = [connect(gates[2], opened, "k%d" % i) for i in (1, 2)]
    number_is(gates[1], opened, 3)
    nodes.kill(gates[2])
    for client in doomed:
        assert client.closed_by_peer(WAIT)
    number_is(gates[1], opened, 1)
    number_is(gates[0], opened, 1)
    assert control(gates[0], opened).info("cluster")["cluster_nodes"] == 2


def test_node_started_before_redis_joins_later(nodes, opened):
    nodes.broker.kill()
    gate = nodes.start(1, joined=False)[0]
    gate.wait_log(UNREACHABLE)
    connect(gate, opened, "early")
    number_is(gate, opened, 1)
    nodes.broker.start()
    gate.wait_log(JOINED)
    other = nodes.start(1)[0]
    number_is(other, opened, 1)
    assert len([m for m in gate.messages() if UNREACHABLE.fullmatch(m)]) == 1, gate.log()


@pytest.mark.concurrency
def test_stalled_redis_is_noticed_and_costs_no_message_uncounted(nodes, opened):
    timeout_s = 1.0
    gates = nodes.start(2, settings={"cluster_timeout": "1s", "metrics_server": True})
    local = connect(gates[0], opened, "local")
    remote = connect(gates[1], opened, "remote")
    number_is(gates[0], opened, 2)
    ctl = control(gates[0], opened)
    push_across(lambda: ctl.execute_command("SET", "remote", "before"), remote, "before")
    nodes.broker.proc.send_signal(signal.SIGSTOP)
    try:
        stopped = time.monotonic()
        sent = ["stalled-%d" % i for i in range(3000)]
        pipe = ctl.pipeline(transaction=False)
        for text in sent:
            pipe.execute_command("SET", "remote", text)
        # SET answers at once, whatever state Redis is in.
        assert all(reply in (True, b"OK") for reply in pipe.execute())
        wait_until(lambda: http_get(gates[0].ops_port, "/healthz") == (200, "degraded: cluster link down\n"),
                   timeout_s + 1.0 - (time.monotonic() - stopped) + 0.5, "/healthz to say degraded")
        assert time.monotonic() - stopped <= timeout_s + 1.5
        gates[0].wait_log(re.compile(r"cluster %s: redis \S+ lost \(no reply within 1000 ms\); "
                                     r"serving local clients only" % NAME))
        # The node's own clients and control port are served meanwhile.
        push_across(lambda: ctl.execute_command("SET", "local", "still here"), local, "still here")
        assert ctl.execute_command("NUMBER") >= 1
        time.sleep(timeout_s)
    finally:
        nodes.broker.proc.send_signal(signal.SIGCONT)
    for gate in gates:
        gate.wait_log(JOINED, count=2, timeout=WAIT)
    dropped = int(ctl.info("cluster")["cluster_messages_dropped"])
    arrived = set()
    while True:
        text = remote.try_recv(2.0)
        if text is None:
            break
        arrived.add(text)
    assert len(set(sent) - arrived) <= dropped, "%d of %d arrived, %d counted as dropped" % (
        len(arrived & set(sent)), len(sent), dropped)
    assert wait_until(lambda: http_get(gates[0].ops_port, "/healthz") == (200, "ok\n"), WAIT, "/healthz ok")
    for gate in gates:
        assert len([m for m in gate.messages() if LOST.fullmatch(m)]) == 1, gate.log()


def http_get(port, path):
    """(status, body text) of one GET to a node's operators' listener."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=WAIT) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()
