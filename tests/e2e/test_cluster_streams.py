"""What crosses Redis between wsgate nodes, through a real redis-server:
a message for one client goes to the node holding it and nowhere else,
every message arrives in order per sending node at full speed, a node
whose Redis connections are killed catches up, and the entries the streams'
bound trimmed before a stopped node read them are counted, once."""

import re
import signal
import socket
import struct
import threading
import time

import pytest
import redis

from clients import RawWebSocket
from service import wait_until
from test_cluster import NAME, PASSWORD, WAIT, broker, connect, control, nodes, number_is, opened, push_across  # noqa: F401

MISSED = re.compile(r"cluster %s: (\d+) messages in %s:stream:([0-9a-f]{32}) were trimmed before this node read them"
                    % (NAME, NAME))
JOINED = re.compile(r"cluster %s: node [0-9a-f]{32} joined through redis .*" % NAME)
# How long a node's count (and with it its place in the directory) outlives it, plus a refresh.
NODE_EXPIRY = 5.0
# What `ready` sends until one arrives; a collector keeps it apart from the messages under test.
READY = "ready"
# The receiving clients' queue bound: a collector thread starved by a loaded
# machine must not get its client closed as slow, which is not under test.
ROOMY_QUEUE = {"client_queue_bytes": "256m"}


def broker_client(broker):
    return redis.Redis(host="127.0.0.1", port=broker.port, password=PASSWORD, socket_timeout=WAIT)


def node_id(gate, opened):
    return str(control(gate, opened).info("cluster")["cluster_node"])


def cluster_figure(gate, opened, name):
    return int(control(gate, opened).info("cluster")[name])


class Collector:
    """A client on a plain socket whose text messages a thread reads as
    fast as they come, until the connection ends or `finish`. The READY
    texts are counted in `readies`, the others kept in `texts`: however
    late a READY comes, it is never taken for a message under test."""

    def __init__(self, gate, uuid):
        self.raw = RawWebSocket(gate.http_port, uuid)
        self.raw.sock.settimeout(0.5)
        self.texts = []
        self.readies = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        data = bytearray(self.raw.buffer)
        at = 0
        while not self._stop.is_set():
            try:
                chunk = self.raw.sock.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            data += chunk
            # The service's frames are unmasked; messages here are short.
            while len(data) - at >= 2:
                opcode, length = data[at] & 0x0F, data[at + 1] & 0x7F
                head = 2
                if length == 126:
                    if len(data) - at < 4:
                        break
                    length, head = struct.unpack_from("!H", data, at + 2)[0], 4
                elif length == 127:
                    if len(data) - at < 10:
                        break
                    length, head = struct.unpack_from("!Q", data, at + 2)[0], 10
                if len(data) - at < head + length:
                    break
                if opcode == 0x1:
                    text = bytes(data[at + head:at + head + length]).decode()
                    if text == READY:
                        self.readies += 1
                    else:
                        self.texts.append(text)
                at += head + length
            del data[:at]
            at = 0

    def wait_for(self, count, timeout=WAIT):
        wait_until(lambda: len(self.texts) >= count, timeout, "%d messages, %d so far" % (count, len(self.texts)))

    def finish(self):
        self._stop.set()
        self._thread.join(timeout=WAIT)
        self.raw.close()
        return self.texts


def collector(gate, opened, uuid):
    """A Collector the sender `via` reaches: it waits until `via` routes to it."""
    got = Collector(gate, uuid)
    opened.append(type("Closer", (), {"close": lambda self: got.finish()})())
    return got


def ready(sender, collector_, uuid):
    """Waits until the sending node routes to the collector's client (its directory knows it)."""
    ctl = redis.Redis(host="127.0.0.1", port=sender.admin_port, socket_timeout=WAIT)

    def arrived():
        ctl.execute_command("SET", uuid, READY)
        time.sleep(0.1)
        return collector_.readies > 0

    wait_until(arrived, WAIT, "the sender to reach %s" % uuid)
    ctl.connection_pool.disconnect()
    assert collector_.texts == []


def send_for(gate, uuid, sender, seconds, batch=500):
    """SET uuid "<sender>:<n>" in pipelined batches for `seconds`; the texts sent."""
    ctl = redis.Redis(host="127.0.0.1", port=gate.admin_port, socket_timeout=WAIT)
    sent = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pipe = ctl.pipeline(transaction=False)
        for _ in range(batch):
            text = "%s:%d" % (sender, len(sent))
            sent.append(text)
            pipe.execute_command("SET", uuid, text)
        pipe.execute()
    ctl.connection_pool.disconnect()
    return sent


def send_count(gate, uuid, sender, count, batch=500):
    ctl = redis.Redis(host="127.0.0.1", port=gate.admin_port, socket_timeout=WAIT)
    sent = ["%s:%d" % (sender, i) for i in range(count)]
    for start in range(0, count, batch):
        pipe = ctl.pipeline(transaction=False)
        for text in sent[start:start + batch]:
            pipe.execute_command("SET", uuid, text)
        pipe.execute()
    ctl.connection_pool.disconnect()
    return sent


def all_at_once(count, send):
    """send(i) for each i below count, each on a thread of its own; what each returned."""
    results = [None] * count

    def run(i):
        results[i] = send(i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
        assert not thread.is_alive(), "a sender still sending after 60 s"
    return results


LINK_LOST = re.compile(r"cluster %s: redis .* lost \(.*\); serving local clients only" % NAME)


def arrived_in_order(receiver, sent, gates):
    """Waits until each message sent has arrived, then checks what is
    promised: all of them in the order sent, each at least once. A message
    comes twice only when sent again after a lost link, which a node logs."""
    wait_until(lambda: set(sent) <= set(receiver.texts), 60,
               "every message to arrive, %d missing" % len(set(sent) - set(receiver.texts)))
    texts = receiver.finish()
    assert list(dict.fromkeys(texts)) == sent
    if len(texts) != len(sent):
        assert any(LINK_LOST.fullmatch(m) for gate in gates for m in gate.messages())


@pytest.mark.concurrency
def test_every_message_arrives_in_order_per_sender_at_full_speed(nodes, opened):
    gates = nodes.start(3, settings=ROOMY_QUEUE)
    collectors = [collector(gates[(i + 1) % 3], opened, "next-%d" % i) for i in range(3)]
    number_is(gates[0], opened, 3)
    for i, receiver in enumerate(collectors):
        ready(gates[i], receiver, "next-%d" % i)
    results = all_at_once(3, lambda i: send_for(gates[i], "next-%d" % i, "s%d" % i, 3.0))
    for i, receiver in enumerate(collectors):
        arrived_in_order(receiver, results[i], gates)
    for gate in gates:
        assert cluster_figure(gate, opened, "cluster_messages_dropped") == 0
        assert cluster_figure(gate, opened, "cluster_messages_missed") == 0


def kill_normal(broker):
    broker_client(broker).client_kill_filter(_type="normal")


def kill_readers(broker):
    """Only the connections that read the streams, as CLIENT LIST names them by their last command."""
    admin = broker_client(broker)
    for client in admin.client_list():
        if client["cmd"] in ("xread", "exec", "eval", "xrange", "multi"):
            admin.client_kill_filter(_id=client["id"])


@pytest.mark.concurrency
@pytest.mark.parametrize("kill", [kill_normal, kill_readers], ids=["type_normal", "readers"])
def test_messages_sent_while_the_connections_are_killed_arrive(nodes, opened, kill):
    gates = nodes.start(2, settings=ROOMY_QUEUE)
    receiver = collector(gates[1], opened, "far")
    number_is(gates[0], opened, 1)
    ready(gates[0], receiver, "far")
    result = []
    sender = threading.Thread(target=lambda: result.extend(send_for(gates[0], "far", "k", 3.0, batch=200)))
    sender.start()
    time.sleep(1.0)
    kill(nodes.broker)
    sender.join(timeout=60)
    assert not sender.is_alive(), "the sender still sending after 60 s"
    for gate in gates:
        gate.wait_log(JOINED, count=2, timeout=WAIT)
    # A message in flight at the kill may come twice, but never out of order.
    arrived_in_order(receiver, result, gates)
    assert cluster_figure(gates[1], opened, "cluster_messages_missed") == 0


def test_what_the_bound_trimmed_from_a_stopped_node_is_counted_once(nodes, opened):
    gates = nodes.start(2, settings={"cluster_stream_length": "100"})
    receiver = collector(gates[1], opened, "sleeper")
    number_is(gates[0], opened, 1)
    ready(gates[0], receiver, "sleeper")
    stopped_id = node_id(gates[1], opened)
    gates[1].signal(signal.SIGSTOP)
    try:
        # Well within the node's expiry, so the sender still routes to it.
        # Enough that even entries of 64 messages each pass the bound.
        sent = send_count(gates[0], "sleeper", "t", 20000)
        assert broker_client(nodes.broker).xlen("%s:stream:%s" % (NAME, stopped_id)) < 20000 / 64
    finally:
        gates[1].signal(signal.SIGCONT)
    (line,) = gates[1].wait_log(MISSED)
    missed = int(MISSED.fullmatch(line).group(1))
    assert MISSED.fullmatch(line).group(2) == stopped_id
    wait_until(lambda: sent[-1] in receiver.texts, WAIT, "the last message to arrive")
    time.sleep(1.0)
    texts = receiver.finish()
    # What the stopped node's wait had taken already, then the newest, in
    # order; the trimmed entries held the ones missing between, each entry
    # one message or a batch of up to 64.
    head = 0
    while head < len(texts) and texts[head] == sent[head]:
        head += 1
    newest = texts[head:]
    assert newest and newest == sent[len(sent) - len(newest):]
    assert missed <= len(sent) - len(texts) <= 64 * missed
    assert cluster_figure(gates[1], opened, "cluster_messages_missed") == missed
    assert len([m for m in gates[1].messages() if MISSED.fullmatch(m)]) == 1


@pytest.mark.concurrency
def test_a_client_moving_between_nodes_gets_what_is_sent_after(nodes, opened):
    gates = nodes.start(3)
    before = connect(gates[1], opened, "mover")
    number_is(gates[0], opened, 1)
    push_across(lambda: control(gates[0], opened).execute_command("SET", "mover", "x"), before, "x")
    after = collector(gates[2], opened, "mover")
    assert before.closed_by_peer(WAIT)
    ready(gates[0], after, "mover")
    sent = send_count(gates[0], "mover", "m", 1000)
    after.wait_for(len(sent))
    assert after.finish() == sent


def test_a_set_for_no_client_of_any_node_crosses_no_node(nodes, opened):
    gates = nodes.start(2)
    other = node_id(gates[1], opened)
    receiver = collector(gates[1], opened, "someone")
    number_is(gates[0], opened, 1)
    ready(gates[0], receiver, "someone")
    streams = broker_client(nodes.broker)
    ctl = control(gates[0], opened)

    def lengths():
        return streams.xlen("%s:stream:%s" % (NAME, other)), streams.xlen("%s:stream:all" % NAME)

    def crosses_nothing():
        # Once the rosters asked for at the join are in, the directory knows there is none.
        start = lengths()
        assert ctl.execute_command("SET", "nobody", "x") in (True, b"OK")
        time.sleep(0.2)
        return lengths() == start

    wait_until(crosses_nothing, WAIT, "SET nobody to cross no node")
    # Still +OK, but counted, as on a node alone.
    wait_until(lambda: int(ctl.info()["pushes_no_client"]) >= 1, WAIT, "the SET to be counted as for no client")
    # A message for the client that is there goes to its node's stream alone.
    start = lengths()
    assert ctl.execute_command("SET", "someone", "y") in (True, b"OK")
    receiver.wait_for(1)
    end = lengths()
    assert end == (start[0] + 1, start[1])


def test_a_killed_nodes_clients_stop_being_routed_to_it(nodes, opened):
    gates = nodes.start(3)
    doomed = collector(gates[2], opened, "doomed")
    number_is(gates[0], opened, 1)
    ready(gates[0], doomed, "doomed")
    dead = node_id(gates[2], opened)
    nodes.kill(gates[2])
    stream = "%s:stream:%s" % (NAME, dead)
    streams = broker_client(nodes.broker)
    ctl = control(gates[0], opened)

    def routed_elsewhere():
        before = streams.xlen(stream)
        ctl.execute_command("SET", "doomed", "anyone there?")
        time.sleep(0.2)
        return streams.xlen(stream) == before

    wait_until(routed_elsewhere, NODE_EXPIRY, "SET doomed to stop going to the killed node")
    assert ctl.execute_command("SET", "doomed", "still OK") in (True, b"OK")


HOSTILE_ENTRIES = [
    {"x": "y"},                                # another field
    {"e": "not an envelope"},
    {"e": "wsg1 set n1 99\nshort"},            # a length past the end
    {"e": "a", "f": "b"},                      # a field too many
    {"e": "x" * (17 << 20)},                   # past the largest envelope
]


def test_hostile_stream_entries_are_dropped_and_counted(nodes, opened):
    gates = nodes.start(2)
    target = node_id(gates[1], opened)
    client = connect(gates[1], opened, "victim")
    number_is(gates[0], opened, 1)
    streams = broker_client(nodes.broker)
    for stream in ("%s:stream:%s" % (NAME, target), "%s:stream:all" % NAME):
        for fields in HOSTILE_ENTRIES:
            streams.xadd(stream, fields)
    wait_until(lambda: cluster_figure(gates[1], opened, "cluster_messages_refused") == 2 * len(HOSTILE_ENTRIES),
               WAIT, "every hostile entry to be refused")
    wait_until(lambda: cluster_figure(gates[0], opened, "cluster_messages_refused") == len(HOSTILE_ENTRIES),
               WAIT, "every hostile entry in the stream for all to be refused")
    gates[1].wait_log("cluster %s: ignored a message that is not a node's" % NAME)
    ctl = control(gates[0], opened)
    push_across(lambda: ctl.execute_command("SET", "victim", "after the garbage"), client,
                "after the garbage")
    assert client.try_recv(0.3) is None
