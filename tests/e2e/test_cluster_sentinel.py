"""wsgate nodes that find their Redis through Redis Sentinel: one master,
one replica and three sentinels, all real; two nodes joined through the
sentinels; after SENTINEL FAILOVER a cross-node SET works again within a few
seconds and /healthz says "ok" again. A sentinel that answers garbage is
passed over and counted; the sentinel settings' errors stop the start."""

import re
import socket
import threading
import urllib.error
import urllib.request

import pytest
import redis

from redis_sentinel import MASTER_NAME, SENTINEL_PASSWORD, SentinelSet
from service import Wsgate, free_port, wait_until
from test_cluster import (CROSS_NODE_WAIT, NAME, PASSWORD, Nodes, connect, control, number_is, opened,  # noqa: F401
                          push_across)

# A failover is seconds of the sentinels' own work; the nodes follow within a few more.
SWITCH_WAIT = 20.0
WAIT = 10.0


@pytest.fixture
def sentinels(tmp_path):
    workdir = tmp_path / "redis"
    workdir.mkdir()
    started = SentinelSet(workdir, PASSWORD)
    yield started
    started.kill()


@pytest.fixture
def sentinel_nodes(wsgate_binary, tmp_path):
    """Nodes that ask the sentinels of the test, each started by `start_node`."""
    started = Nodes(wsgate_binary, tmp_path, None, settings={
        "cluster_master_name": MASTER_NAME, "cluster_sentinel_password": SENTINEL_PASSWORD,
        "cluster_name": NAME, "cluster_password": PASSWORD})
    yield started
    failures = started.stop_all()
    if failures:
        pytest.fail("\n".join(failures))


def start_node(nodes, sentinel_list):
    """One node asking `sentinel_list`, joined, with a metrics listener."""
    metrics_port = free_port()
    gate = nodes.start(1, settings={"cluster_sentinels": sentinel_list,
                                    "metrics_server": "127.0.0.1:%d" % metrics_port})[0]
    gate.metrics_port = metrics_port
    return gate


def healthz(gate):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % gate.metrics_port, timeout=WAIT) as answer:
            return answer.read().decode()
    except urllib.error.URLError as error:
        return str(error)


def test_nodes_follow_the_master_across_a_failover(sentinels, sentinel_nodes, opened):
    gates = [start_node(sentinel_nodes, sentinels.addresses) for _ in range(2)]
    gates[0].wait_log("cluster %s: sentinel 127.0.0.1:%d gives master %s at 127.0.0.1:%d"
                      % (NAME, sentinels.sentinels[0].port, MASTER_NAME, sentinels.master.port))
    client = connect(gates[1], opened, "u-failover")
    number_is(gates[0], opened, 1)
    ctl = control(gates[0], opened)
    push_across(lambda: ctl.execute_command("SET", "u-failover", "before"), client, "before")

    sentinels.fail_over()
    for gate in gates:
        gate.wait_log("cluster %s: sentinel 127.0.0.1:%d reports master %s switched to 127.0.0.1:%d"
                      % (NAME, sentinels.sentinels[0].port, MASTER_NAME, sentinels.replica.port), SWITCH_WAIT)
    push_across(lambda: ctl.execute_command("SET", "u-failover", "after"), client, "after",
                attempts=int(SWITCH_WAIT / CROSS_NODE_WAIT))
    for gate in gates:
        wait_until(lambda: healthz(gate) == "ok\n", SWITCH_WAIT, "/healthz ok on %d" % gate.admin_port)
    # Both nodes write to the new master now.
    new_master = redis.Redis(host="127.0.0.1", port=sentinels.replica.port, password=PASSWORD)
    wait_until(lambda: len(new_master.keys(NAME + ":node:*")) == 2, WAIT, "both nodes' counts on the new master")


def test_nodes_follow_the_sentinels_when_the_master_dies(sentinels, sentinel_nodes, opened):
    gates = [start_node(sentinel_nodes, sentinels.addresses) for _ in range(2)]
    client = connect(gates[1], opened, "u-orphan")
    number_is(gates[0], opened, 1)
    sentinels.master.kill()
    # The links fail at once; the nodes keep asking the sentinels until they name the replica.
    wait_until(lambda: all(s.master_port() == sentinels.replica.port for s in sentinels.sentinels),
               SWITCH_WAIT, "the sentinels to promote the replica")
    # Whichever comes first: the answer to a node's next question, or the switch the sentinel announces.
    new_master = re.compile(r"cluster %s: sentinel \S+ (gives master %s at|reports master %s switched to) "
                            r"127\.0\.0\.1:%d" % (NAME, MASTER_NAME, MASTER_NAME, sentinels.replica.port))
    for gate in gates:
        gate.wait_log(new_master, SWITCH_WAIT)
        wait_until(lambda: healthz(gate) == "ok\n", SWITCH_WAIT, "/healthz ok on %d" % gate.admin_port)
    ctl = control(gates[0], opened)
    push_across(lambda: ctl.execute_command("SET", "u-orphan", "after"), client, "after",
                attempts=int(SWITCH_WAIT / CROSS_NODE_WAIT))


class GarbageSentinel:
    """A TCP peer that answers every command with one of a few replies that
    no sentinel gives, each connection the next of them; or, `silent`, reads
    and never answers."""

    ANSWERS = [
        b"*2\r\n$14\r\n/tmp/evil.sock\r\n$4\r\n6379\r\n",  # a Unix socket of its choosing
        b"*2\r\n$9\r\n127.0.0.1\r\n$5\r\n99999\r\n",
        b"*2\r\n:1\r\n:2\r\n",
        b"$5\r\nhello\r\n",
        b":42\r\n",
        b"*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n",
    ]

    def __init__(self, silent=False):
        self.silent = silent
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            answer = b"" if self.silent else self.ANSWERS[self.connections % len(self.ANSWERS)]
            self.connections += 1
            threading.Thread(target=self._answer, args=(conn, answer), daemon=True).start()

    @staticmethod
    def _answer(conn, answer):
        with conn:
            while True:
                try:
                    if not conn.recv(65536):
                        return
                    if answer:
                        conn.sendall(answer)
                except OSError:
                    return

    def close(self):
        self.listener.close()


def test_a_sentinel_answering_garbage_is_passed_over_and_counted(sentinels, sentinel_nodes, opened):
    garbage = GarbageSentinel()
    try:
        gate = start_node(sentinel_nodes, "127.0.0.1:%d,%s" % (garbage.port, sentinels.addresses))
        gate.wait_log(re.compile(r"cluster %s: refused: sentinel 127\.0\.0\.1:%d answered what is not a master "
                                 r"address \(1 refused so far\)" % (NAME, garbage.port)))
        wait_until(lambda: control(gate, opened).info("cluster")["cluster_sentinel_answers_refused"] >= 1, WAIT,
                   "the refused answer counted")
        assert control(gate, opened).info("cluster")["cluster_link"] == "up"
        assert "/tmp/evil.sock" not in gate.log()
        assert healthz(gate) == "ok\n"
    finally:
        garbage.close()


def test_a_silent_sentinel_is_passed_over(sentinels, sentinel_nodes, opened):
    silent = GarbageSentinel(silent=True)
    try:
        gate = start_node(sentinel_nodes, "127.0.0.1:%d,%s" % (silent.port, sentinels.addresses))
        # Silent at AUTH, the connect times out; silent at the question, the answer does.
        gate.wait_log(re.compile(r"cluster %s: sentinel 127\.0\.0\.1:%d lost \((connect timed out|no answer in "
                                 r"time)\); asking the next" % (NAME, silent.port)))
        # The next of the list answers: none is passed over for nothing.
        gate.wait_log("cluster %s: sentinel 127.0.0.1:%d gives master %s at 127.0.0.1:%d"
                      % (NAME, sentinels.sentinels[0].port, MASTER_NAME, sentinels.master.port))
        assert healthz(gate) == "ok\n"
        assert control(gate, opened).info("cluster")["cluster_sentinel_answers_refused"] == 0
    finally:
        silent.close()


def run_to_exit(binary, workdir, settings):
    gate = Wsgate(binary, str(workdir), settings=settings)
    try:
        return gate.wait_exit(WAIT), gate.messages()
    finally:
        gate.kill()


@pytest.mark.parametrize("settings, error", [
    ({"cluster_redis": "127.0.0.1:6379", "cluster_sentinels": "127.0.0.1:26379", "cluster_master_name": "m"},
     "cluster_sentinels is set with cluster_redis: the master is named or asked of the sentinels, not both"),
    ({"cluster_sentinels": "127.0.0.1:26379"},
     "cluster_sentinels is set without cluster_master_name: the sentinels are asked for the master by its name"),
    ({"cluster_master_name": "m", "cluster_redis": "127.0.0.1:6379"},
     "cluster_master_name is set without cluster_sentinels: it is the name the sentinels are asked for"),
    ({"cluster_sentinels": "127.0.0.1:26379,sentinel-two", "cluster_master_name": "m"},
     'cluster_sentinels: "sentinel-two" is not host:port'),
    ({"cluster_sentinels": "127.0.0.1:0", "cluster_master_name": "m"},
     'cluster_sentinels: "127.0.0.1:0" is not host:port'),
    ({"cluster_sentinels": "127.0.0.1:26379", "cluster_master_name": "two words"},
     'cluster_master_name: invalid value "two words"; expected a master\'s name as the sentinels know it, '
     'without blanks'),
    ({"cluster_redis": "127.0.0.1:6379", "cluster_secret": "too short"},
     "cluster_secret: the secret is shorter than 32 bytes"),
], ids=["redis and sentinels", "no master name", "no sentinels", "no port", "port 0", "blank in the name",
        "short secret"])
def test_cluster_setting_errors_stop_the_start(wsgate_binary, tmp_path, settings, error):
    status, messages = run_to_exit(wsgate_binary, tmp_path, settings)
    assert status == 1
    assert messages[-1] == error, messages
    assert "too short" not in "\n".join(messages)
