"""The JSON event published on control channel "*" for every text message
of a WebSocket client: its exact members and their order, the final query
in "vars", the escaping of the message, the time and its zone, and who
receives it (subscribers of "*" only, redis-cli as well as the `redis`
package)."""

import datetime
import json
import re
import socket

import pytest

from clients import event_of
from service import wait_until

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
RFC3339 = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?(Z|[+-]\d{2}:\d{2})")
KEYS = ["id", "uuid", "ip", "port", "vars", "message", "time"]


def members(raw):
    """The event's members as (key, value) pairs in their written order."""
    return json.loads(raw, object_pairs_hook=list)


def test_event_members(start_wsgate, ws_clients, subscribers):
    gate = start_wsgate(query_string="app=demo")
    events = subscribers(gate.admin_port, "*")
    assert events.confirmations[0]["channel"] == b"*"
    client = ws_clients(gate.ws_url + "?uuid=abc")
    before = datetime.datetime.now(datetime.timezone.utc)
    raw = event_of(client, events, "hello")
    after = datetime.datetime.now(datetime.timezone.utc)

    assert re.fullmatch(rb'\{"id":"[^"]*","uuid":.*\}', raw), raw  # compact, no blanks
    pairs = members(raw)
    assert [key for key, _ in pairs] == KEYS
    assert all(isinstance(value, str) for _, value in pairs)
    event = dict(pairs)
    assert UUID4.fullmatch(event["id"])
    assert event["uuid"] == "abc"
    assert event["ip"] == "127.0.0.1"
    assert event["port"] == str(client.local_port)
    assert event["vars"] == "uuid=abc&app=demo"
    assert event["message"] == "hello"
    assert RFC3339.fullmatch(event["time"]), event["time"]
    sent = datetime.datetime.fromisoformat(event["time"].replace("Z", "+00:00"))
    assert before - datetime.timedelta(seconds=2) <= sent <= after + datetime.timedelta(seconds=2)


def test_events_of_one_connection_differ_only_per_message(start_wsgate, ws_clients, subscribers):
    gate = start_wsgate()
    events = subscribers(gate.admin_port, "*")
    client = ws_clients(gate.ws_url)
    first = dict(members(event_of(client, events, "one")))
    second = dict(members(event_of(client, events, "two")))
    assert first["id"] != second["id"]
    for key in ("uuid", "ip", "port", "vars"):
        assert first[key] == second[key]
    assert UUID4.fullmatch(first["uuid"])  # no uuid in the query: a fresh one
    assert first["vars"] == ""


@pytest.mark.parametrize("query, query_string, expected_vars", [
    ("uuid=abc", "a=1", "uuid=abc&a=1"),
    ("", "a=1", "a=1"),
    ("uuid=abc", "", "uuid=abc&"),
    ("", "", ""),
    ("uuid=a%20b&x=1", "", "uuid=a%20b&x=1&"),  # the raw query, not decoded
    ("x=1;uuid=a+b", "k=v&w=z", "x=1;uuid=a+b&k=v&w=z"),
])
def test_vars_join_query_and_configured_query(start_wsgate, ws_clients, subscribers,
                                              query, query_string, expected_vars):
    gate = start_wsgate(query_string=query_string)
    events = subscribers(gate.admin_port, "*")
    client = ws_clients(gate.ws_url + ("?" + query if query else ""))
    assert dict(members(event_of(client, events, "m")))["vars"] == expected_vars


@pytest.mark.parametrize("message, written", [
    ("a<b&c", rb'"a\u003cb\u0026c"'),
    ("x>y", rb'"x\u003ey"'),
    ('line\nfeed\ttab"quote', rb'"line\nfeed\ttab\"quote"'),
    ("back\\slash\r", rb'"back\\slash\r"'),
    ("\x1b\x00\x1f", rb'"\u001b\u0000\u001f"'),
    ("\x7f", b'"\x7f"'),
    ("caf\u00e9 \u4e2d", '"caf\u00e9 \u4e2d"'.encode()),
    ("\u2028\u2029", rb'"\u2028\u2029"'),
    ("", b'""'),
    (b"\xffok\xc3", rb'"\ufffdok\ufffd"'),  # not UTF-8: each bad byte replaced
])
def test_message_escaping(start_wsgate, ws_clients, subscribers, message, written):
    gate = start_wsgate()
    events = subscribers(gate.admin_port, "*")
    client = ws_clients(gate.ws_url + "?uuid=esc")
    raw = event_of(client, events, message)
    assert b'"message":' + written + b',"time":' in raw


@pytest.mark.parametrize("tz, suffix", [("UTC0", re.compile(r".*Z")),
                                        ("CST-8", re.compile(r".*\+08:00")),
                                        ("EST+5", re.compile(r".*-05:00"))])
def test_event_time_is_local_time(start_wsgate, ws_clients, subscribers, tz, suffix):
    gate = start_wsgate(env={"TZ": tz})
    events = subscribers(gate.admin_port, "*")
    client = ws_clients(gate.ws_url)
    stamp = dict(members(event_of(client, events, "when")))["time"]
    assert suffix.fullmatch(stamp), stamp


def test_redis_cli_subscriber_receives_event(start_wsgate, ws_clients, redis_cli_subscribers):
    gate = start_wsgate()
    sub = redis_cli_subscribers(gate.admin_port, "*")
    assert sub.next_frame() == [b"subscribe", b"*", b"1"]
    client = ws_clients(gate.ws_url + "?uuid=cli")
    client.send("seen by redis-cli")
    frame = sub.next_message_frame()
    assert frame[:2] == [b"message", b"*"]
    event = json.loads(frame[2])
    assert event["message"] == "seen by redis-cli"
    assert event["uuid"] == "cli"


def test_only_star_subscribers_get_events(start_wsgate, ws_clients, subscribers):
    gate = start_wsgate()
    star = subscribers(gate.admin_port, "*")
    other = subscribers(gate.admin_port, "news")
    client = ws_clients(gate.ws_url)
    event_of(client, star, "for star")
    assert other.next_message(1.0) is None
    assert client.try_recv(1.0) is None  # no script configured: nothing comes back
    gate.wait_log(re.compile(r"publish message to \*\[\d+:1\]"))


def test_binary_message_ends_connection_without_event(start_wsgate, ws_clients, subscribers):
    gate = start_wsgate()
    events = subscribers(gate.admin_port, "*")
    client = ws_clients(gate.ws_url + "?uuid=bin")
    client.send(b"\x00binary")
    assert client.closed_by_peer()
    gate.wait_log("client 127.0.0.1:%d[bin] read err message type" % client.local_port)
    gate.wait_log("client 127.0.0.1:%d[bin] disconnected" % client.local_port)
    assert events.next_message(1.0) is None


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback on this host")
def test_ipv6_peer_has_address_without_brackets(start_wsgate, ws_clients, subscribers):
    gate = start_wsgate(http_host="::1")
    events = subscribers(gate.admin_port, "*")
    client = ws_clients(gate.ws_url + "?uuid=six")
    event = dict(members(event_of(client, events, "v6")))
    assert event["ip"] == "::1"
    assert event["port"] == str(client.local_port)
    wait_until(lambda: "client [::1]:%d[six] final query[uuid=six&]" % client.local_port
               in gate.messages(), 10, "the final query log line")
