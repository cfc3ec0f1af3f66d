"""The control port driven by real RESP clients, `redis-cli` and the Python
`redis` package: VERSION, NUMBER, SET to one client and to all, DEL of one
client and of all, PUBLISH and SUBSCRIBE, against WebSocket clients of the
Python `websockets` package."""

import json
import socket

import pytest
import redis

from clients import end_subscriptions, push_until_received, redis_cli
from service import wait_until

pytestmark = pytest.mark.concurrency


@pytest.fixture
def gate(start_wsgate):
    return start_wsgate()


def number(gate):
    return int(redis_cli(gate.admin_port, "NUMBER"))


def wait_number(gate, expected):
    wait_until(lambda: number(gate) == expected, 10, "NUMBER to answer %d" % expected)


def connect_clients(gate, ws_clients, *uuids):
    clients = [ws_clients(gate.ws_url + "?uuid=" + uuid) for uuid in uuids]
    wait_number(gate, len(uuids))
    return clients


def test_version_and_number_with_redis_cli(gate, ws_clients):
    assert redis_cli(gate.admin_port, "VERSION") == "0.0.6"
    assert redis_cli(gate.admin_port, "version") == "0.0.6"
    assert redis_cli(gate.admin_port, "NUMBER") == "0"
    connect_clients(gate, ws_clients, "a", "b")
    assert redis_cli(gate.admin_port, "NUMBER") == "2"


def test_version_and_number_with_redis_package(gate, ws_clients, redis_clients):
    control = redis_clients(gate.admin_port)
    assert control.execute_command("VERSION") == b"0.0.6"
    assert control.execute_command("NUMBER") == 0
    connect_clients(gate, ws_clients, "one")
    assert control.execute_command("NUMBER") == 1
    with pytest.raises(redis.ResponseError, match="^ERROR Wrong number of arguments$"):
        control.execute_command("VERSION", "extra")
    with pytest.raises(redis.ResponseError, match="^ERROR Method is not supported$"):
        control.execute_command("SHUTDOWN")
    assert control.execute_command("VERSION") == b"0.0.6"  # still connected


def test_set_one_reaches_only_that_client(gate, ws_clients):
    alice, bob = connect_clients(gate, ws_clients, "alice", "bob")
    push_until_received(lambda: redis_cli(gate.admin_port, "SET", "alice", "for alice") == "OK",
                        alice, "for alice")
    assert bob.try_recv(1.0) is None
    assert redis_cli(gate.admin_port, "SET", "nobody", "lost") == "OK"


def test_set_all_with_redis_package(gate, ws_clients, redis_clients):
    clients = connect_clients(gate, ws_clients, "c1", "c2", "c3")
    control = redis_clients(gate.admin_port)
    for client in clients:
        # Every SET * reaches the clients whose pump is idle; resend until this one has it.
        push_until_received(lambda: control.set("*", "to all") is True,
                            client, "to all")
    assert control.set("unknown-uuid", "x") is True


def test_set_keeps_binary_and_large_values(gate, ws_clients, redis_clients):
    (client,) = connect_clients(gate, ws_clients, "big")
    control = redis_clients(gate.admin_port)
    value = "x" * 200000 + "\r\nend"
    push_until_received(lambda: control.set("big", value), client, value)


def test_del_one_closes_only_that_client(gate, ws_clients):
    first, second = connect_clients(gate, ws_clients, "first", "second")
    assert redis_cli(gate.admin_port, "DEL", "first") == "OK"
    assert first.closed_by_peer()
    gate.wait_log("client 127.0.0.1:%d[first] disconnected" % first.local_port)
    wait_number(gate, 1)
    assert redis_cli(gate.admin_port, "DEL", "first") == "OK"  # already gone
    push_until_received(lambda: redis_cli(gate.admin_port, "SET", "second", "still here"),
                        second, "still here")


def test_del_all_closes_every_client(gate, ws_clients, redis_clients):
    clients = connect_clients(gate, ws_clients, "x", "y", "z")
    control = redis_clients(gate.admin_port)
    assert control.delete("*") == b"OK"
    for client in clients:
        assert client.closed_by_peer()
    wait_number(gate, 0)
    assert control.delete("*") == b"OK"


def test_closed_client_gets_one_empty_close_frame(gate, ws_clients):
    (client,) = connect_clients(gate, ws_clients, "closing")
    assert redis_cli(gate.admin_port, "DEL", "closing") == "OK"
    frame = client.wait_closed()
    # Either the close frame (no status: 1005) or the bare end of TCP.
    assert frame is None or (frame.code == 1005 and frame.reason == "")


def test_publish_counts_subscribers(gate, subscribers, redis_clients):
    assert redis_cli(gate.admin_port, "PUBLISH", "news", "nobody") == "0"
    gate.wait_log("publish message to news[0:0]")
    news = subscribers(gate.admin_port, "news")
    assert news.confirmations[0]["type"] == "subscribe"
    assert news.confirmations[0]["channel"] == b"news"
    control = redis_clients(gate.admin_port)
    count = wait_until(lambda: control.publish("news", "hello"), 10, "PUBLISH to count 1")
    assert count == 1
    assert news.next_message() == b"hello"
    assert control.publish("news", "") == 0  # an empty message goes nowhere
    assert control.publish("sports", "elsewhere") == 0
    assert news.next_message(1.0) is None


def test_subscribe_with_redis_cli_sees_frames(gate, redis_cli_subscribers):
    sub = redis_cli_subscribers(gate.admin_port, "news")
    assert sub.next_frame() == [b"subscribe", b"news", b"1"]
    wait_until(lambda: redis_cli(gate.admin_port, "PUBLISH", "news", "from cli") == "1", 10,
               "PUBLISH to reach the redis-cli subscriber")
    assert sub.next_message_frame() == [b"message", b"news", b"from cli"]



def read_frame(stream):
    """One subscription frame, *3 and three elements, kept as raw bytes."""
    raw = stream.readline()
    assert raw == b"*3\r\n", raw
    for _ in range(3):
        line = stream.readline()
        raw += line
        if line.startswith(b"$") and line != b"$-1\r\n":
            raw += stream.read(int(line[1:-2]) + 2)
    return raw


def test_subscribe_frames_on_the_wire(gate, ws_clients):
    news = b"*3\r\n$9\r\nsubscribe\r\n$4\r\nnews\r\n:1\r\n"
    # Each confirmation counts the connection's channels so far, as redis-server's do.
    star = b"*3\r\n$9\r\nsubscribe\r\n$1\r\n*\r\n:2\r\n"
    pings = {b"*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$4\r\nPING\r\n",
             b"*3\r\n$7\r\nmessage\r\n$1\r\n*\r\n$4\r\nPING\r\n"}
    with socket.create_connection(("127.0.0.1", gate.admin_port), timeout=10) as sub, \
            sub.makefile("rb") as stream:
        sub.sendall(b"*3\r\n$9\r\nSUBSCRIBE\r\n$4\r\nnews\r\n$1\r\n*\r\n")
        assert {read_frame(stream), read_frame(stream)} == {news, star}  # any order
        sub.sendall(b"VERSION\r\n")  # not a subscriber's command
        assert stream.readline() == (b"-ERR Can't execute 'version': only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE /"
                                     b" PING / QUIT / RESET are allowed in this context\r\n")
        client = ws_clients(gate.ws_url + "?uuid=wire")
        prefix = b"*3\r\n$7\r\nmessage\r\n$1\r\n*\r\n$"
        client.send("on the wire")
        frame = read_frame(stream)
        while frame in pings:
            frame = read_frame(stream)
        assert frame.startswith(prefix) and frame.endswith(b"\r\n")
        length, _, payload = frame[len(prefix):].partition(b"\r\n")
        assert int(length) == len(payload) - 2
        event = json.loads(payload[:-2])
        assert (event["uuid"], event["message"]) == ("wire", "on the wire")
    end_subscriptions(gate.admin_port, ["news", "*"])
