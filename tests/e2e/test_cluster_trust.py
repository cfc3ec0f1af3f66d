"""wsgate nodes that trust only each other: with cluster_secret every
message between the nodes is sealed, and what a third party adds to the
cluster's streams (with redis-cli, or hostile payloads with redis-py) has
no effect and is counted; nodes with the same secret work as before, a node
with another secret or none is refused, and the secret is never shown. A
client replaced by the same UUID on another node is told "replaced". A
burst goes as entries of several sealed envelopes each, and a forged part of
such an entry is refused alone."""

import hashlib
import hmac
import re
import urllib.request

import pytest
import redis

from clients import redis_cli
from service import free_port, wait_until
from test_app_events import CHANNEL, next_event, recorder  # noqa: F401 (fixture)
from test_cluster import (NAME, PASSWORD, WAIT, broker, connect, control, del_all, nodes,  # noqa: F401
                          number_is, opened, push_across, set_uuid, star_events, subscribe)
from test_cluster_streams import all_at_once, collector, ready, send_count

SECRET = "the-cluster-secret-" + "5b1e" * 8
OTHER_SECRET = "another-cluster-secret-" + "9c07" * 8
ALL_STREAM = NAME + ":stream:all"  # read by every node
ENTRY_ID = re.compile(r"\d+-\d+")
QUIET = 1.0
FORGER = "f" * 32  # a node id no node has


def sealed_nodes(nodes, count, secret=SECRET):
    return nodes.start(count, settings={"cluster_secret": secret})


def refused(gate, opened):
    return control(gate, opened).info("cluster")["cluster_envelopes_refused"]


def refused_is(gate, opened, expected):
    wait_until(lambda: refused(gate, opened) == expected, WAIT,
               "%d refused envelopes on %d" % (expected, gate.admin_port))


def third_party(broker):
    return redis.Redis(host="127.0.0.1", port=broker.port, password=PASSWORD, socket_timeout=WAIT)


def plain_envelope(kind, target, message=""):
    return "wsg1 %s %s %d\n%s%s" % (kind, FORGER, len(target), target, message)


@pytest.mark.parametrize("case", [set_uuid, del_all, star_events], ids=lambda case: case.__name__)
def test_nodes_with_the_same_secret_work_as_before(nodes, opened, case):
    gates = sealed_nodes(nodes, 3)
    case(gates, opened)
    for gate in gates:
        assert refused(gate, opened) == 0


def test_forged_set_del_and_event_have_no_effect_and_are_counted(nodes, opened):
    gates = sealed_nodes(nodes, 2)
    target = connect(gates[0], opened, "u-target")
    events = subscribe(gates[0], opened, "*")
    number_is(gates[1], opened, 1)
    forged = [
        plain_envelope("set", "u-target", "forged push"),
        plain_envelope("del", "*"),
        plain_envelope("event", "*", '{"uuid":"u-target","message":"forged event"}'),
    ]
    for payload in forged:
        assert ENTRY_ID.fullmatch(redis_cli(nodes.broker.port, "-a", PASSWORD, "--no-auth-warning",
                                            "XADD", ALL_STREAM, "*", "e", payload))
    for gate in gates:
        refused_is(gate, opened, len(forged))
    assert target.try_recv(QUIET) is None  # neither pushed to nor closed
    assert events.next_message(0.2) is None
    number_is(gates[1], opened, 1)
    # The real path still works, and costs no refusal.
    ctl = control(gates[1], opened)
    push_across(lambda: ctl.execute_command("SET", "u-target", "from node 1"), target, "from node 1")
    assert refused(gates[0], opened) == len(forged)
    gates[0].wait_log("cluster %s: refused a message without this cluster's seal (1 refused so far)" % NAME)
    # At most one line a minute, however many came.
    assert len(re.findall("refused a message without", gates[0].log())) == 1


def sealed(envelope, secret=SECRET):
    mac = hmac.new(secret.encode(), envelope.encode(), hashlib.sha256).hexdigest()
    return "wsg1-hmac %s\n%s" % (mac, envelope)


def words(parts):
    """Several envelopes as one stream entry carries them: each as its length, a line end, its bytes."""
    return "".join("%d\n%s" % (len(part.encode()), part) for part in parts)


def messages_refused(gate, opened):
    return control(gate, opened).info("cluster")["cluster_messages_refused"]


def test_a_batch_entry_with_a_forged_part_refuses_that_part_alone(nodes, opened):
    gates = sealed_nodes(nodes, 2)
    target = connect(gates[0], opened, "u-batch")
    number_is(gates[1], opened, 1)
    publisher = third_party(nodes.broker)
    good = [sealed(plain_envelope("set", "u-batch", "part %d" % i)) for i in range(3)]
    forged = [
        "wsg1-hmac " + "0" * 64 + "\n" + plain_envelope("set", "u-batch", "forged"),  # not the MAC
        sealed(plain_envelope("set", "u-batch", "forged"), OTHER_SECRET),             # another secret
        plain_envelope("del", "*"),                                                    # no seal
    ]
    for bad in forged:
        assert publisher.xadd(ALL_STREAM, {"b": words([good[0], bad, good[1], good[2]])})
    for gate in gates:
        refused_is(gate, opened, len(forged))
    # Every good part, in the order of its entry; the forged ones did nothing.
    for _ in forged:
        assert [target.recv() for _ in good] == ["part 0", "part 1", "part 2"]
    assert target.try_recv(QUIET) is None
    # A batch whose words do not hold together is one entry no node wrote.
    before = messages_refused(gates[0], opened)
    for damaged in (words(good)[:-1], "9\n" + good[0], "x\n" + good[0], ""):
        assert publisher.xadd(ALL_STREAM, {"b": damaged})
    wait_until(lambda: messages_refused(gates[0], opened) == before + 4, WAIT, "four damaged batches counted")
    assert target.try_recv(QUIET) is None
    assert refused(gates[0], opened) == len(forged)


def test_a_burst_from_two_senders_goes_in_batches_and_arrives_whole_in_order(nodes, opened):
    gates = sealed_nodes(nodes, 3)
    receiver = collector(gates[2], opened, "u-burst")
    for sender in gates[:2]:
        number_is(sender, opened, 1)
        ready(sender, receiver, "u-burst")
    stream = NAME + ":stream:" + str(control(gates[2], opened).info("cluster")["cluster_node"])
    added_before = third_party(nodes.broker).xinfo_stream(stream)["entries-added"]
    results = all_at_once(2, lambda i: send_count(gates[i], "u-burst", "s%d" % i, 20000, batch=2000))
    wait_until(lambda: len(receiver.texts) >= 40000, 60, "all 40,000 to arrive")
    texts = receiver.finish()
    for i, sent in enumerate(results):
        assert [text for text in texts if text.startswith("s%d:" % i)] == sent
    assert len(texts) == 40000
    # Several messages shared an entry: fewer entries than messages were added.
    added = third_party(nodes.broker).xinfo_stream(stream)["entries-added"] - added_before
    assert added < 40000
    for gate in gates:
        assert refused(gate, opened) == 0
        assert control(gate, opened).info("cluster")["cluster_messages_dropped"] == 0


def test_hostile_seals_are_refused_and_counted(nodes, opened):
    gates = sealed_nodes(nodes, 2)
    target = connect(gates[0], opened, "u-hostile")
    number_is(gates[1], opened, 1)
    envelope = "wsg1 set %s 9\nu-hostilehostile" % FORGER
    hostile = [
        "wsg1-hmac " + "ab" * 16 + "\n" + envelope,          # cut short
        "wsg1-hmac " + "0" * 64 + "\n" + envelope,           # the right length, not the MAC
        "wsg1-hmac " + "a" * (4 << 20) + "\n" + envelope,    # 4 MiB of MAC
        "wsg1-hmac " + "a" * 64,                             # nothing after it
        "wsg1-hmac \n",
        b"\x00\xff" * 1000,
        "",
    ]
    publisher = third_party(nodes.broker)
    for payload in hostile:
        assert publisher.xadd(ALL_STREAM, {"e": payload})
    for gate in gates:
        refused_is(gate, opened, len(hostile))
        gate.wait_ready()  # still up and serving
    assert target.try_recv(QUIET) is None
    ctl = control(gates[1], opened)
    push_across(lambda: ctl.execute_command("SET", "u-hostile", "real"), target, "real")


def test_a_node_with_another_secret_or_none_is_refused(nodes, opened):
    sealed = sealed_nodes(nodes, 1)[0]
    other = sealed_nodes(nodes, 1, secret=OTHER_SECRET)[0]
    unsealed = nodes.start(1)[0]
    target = connect(sealed, opened, "u-sealed")
    number_is(other, opened, 1)
    number_is(unsealed, opened, 1)
    before = refused(sealed, opened)
    for gate in (other, unsealed):
        ctl = control(gate, opened)
        for _ in range(3):
            assert ctl.execute_command("SET", "u-sealed", "from outside")
    assert target.try_recv(QUIET) is None
    wait_until(lambda: refused(sealed, opened) >= before + 6, WAIT, "six refusals on the sealed node")
    # The unsealed node cannot read the sealed one either.
    plain_client = connect(unsealed, opened, "u-plain")
    number_is(sealed, opened, 2)
    assert control(sealed, opened).execute_command("SET", "u-plain", "sealed push")
    assert plain_client.try_recv(QUIET) is None
    unsealed.wait_log("cluster %s: ignored a message that is not a node's" % NAME)


def test_the_secret_is_never_shown(nodes, opened):
    metrics_port = free_port()
    gate = nodes.start(1, settings={"cluster_secret": SECRET, "metrics_server": "127.0.0.1:%d" % metrics_port})[0]
    gate.wait_log("read settings &{MetricsServer:127.0.0.1:%d ClusterRedis:%s ClusterName:%s "
                  "ClusterPassword:*** ClusterSecret:***}" % (metrics_port, nodes.broker.address, NAME))
    info = redis_cli(gate.admin_port, "INFO", "everything")
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics_port, timeout=WAIT) as answer:
        metrics = answer.read().decode()
    assert "wsgate_cluster_envelopes_refused_total 0" in metrics
    assert "cluster_envelopes_refused:0" in info
    for text in (gate.log(), info, metrics):
        assert SECRET not in text
        assert SECRET[:16] not in text


def test_a_client_replaced_on_another_node_is_told_replaced(nodes, opened, php_fpm, recorder):  # noqa: F811
    gates = nodes.start(2, settings={"cluster_secret": SECRET, "events_channel": CHANNEL,
                                     "fcgi_events": "connect,disconnect"},
                        fcgi_server=php_fpm, script_filename=recorder.path, header_params=[recorder.header])
    events = subscribe(gates[0], opened, CHANNEL)
    first = connect(gates[0], opened, "r1")
    next_event(events, "r1", "connect")
    number_is(gates[1], opened, 1)
    second = connect(gates[1], opened, "r1")
    assert first.closed_by_peer(WAIT)
    assert next_event(events, "r1", "disconnect")["reason"] == "replaced"
    disconnect = recorder.wait_call("r1", "disconnect")
    assert disconnect["reason"] == "replaced"
    # The successor stays, and its own connect was called too.
    second.send("still here")
    assert len([c for c in recorder.calls("r1") if c["event"] == "connect"]) == 2
    assert [c["reason"] for c in recorder.calls("r1") if c["event"] == "disconnect"] == ["replaced"]
