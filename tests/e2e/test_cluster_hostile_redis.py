"""A Redis or a sentinel that sends what no command asked for (an extra
reply, bytes that are not RESP, a reply declaring a huge array, a reply
before any command) cannot stop a node: the node drops that connection with
one clear line, serves its own clients meanwhile, /healthz says degraded
while the link is down, and it connects again. Each server here is real,
behind a proxy that adds the hostile bytes."""

import re

import pytest

from tampering_proxy import TamperingProxy
from test_cluster import (JOINED, NAME, broker, connect, control, http_get, nodes, number_is, opened,  # noqa: F401
                          push_across)
from test_cluster_sentinel import healthz, sentinel_nodes, sentinels, start_node  # noqa: F401
from service import wait_until

# A held reconnect ends when its AUTH goes unanswered past the connect timeout (3 s).
REJOIN_WAIT = 15.0
WAIT = 10.0

HOSTILE = [
    (b"+OK\r\n", "unexpected reply"),
    (b"%garbage\r\n\x00\xff", r'unreadable reply: Protocol error, got "%" as reply type byte'),
    (b"*333333333\r\n", "reply too large"),
]


def link_down_line(address, reason):
    return re.compile(r"cluster %s: redis %s (lost|unreachable) \(%s\); serving local clients only"
                      % (NAME, re.escape(address), reason))


@pytest.fixture
def proxy(broker):
    started = TamperingProxy(broker.port)
    yield started
    started.close()


@pytest.mark.parametrize("hostile, reason", HOSTILE, ids=["extra reply", "garbage", "huge array"])
def test_hostile_bytes_from_redis_drop_the_link_not_the_node(nodes, proxy, opened, hostile, reason):
    exposed = nodes.start(1, settings={"cluster_redis": proxy.address, "metrics_server": True})[0]
    other = nodes.start(1)[0]
    local = connect(exposed, opened, "local")
    remote = connect(other, opened, "remote")
    number_is(exposed, opened, 2)
    ctl = control(exposed, opened)
    push_across(lambda: ctl.execute_command("SET", "remote", "before"), remote, "before")

    proxy.holding.set()
    assert proxy.inject(hostile) >= 1
    exposed.wait_log(link_down_line(proxy.address, reason))
    wait_until(lambda: http_get(exposed.ops_port, "/healthz") == (200, "degraded: cluster link down\n"), WAIT,
               "/healthz to say degraded")
    # The node's own clients are served while the link is down.
    push_across(lambda: ctl.execute_command("SET", "local", "still here"), local, "still here")

    proxy.holding.clear()
    exposed.wait_log(JOINED, count=2, timeout=REJOIN_WAIT)
    push_across(lambda: ctl.execute_command("SET", "remote", "after"), remote, "after")
    wait_until(lambda: http_get(exposed.ops_port, "/healthz") == (200, "ok\n"), WAIT, "/healthz ok")
    assert len([m for m in exposed.messages() if link_down_line(proxy.address, ".*").fullmatch(m)]) == 1, \
        exposed.log()


def test_a_reply_before_any_command_is_refused_and_the_node_joins_after(nodes, proxy, opened):
    # Both connections of the node hear it first: the one that streams and the one that publishes.
    proxy.greet_next(b"+OK\r\n", 2)
    exposed = nodes.start(1, joined=False, settings={"cluster_redis": proxy.address})[0]
    exposed.wait_log(link_down_line(proxy.address, "unexpected reply"))
    exposed.wait_log(JOINED, timeout=REJOIN_WAIT)
    other = nodes.start(1)[0]
    remote = connect(other, opened, "remote")
    number_is(exposed, opened, 1)
    ctl = control(exposed, opened)
    push_across(lambda: ctl.execute_command("SET", "remote", "after"), remote, "after")


def subscribed(conn):
    return b"SUBSCRIBE" in conn.sent_by_client


@pytest.mark.parametrize("hostile, reason, which, line", [
    (b"%garbage\r\n", r'unreadable reply: Protocol error, got "%" as reply type byte', subscribed,
     "sentinel {} lost for \\+switch-master \\({}\\)"),
    (b"*333333333\r\n", "reply too large", subscribed, "sentinel {} lost for \\+switch-master \\({}\\)"),
    (b"+OK\r\n", "unexpected reply", lambda conn: not subscribed(conn),
     "sentinel {} lost \\({}\\); asking the next"),
], ids=["garbage on the subscription", "huge array on the subscription", "extra reply to the query"])
def test_hostile_bytes_from_a_sentinel_drop_that_connection_not_the_node(sentinels, sentinel_nodes, opened,
                                                                          hostile, reason, which, line):
    proxy = TamperingProxy(sentinels.sentinels[0].port)
    try:
        others = sentinels.addresses.split(",")[1:]
        gate = start_node(sentinel_nodes, ",".join([proxy.address] + others))
        wait_until(lambda: any(subscribed(conn) for conn in proxy.connections), WAIT, "the node to subscribe")
        assert proxy.inject(hostile, only=which) == 1
        gate.wait_log(re.compile(r"cluster %s: " % NAME + line.format(re.escape(proxy.address), reason)))
        # The master link is another connection: the cluster stays up.
        assert control(gate, opened).info("cluster")["cluster_link"] == "up"
        assert healthz(gate) == "ok\n"
        if which is subscribed:
            # The watch comes back on a connection of its own.
            wait_until(lambda: sum(subscribed(conn) for conn in proxy.connections) == 2, REJOIN_WAIT,
                       "the node to subscribe again")
    finally:
        proxy.close()
