"""Groups joined as a client connects: the strings of its token's `groups`
claim, and the X-Wsgate-Groups header of the authorizer's answer (php-fpm)
and of the connect call's answer (a fake application). Each join is
published as an event; hostile values (names over 200 bytes, more names
than max_groups_per_client, claim entries that are no strings, a claim that
is no array) are passed over with one log line, and the client still
connects and takes pushes."""

import json
import re
from urllib.parse import quote

import pytest

import tokens
from clients import TIMEOUT, redis_cli
from fastcgi import answer
from service import wait_until
from test_app_request import HeaderClient

EVENTS = "presence"


def groups_of(gate, uuid):
    return redis_cli(gate.admin_port, "GROUP", "OF", uuid).split()


def wait_groups(gate, uuid, expected):
    wait_until(lambda: sorted(groups_of(gate, uuid)) == sorted(expected), TIMEOUT,
               "%s to be in %s, not %s" % (uuid, expected, groups_of(gate, uuid)))


def joins(events, count):
    """The (uuid, group) of the next `count` join events."""
    seen = []
    while len(seen) < count:
        raw = events.next_message(TIMEOUT)
        assert raw is not None, seen
        event = json.loads(raw)
        if event["type"] == "join":
            seen.append((event["uuid"], event["group"]))
    return seen


def takes_pushes(gate, client, uuid):
    assert redis_cli(gate.admin_port, "SET", uuid, "still here") == "OK"
    assert client.recv() == "still here"


@pytest.fixture
def token_gate(start_wsgate, tmp_path):
    """start(settings, **config) -> a gate that takes HS256 tokens; an
    application only when `config` names one."""
    secret = tmp_path / "secret"
    secret.write_text(tokens.SECRET + "\n")

    def start(settings=None, **config):
        return start_wsgate(settings={"client_token_secret": "file:%s" % secret, "events_channel": EVENTS,
                                      **(settings or {})}, **config)
    return start


def token_url(gate, groups):
    claims = tokens.claims(sub="user-7")
    if groups is not None:
        claims["groups"] = groups
    return gate.ws_url + "?token=" + tokens.sign("HS256", tokens.SECRET, claims)


def test_the_tokens_groups_claim_puts_the_client_in_each(token_gate, ws_clients, subscribers):
    gate = token_gate()
    events = subscribers(gate.admin_port, EVENTS)
    client = ws_clients(token_url(gate, ["room-1", "staff", "caf\u00e9-\"\u2603\""]))
    wait_groups(gate, "user-7", ["room-1", "staff", "caf\u00e9-\"\u2603\""])
    assert joins(events, 3) == [("user-7", "room-1"), ("user-7", "staff"), ("user-7", "caf\u00e9-\"\u2603\"")]
    assert redis_cli(gate.admin_port, "GROUP", "SET", "staff", "to the staff") == "1"
    assert client.recv() == "to the staff"
    assert "joined its groups without" not in gate.log()


# Each row: the claim, the groups the client ends in, and how many of its
# entries were passed over (max_groups_per_client is 3).
HOSTILE_CLAIMS = [
    (["a", "x" * 300, "b"], ["a", "b"], 1),
    (["n%d" % i for i in range(100)], ["n0", "n1", "n2"], 97),
    ([1, None, True, {"name": "x"}, ["y"], "real", 2.5e3], ["real"], 6),
    ("room-1", [], 1),
    ({"room": "1"}, [], 1),
    (["", "a", "a"], ["a"], 1),
    (["x" * 200], ["x" * 200], 0),
]


@pytest.mark.parametrize("claim,expected,passed_over", HOSTILE_CLAIMS,
                         ids=["long name", "100 names", "no strings", "a string", "an object", "empty and twice",
                              "200 bytes"])
def test_a_hostile_groups_claim_is_bounded_and_the_client_connects(token_gate, ws_clients, claim, expected,
                                                                   passed_over):
    gate = token_gate({"max_groups_per_client": "3"})
    client = ws_clients(token_url(gate, claim))
    wait_until(lambda: redis_cli(gate.admin_port, "NUMBER") == "1", TIMEOUT, "the client to register")
    if passed_over:
        gate.wait_log(re.compile(r"client 127\.0\.0\.1:\d+\[user-7\] joined its groups without %d of them: "
                                 r"no group name, over 200 bytes or past 3 groups" % passed_over))
    wait_groups(gate, "user-7", expected)
    takes_pushes(gate, client, "user-7")


# Admits every handshake as user-7 in the groups the query's `groups` names.
AUTHORIZE_PHP = r"""<?php
if (($_SERVER['WSGATE_EVENT'] ?? '') === 'authorize') {
    $query = [];
    parse_str($_SERVER['QUERY_STRING'] ?? '', $query);
    header('X-Wsgate-Client-Id: user-7');
    if (isset($query['groups'])) header('X-Wsgate-Groups: ' . $query['groups']);
    exit;
}
"""


@pytest.mark.parametrize("header,expected", [
    ("a, b", ["a", "b"]),
    (" a ,,\tb , a,", ["a", "b"]),
    (",".join("g%d" % i for i in range(100)), ["g0", "g1", "g2"]),
    ("y" * 300 + ", short", ["short"]),
])
def test_the_authorizers_header_puts_the_client_in_its_groups(start_wsgate, php_fpm, tmp_path, header, expected):
    script = tmp_path / "authorize.php"
    script.write_text(AUTHORIZE_PHP)
    gate = start_wsgate(fcgi_server=php_fpm, script_filename=str(script),
                        settings={"fcgi_authorize": "on", "max_groups_per_client": "3"})
    client = HeaderClient(gate.ws_url + "?groups=" + quote(header), [])
    try:
        wait_groups(gate, "user-7", expected)
        takes_pushes(gate, client, "user-7")
    finally:
        client.close()


def test_the_connect_calls_header_adds_to_the_tokens_groups(token_gate, fake_fcgi, ws_clients, subscribers):
    def reply(request):
        if request.params.get("WSGATE_EVENT") == "connect":
            return answer(b"welcome", b"Content-Type: text/plain\r\nX-Wsgate-Groups: order-42 , staff,room-1\r\n")
        return answer(b"")
    app = fake_fcgi(reply)
    gate = token_gate({"fcgi_events": "connect", "max_groups_per_client": "3"}, fcgi_server=app.address,
                      script_filename="/app.php")
    events = subscribers(gate.admin_port, EVENTS)
    client = ws_clients(token_url(gate, ["room-1", "x" * 201]))
    assert client.recv() == "welcome"
    wait_groups(gate, "user-7", ["room-1", "order-42", "staff"])
    assert joins(events, 3) == [("user-7", "room-1"), ("user-7", "order-42"), ("user-7", "staff")]
    # The over-long name of the token, once; room-1 named twice is no loss.
    gate.wait_log(re.compile(r"client 127\.0\.0\.1:\d+\[user-7\] joined its groups without 1 of them: .*"))
    assert gate.log().count("joined its groups without") == 1
    takes_pushes(gate, client, "user-7")
