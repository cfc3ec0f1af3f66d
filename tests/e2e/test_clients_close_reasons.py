"""close_reasons: when on, the close frames the service sends on its own
account say why, so a page can tell whether to reconnect; off, those frames
stay empty (clients report 1005)."""

import pytest

from clients import push_until_received, redis_cli


def registered(gate, ws, uuid):
    push_until_received(lambda: redis_cli(gate.admin_port, "SET", uuid, "ready"), ws, "ready")


def close_frame(ws):
    """Reads to the end of the connection; the close frame that came."""
    assert ws.closed_by_peer()
    return ws.ws.close_rcvd


def closed_by_del(gate, ws_clients):
    ws = ws_clients(gate.ws_url + "?uuid=gone")
    registered(gate, ws, "gone")
    assert redis_cli(gate.admin_port, "DEL", "gone") == "OK"
    return close_frame(ws)


def closed_by_replacement(gate, ws_clients):
    first = ws_clients(gate.ws_url + "?uuid=twin")
    registered(gate, first, "twin")
    second = ws_clients(gate.ws_url + "?uuid=twin")
    frame = close_frame(first)
    registered(gate, second, "twin")
    return frame


def closed_for_binary(gate, ws_clients):
    ws = ws_clients(gate.ws_url + "?uuid=bin")
    registered(gate, ws, "bin")
    ws._run(ws.ws.send(b"\x00\x01"))
    return close_frame(ws)


CASES = [
    (closed_by_del, 1000, "closed by server"),
    (closed_by_replacement, 4000, "replaced"),
    (closed_for_binary, 1003, "binary messages are not accepted"),
]


@pytest.mark.parametrize("close, code, reason", CASES, ids=[case[2] for case in CASES])
def test_each_close_says_why_with_close_reasons(start_wsgate, ws_clients, close, code, reason):
    gate = start_wsgate(settings={"close_reasons": "on"})
    frame = close(gate, ws_clients)
    assert frame is not None, gate.log()
    assert (frame.code, frame.reason) == (code, reason)


@pytest.mark.parametrize("close", [case[0] for case in CASES], ids=[case[2] for case in CASES])
def test_without_close_reasons_the_frames_stay_empty(start_wsgate, ws_clients, close):
    gate = start_wsgate()
    frame = close(gate, ws_clients)
    assert (frame.code, frame.reason) == (1005, "")
