"""Limits and failures of the control port met by real clients: several
subscribers on a Unix-domain control port, an accept that fails for want of
descriptors, and requests larger than max_request_bytes."""

import json
import os
import socket

import pytest
import redis

from clients import Subscriber, event_of
from service import START_TIMEOUT, wait_until

pytestmark = pytest.mark.concurrency

TIMEOUT = 10.0


def unix_accepts(path):
    try:
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(0.5)
            sock.connect(path)
            return True
    except OSError:
        return False


@pytest.fixture
def unix_gate(start_wsgate, tmp_path):
    """A wsgate whose control port is the Unix socket at `gate.control_path`."""
    path = str(tmp_path / "control.sock")
    gate = start_wsgate(ready=False, admin_server=path)
    gate.wait_ready(admin=False)
    wait_until(lambda: gate._check_alive() and unix_accepts(path), START_TIMEOUT,
               "wsgate to accept on %s" % path)
    gate.control_path = path
    return gate


def unix_control(gate):
    return redis.Redis(unix_socket_path=gate.control_path, socket_timeout=TIMEOUT)


@pytest.fixture
def unix_subscribers(unix_gate):
    """subscribe(*channels) -> a Subscriber on the Unix control port. At the
    end each is closed, and publishing until nobody takes a message makes
    the gateway notice now, so the stop does not wait for a ping."""
    opened = []

    def subscribe(*channels):
        sub = Subscriber(None, *channels, unix_socket_path=unix_gate.control_path)
        opened.append((channels, sub))
        return sub

    yield subscribe
    for _, sub in opened:
        sub.close()
    control = unix_control(unix_gate)
    try:
        for channel in {channel for channels, _ in opened for channel in channels}:
            wait_until(lambda: control.publish(channel, "bye") == 0, TIMEOUT,
                       "the subscriptions of %r to end" % channel)
    finally:
        control.connection_pool.disconnect()


def test_unix_subscriber_leaving_keeps_the_others(unix_gate, unix_subscribers, ws_clients):
    control = unix_control(unix_gate)
    try:
        leaving = unix_subscribers("*")
        staying = unix_subscribers("*")
        # Payloads that read as events of another message, so event_of skips them.
        probe = json.dumps({"message": "probe"})
        wait_until(lambda: control.publish("*", probe) == 2, TIMEOUT, "PUBLISH to reach both subscribers")

        leaving.close()
        # The gateway notices the departure at its next write to that subscriber.
        wait_until(lambda: control.publish("*", probe) is not None and
                   "client closed unknown" in unix_gate.messages(), TIMEOUT,
                   "the leaving subscriber's connection to end")
        # Both peers are "unknown"; only the one that left is unsubscribed.
        assert wait_until(lambda: control.publish("*", probe) == 1, TIMEOUT, "PUBLISH to count 1") == 1

        ws = ws_clients(unix_gate.ws_url + "?uuid=after")
        raw = event_of(ws, staying, "after the other left")
        assert json.loads(raw)["uuid"] == "after"
    finally:
        control.connection_pool.disconnect()
