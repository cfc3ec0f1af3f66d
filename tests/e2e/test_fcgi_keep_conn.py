"""FastCGI connections kept open between messages (fcgi_keep_conn): the
records ask for it, many messages from several clients share at most
fcgi_max_conns connections (with a real php-fpm too), an application that
closes its connection after each answer fails no message, a request waits
for a free connection no longer than fcgi_timeout, and with the setting off
each message has a connection of its own. A client whose message waits for
a connection ends when it is closed (DEL, replacement, stop)."""

import json
import signal
import subprocess
import threading
import time

import pytest

import fastcgi
from clients import redis_cli
from closing import closing
from kept_fcgi import KEEP_CONN, CountingApplication, flags_of
from service import wait_until

CLIENTS = 6
MESSAGES = 20


@pytest.fixture
def counting_app():
    """counting_app(reply, honour_keep_conn=True) -> a CountingApplication."""
    yield from closing(CountingApplication)


def echo(received):
    return fastcgi.answer(b"echo " + received.stdin)


def converse(ws_clients, gate, clients=CLIENTS, messages=MESSAGES, answer_of=None):
    """Each client sends `messages` messages, each once the previous one is
    answered, all clients at once; returns the answers each got."""
    connected = [ws_clients(gate.ws_url + "?uuid=c%d" % i) for i in range(clients)]
    answers = [[] for _ in connected]
    failures = []

    def run(index, client):
        try:
            for n in range(messages):
                client.send("m%d-%d" % (index, n))
                answers[index].append(client.recv())
        except Exception as err:
            failures.append((index, repr(err)))

    threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(connected)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert failures == []
    return answers


def expected_echoes(clients=CLIENTS, messages=MESSAGES):
    return [["echo m%d-%d" % (i, n) for n in range(messages)] for i in range(clients)]


@pytest.mark.concurrency
def test_kept_connections_carry_many_messages_within_the_bound(start_wsgate, counting_app, ws_clients):
    app = counting_app(echo)
    gate = start_wsgate(fcgi_server=app.address, script_filename="/app.php",
                        settings={"fcgi_keep_conn": "on", "fcgi_max_conns": 3})
    assert converse(ws_clients, gate) == expected_echoes()
    assert 1 <= app.connections <= 3
    assert app.most_open <= 3
    assert {flags_of(r) for r in app.requests} == {KEEP_CONN}
    assert {r.of_type(fastcgi.BEGIN_REQUEST)[0].request_id for r in app.requests} == {1}
    assert "fcgi response failed" not in gate.log()


@pytest.mark.concurrency
def test_application_closing_after_each_answer_fails_no_message(start_wsgate, counting_app, ws_clients):
    app = counting_app(echo, honour_keep_conn=False)
    gate = start_wsgate(fcgi_server=app.address, script_filename="/app.php",
                        settings={"fcgi_keep_conn": "on", "fcgi_max_conns": 2})
    assert converse(ws_clients, gate, clients=4, messages=15) == expected_echoes(4, 15)
    # One client alone, so that each message finds the connection the
    # previous answer left behind, closed by then or about to be.
    single = ws_clients(gate.ws_url + "?uuid=alone")
    for n in range(20):
        single.send("s%d" % n)
        assert single.recv() == "echo s%d" % n
        if n % 2:
            time.sleep(0.02)  # the close has surely arrived: found when the connection is taken
    assert len(app.requests) == 4 * 15 + 20
    assert "fcgi response failed" not in gate.log()
    assert "dial tcp" not in gate.log()


def test_keep_conn_off_opens_a_connection_per_message(start_wsgate, counting_app, ws_clients):
    app = counting_app(echo)
    gate = start_wsgate(fcgi_server=app.address, script_filename="/app.php", settings={"fcgi_max_conns": 1})
    assert converse(ws_clients, gate, clients=3, messages=5) == expected_echoes(3, 5)
    assert app.connections == 15
    assert {flags_of(r) for r in app.requests} == {0}


def test_waiting_for_a_free_connection_ends_at_fcgi_timeout(start_wsgate, counting_app, ws_clients):
    slow = fastcgi.answer(b"slow")
    # Every part comes within the read limit, the whole well after it.
    app = counting_app(lambda received: [slow[i:i + 4] for i in range(0, len(slow), 4)]
                       if received.stdin == b"first" else echo(received))
    gate = start_wsgate(fcgi_server=app.address, script_filename="/app.php",
                        settings={"fcgi_keep_conn": "on", "fcgi_max_conns": 1, "fcgi_timeout": "1s"})
    holder = ws_clients(gate.ws_url + "?uuid=holder")
    holder.send("first")
    waiter = ws_clients(gate.ws_url + "?uuid=waiter")
    time.sleep(0.2)
    waiter.send("second")
    gate.wait_log("dial tcp %s: i/o timeout" % app.address)
    assert waiter.closed_by_peer()
    assert holder.recv(timeout=30) == "slow"
    # The connection the slow answer used serves the next message.
    later = ws_clients(gate.ws_url + "?uuid=later")
    later.send("third")
    assert later.recv() == "echo third"
    assert app.connections == 1


def php_fpm_connections(port):
    """The local ports of the TCP connections open to php-fpm's port now."""
    out = subprocess.run(["ss", "-Htn", "state", "established", "( dport = :%d )" % port],
                         capture_output=True, text=True, timeout=10, check=True).stdout
    return {line.split()[-2] for line in out.splitlines() if line.strip()}


def test_php_fpm_serves_kept_connections(start_wsgate, php_fpm, app_php, ws_clients):
    # examples/php-fpm.conf runs 4 workers, and a php-fpm worker stays with a
    # kept connection: the bound must not pass the workers.
    max_conns = 4
    gate = start_wsgate(fcgi_server=php_fpm, script_filename=app_php,
                        settings={"fcgi_keep_conn": "on", "fcgi_max_conns": max_conns})
    port = int(php_fpm.split(":")[1])
    seen = set()
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            seen.update(php_fpm_connections(port))
            time.sleep(0.01)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        answers = converse(ws_clients, gate)
    finally:
        sampling.set()
        sampler.join(timeout=20)
    seen.update(php_fpm_connections(port))
    for index, got in enumerate(answers):
        assert [json.loads(a)["echo"] for a in got] == ["m%d-%d" % (index, n) for n in range(MESSAGES)]
    assert 1 <= len(seen) <= max_conns
    assert "fcgi response failed" not in gate.log()



EVENTS = "presence"
# A closed client's exchange is cancelled 5 s after the close; its end then
# follows at once.
END_WAIT = 15.0


def next_disconnect(events, uuid):
    deadline = time.monotonic() + END_WAIT
    seen = []
    while True:
        raw = events.next_message(max(0.0, deadline - time.monotonic()))
        assert raw is not None, "no disconnect event for %s; events: %r" % (uuid, seen)
        seen.append(json.loads(raw))
        if seen[-1]["uuid"] == uuid and seen[-1]["type"] == "disconnect":
            return seen[-1]


def end_by_del(gate, redis_clients, ws_clients, events):
    control = redis_clients(gate.admin_port)
    control.connection_pool.connection_kwargs["socket_timeout"] = END_WAIT
    assert control.execute_command("DEL", "waiter") == b"OK"
    assert next_disconnect(events, "waiter")["reason"] == "closed by server"
    wait_until(lambda: redis_cli(gate.admin_port, "NUMBER") == "1", END_WAIT, "the waiter to be removed")


def end_by_replacement(gate, redis_clients, ws_clients, events):
    ws_clients(gate.ws_url + "?uuid=waiter")
    assert next_disconnect(events, "waiter")["reason"] == "replaced"


def end_by_stop(gate, redis_clients, ws_clients, events):
    # The control port stops first: no subscriber is left to hear the event.
    gate.signal(signal.SIGTERM)
    assert gate.wait_exit(timeout=END_WAIT + 5) == 0


@pytest.mark.parametrize("end", [end_by_del, end_by_replacement, end_by_stop], ids=["DEL", "replaced", "stop"])
def test_client_waiting_for_a_kept_connection_ends_when_closed(start_wsgate, counting_app, ws_clients,
                                                               subscribers, redis_clients, end):
    release = threading.Event()

    def reply(received):
        if received.stdin == b"hold":
            release.wait(60)
        return echo(received)

    app = counting_app(reply)
    try:
        gate = start_wsgate(fcgi_server=app.address, script_filename="/app.php",
                            settings={"fcgi_keep_conn": "on", "fcgi_max_conns": 1, "events_channel": EVENTS})
        events = subscribers(gate.admin_port, EVENTS)
        holder = ws_clients(gate.ws_url + "?uuid=holder")
        holder.send("hold")
        wait_until(lambda: len(app.requests) == 1, 10, "the slow request to reach the application")
        waiter = ws_clients(gate.ws_url + "?uuid=waiter")
        port = waiter.local_port
        waiter.send("queued")
        gate.wait_log("client 127.0.0.1:%d[waiter] request body [queued][6]" % port)
        time.sleep(0.3)  # the message is now waiting for the one connection

        end(gate, redis_clients, ws_clients, events)
        assert waiter.closed_by_peer(timeout=END_WAIT)
        gate.wait_log("client 127.0.0.1:%d[waiter] disconnected" % port)
        assert [r.stdin for r in app.requests] == [b"hold"]  # the waiting message never reached it
    finally:
        release.set()
