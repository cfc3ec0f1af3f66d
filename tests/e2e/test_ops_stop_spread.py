"""stop_spread_seconds: a SIGTERM closes the WebSocket listener and then the
clients one after another over the spread, each with 1012 "service
restart", while the control port still serves them and their disconnect
events and calls go out; SIGINT still stops at once; bad values are
configuration errors."""

import asyncio
import json
import signal
import struct
import subprocess
import time

import pytest

import fastcgi
from crowd import OP_CLOSE, HandshakeRefused, LoopThread, RespPeer, WsPeer, read_reply, resp_command
from clients import redis_cli
from service import LOG_PREFIX, config_xml, free_port, wait_until

pytestmark = pytest.mark.concurrency

RESTART_CLOSE = struct.pack(">H", 1012) + b"service restart"
GOING_AWAY_CLOSE = struct.pack(">H", 1001) + b"going away"
CHANNEL = "presence"
# How long a test waits for the last close: the spread, the stop's 10 s,
# and room for a loaded machine.
CLOSE_WAIT = 60


async def close_time(peer):
    """When the peer's close frame came (time.monotonic()) and its payload;
    (when, None) when the connection ended without one."""
    while True:
        try:
            opcode, payload = await peer.recv()
        except (asyncio.IncompleteReadError, ConnectionError):
            return time.monotonic(), None
        if opcode == OP_CLOSE:
            return time.monotonic(), payload


async def connect_all(gate, count, prefix):
    return await asyncio.gather(*(WsPeer.connect("127.0.0.1", gate.http_port, "uuid=%s%d" % (prefix, i))
                                  for i in range(count)))


async def subscribe(port, channel):
    subscriber = await RespPeer.connect("127.0.0.1", port)
    subscriber.writer.write(resp_command("SUBSCRIBE", channel))
    await subscriber.writer.drain()
    assert await read_reply(subscriber.reader) == [b"subscribe", channel.encode(), 1]
    return subscriber


async def disconnect_reasons(subscriber):
    """The reason of every disconnect event until the control port closes."""
    reasons = []
    while True:
        try:
            reply = await read_reply(subscriber.reader)
        except (asyncio.IncompleteReadError, ConnectionError):
            return reasons
        if reply[0] != b"message" or reply[2] == b"PING":  # the keep-alive pings of a subscriber
            continue
        event = json.loads(reply[2])
        if event["type"] == "disconnect":
            reasons.append(event["reason"])


def connected(gate, count):
    return wait_until(lambda: redis_cli(gate.admin_port, "NUMBER") == str(count), 30,
                      "%d clients to be connected" % count)


def test_sigterm_spreads_the_closes_over_the_setting(start_wsgate):
    spread, count = 5, 500
    gate = start_wsgate(settings={"stop_spread_seconds": spread, "events_channel": CHANNEL})
    loop = LoopThread()
    try:
        subscriber = loop.run(subscribe(gate.admin_port, CHANNEL), 10)
        events = asyncio.run_coroutine_threadsafe(disconnect_reasons(subscriber), loop.loop)
        peers = loop.run(connect_all(gate, count, "spread"), 60)
        closes = [asyncio.run_coroutine_threadsafe(close_time(peer), loop.loop) for peer in peers]
        connected(gate, count)
        time.sleep(0.5)
        assert not any(close.done() for close in closes), "a client was closed before the signal"

        signaled = time.monotonic()
        gate.signal(signal.SIGTERM)
        # The listener closed at once: a new client is refused, while the spread goes on.
        wait_until(lambda: any(close.done() for close in closes), 10, "the first close")
        with pytest.raises((HandshakeRefused, OSError)):
            loop.run(WsPeer.connect("127.0.0.1", gate.http_port, "uuid=late"), 10)
        assert gate.proc.poll() is None

        results = [close.result(CLOSE_WAIT) for close in closes]
        assert gate.wait_exit() == 0
        exited = time.monotonic()
    finally:
        loop.close()

    assert [payload for _, payload in results] == [RESTART_CLOSE] * count
    times = sorted(when - signaled for when, _ in results)
    assert times[0] < 1.5, times[:5]
    assert times[-1] > 3, times[-5:]
    # Late under load is possible, early is not: by 1.5 s only 30 % are due.
    assert sum(1 for t in times if t < 1.5) < count * 0.6, times
    assert exited >= signaled + times[-1]
    # The control port served until the last: every disconnect reached the subscriber.
    assert events.result(10) == ["going away"] * count
    messages = gate.messages()
    assert messages.index("catch exit signal") < messages.index("redis server will shutdown")
    assert messages[-1] == "all server shutdown"


def test_the_spread_makes_the_disconnect_calls(start_wsgate, fake_fcgi):
    app = fake_fcgi(lambda request: fastcgi.answer(b""))
    gate = start_wsgate(fcgi_server=app.address, script_filename="/srv/app.php",
                        settings={"stop_spread_seconds": 2, "fcgi_events": "disconnect"})
    loop = LoopThread()
    try:
        peers = loop.run(connect_all(gate, 20, "called"), 30)
        closes = [asyncio.run_coroutine_threadsafe(close_time(peer), loop.loop) for peer in peers]
        connected(gate, 20)
        gate.signal(signal.SIGTERM)
        assert [close.result(CLOSE_WAIT)[1] for close in closes] == [RESTART_CLOSE] * 20
        assert gate.wait_exit() == 0
    finally:
        loop.close()
    calls = app.wait_requests(20)
    assert sorted((call.params["WSGATE_EVENT"], call.params["WSGATE_REASON"], call.params["QUERY_STRING"])
                  for call in calls) == sorted(("disconnect", "going away", "uuid=called%d&" % i)
                                               for i in range(20))


@pytest.mark.parametrize("settings", [{"stop_spread_seconds": 30}, {}], ids=["spread", "default"])
def test_sigint_and_the_default_stop_at_once_with_going_away(start_wsgate, settings):
    gate = start_wsgate(settings=settings)
    loop = LoopThread()
    try:
        peers = loop.run(connect_all(gate, 20, "now"), 30)
        closes = [asyncio.run_coroutine_threadsafe(close_time(peer), loop.loop) for peer in peers]
        connected(gate, 20)
        gate.signal(signal.SIGINT if settings else signal.SIGTERM)
        # Within the stop's own bound, far less than the 30 s spread.
        assert gate.wait_exit() == 0
        assert [close.result(10)[1] for close in closes] == [GOING_AWAY_CLOSE] * 20
    finally:
        loop.close()


@pytest.mark.parametrize("value, shown", [
    ("-5", "-5"), ("3601", "3601"), ("99999999999999999999999", "99999999999999999999999"),
    ("five", "five"), ("5s", "5s"), ("", ""),
])
def test_a_bad_spread_is_a_configuration_error(wsgate_binary, tmp_path, value, shown):
    (tmp_path / "config.xml").write_text(config_xml("127.0.0.1:%d" % free_port(), "127.0.0.1:%d" % free_port(),
                                                    settings={"stop_spread_seconds": value}))
    result = subprocess.run([wsgate_binary, "-config", "config.xml"], cwd=tmp_path, capture_output=True,
                            text=True, timeout=20)
    assert result.returncode == 1
    assert [LOG_PREFIX.sub("", line) for line in result.stdout.splitlines()] == \
        ['stop_spread_seconds: invalid value "%s"; expected a number from 0 to 3600' % shown]
