"""Connect and disconnect events for applications. A real php-fpm runs a
small recorder script that appends each call it gets (connect, messages,
disconnect) to a file, and answers a connect with the query's `greet`. A
redis-py subscriber of the events channel sees one connect and one
disconnect per client, with the reason for each way of ending. Without the
settings the application sees only messages."""

import json
import time

import pytest

from service import wait_until

CHANNEL = "presence"
WAIT = 10.0

RECORDER_PHP = r"""<?php
$event = $_SERVER['WSGATE_EVENT'] ?? 'message';
$body = file_get_contents('php://input');
$record = [
    'event' => $event,
    'reason' => $_SERVER['WSGATE_REASON'] ?? null,
    'uuid' => $_SERVER['PROXY_UUID'],
    'body' => $body,
    'length' => $_SERVER['CONTENT_LENGTH'] ?? null,
    'method' => $_SERVER['REQUEST_METHOD'] ?? null,
    'query' => $_SERVER['QUERY_STRING'] ?? null,
];
file_put_contents($_SERVER['RECORD_FILE'], json_encode($record) . "\n", FILE_APPEND | LOCK_EX);
header('Content-Type: text/plain');
if ($event === 'connect') {
    echo $_GET['greet'] ?? '';
} elseif ($event === 'message') {
    echo 'echo:' . $body;
}
"""


@pytest.fixture
def recorder(tmp_path):
    script = tmp_path / "recorder.php"
    script.write_text(RECORDER_PHP)
    record_file = tmp_path / "calls.jsonl"
    record_file.touch()
    record_file.chmod(0o666)

    class Recorder:
        path = str(script)
        header = ("RECORD_FILE", str(record_file))

        @staticmethod
        def calls(uuid=None):
            lines = record_file.read_text().splitlines()
            calls = [json.loads(line) for line in lines]
            return [c for c in calls if uuid is None or c["uuid"] == uuid]

        @classmethod
        def wait_call(cls, uuid, event):
            found = []

            def seen():
                found[:] = [c for c in cls.calls(uuid) if c["event"] == event]
                return found
            wait_until(seen, WAIT, "a %s call for %s" % (event, uuid))
            return found[0]

    return Recorder


@pytest.fixture
def event_gate(start_wsgate, php_fpm, recorder):
    def start(fcgi_events="connect,disconnect", **config):
        settings = {"events_channel": CHANNEL}
        if fcgi_events:
            settings["fcgi_events"] = fcgi_events
        return start_wsgate(fcgi_server=php_fpm, script_filename=recorder.path,
                            header_params=[recorder.header], settings=settings, **config)
    return start


def next_event(subscriber, uuid, kind):
    """The next event of `kind` for `uuid` on the events channel."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        raw = subscriber.next_message(deadline - time.monotonic())
        if raw is None:
            break
        event = json.loads(raw)
        if event["uuid"] == uuid and event["type"] == kind:
            return event
    raise AssertionError("no %s event for %s" % (kind, uuid))


def test_connect_answer_first_then_messages_then_disconnect(event_gate, recorder, ws_clients, subscribers):
    gate = event_gate(query_string="app=demo")
    events = subscribers(gate.admin_port, CHANNEL)
    client = ws_clients(gate.ws_url + "?uuid=c1&greet=welcome")
    assert client.recv() == "welcome"
    client.send("m1")
    assert client.recv() == "echo:m1"
    client.close()
    recorder.wait_call("c1", "disconnect")

    calls = recorder.calls("c1")
    assert [(c["event"], c["body"], c["reason"]) for c in calls] == [
        ("connect", "", None), ("message", "m1", None), ("disconnect", "", "closed by client")]
    for call in calls:
        assert call["query"] == "uuid=c1&greet=welcome&app=demo"
        assert call["method"] == "POST"
    assert [c["length"] for c in calls] == ["0", "2", "0"]

    connect = next_event(events, "c1", "connect")
    assert sorted(connect) == ["id", "ip", "port", "time", "type", "uuid", "vars"]
    assert (connect["ip"], connect["port"]) == ("127.0.0.1", str(client.local_port))
    assert connect["vars"] == "uuid=c1&greet=welcome&app=demo"
    disconnect = next_event(events, "c1", "disconnect")
    assert sorted(disconnect) == ["id", "ip", "port", "reason", "time", "type", "uuid", "vars"]
    assert disconnect["reason"] == "closed by client"
    assert disconnect["id"] != connect["id"]


def end_by_client(gate, client, redis_clients, ws_clients):
    client.close()


def end_by_del(gate, client, redis_clients, ws_clients):
    assert redis_clients(gate.admin_port).execute_command("DEL", "e1") == b"OK"
    assert client.closed_by_peer()


def end_by_replacement(gate, client, redis_clients, ws_clients):
    successor = ws_clients(gate.ws_url + "?uuid=e1&greet=again")
    assert client.closed_by_peer()
    assert successor.recv() == "again"


def end_by_stop(gate, client, redis_clients, ws_clients):
    assert gate.stop() == 0


@pytest.mark.parametrize("end, reason, on_channel", [
    (end_by_client, "closed by client", True),
    (end_by_del, "closed by server", True),
    (end_by_replacement, "replaced", True),
    # The control port stops before the clients go away: no subscriber is left to hear it.
    (end_by_stop, "going away", False),
], ids=["client close", "DEL uuid", "replaced", "service stop"])
def test_each_way_of_ending_has_its_reason(event_gate, recorder, ws_clients, subscribers, redis_clients,
                                           end, reason, on_channel):
    gate = event_gate()
    events = subscribers(gate.admin_port, CHANNEL)
    client = ws_clients(gate.ws_url + "?uuid=e1")
    # An empty connect answer sends nothing: the first frame is the message's answer.
    client.send("m")
    assert client.recv() == "echo:m"
    next_event(events, "e1", "connect")
    end(gate, client, redis_clients, ws_clients)
    assert recorder.wait_call("e1", "disconnect")["reason"] == reason
    if on_channel:
        assert next_event(events, "e1", "disconnect")["reason"] == reason
    if end is end_by_replacement:
        # The successor connects after its predecessor left, and is not told to go.
        assert next_event(events, "e1", "connect")
        disconnects = [c for c in recorder.calls("e1") if c["event"] == "disconnect"]
        assert [c["reason"] for c in disconnects] == ["replaced"]


def test_failing_connect_call_closes_the_client(start_wsgate, recorder, closed_port, ws_clients, subscribers):
    gate = start_wsgate(fcgi_server="127.0.0.1:%d" % closed_port, script_filename=recorder.path,
                        settings={"events_channel": CHANNEL, "fcgi_events": "connect"})
    events = subscribers(gate.admin_port, CHANNEL)
    client = ws_clients(gate.ws_url + "?uuid=f1")
    assert client.closed_by_peer()
    next_event(events, "f1", "connect")
    assert next_event(events, "f1", "disconnect")["reason"] == "fastcgi failure"
    gate.wait_log("client 127.0.0.1:%d[f1] disconnected" % client.local_port)


def test_without_the_settings_the_application_sees_only_messages(start_wsgate, php_fpm, recorder, ws_clients,
                                                                  subscribers):
    gate = start_wsgate(fcgi_server=php_fpm, script_filename=recorder.path, header_params=[recorder.header])
    events = subscribers(gate.admin_port, CHANNEL)
    client = ws_clients(gate.ws_url + "?uuid=n1&greet=unheard")
    client.send("m")
    assert client.recv() == "echo:m"
    client.close()
    gate.wait_log("client 127.0.0.1:%d[n1] disconnected" % client.local_port)
    assert [c["event"] for c in recorder.calls("n1")] == ["message"]
    assert events.next_message(0.5) is None
    assert "read settings" not in gate.log()
