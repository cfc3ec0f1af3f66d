"""GROUP on one node: its subcommands and their replies as a table of cases
sent with the `redis` package, the bound and the name limit, pushes and
disconnects of a group's members, memberships that end with the connection
and do not pass to a replacement under the same id, the join and leave
events, the figures in INFO and /metrics, and the generic calls of phpredis
and ioredis."""

import asyncio
import json
import subprocess
import urllib.request

import pytest
import redis

from crowd import LoopThread, WsPeer
from service import free_port, wait_until

WAIT = 10.0
EVENTS = "presence"


@pytest.fixture
def gate(start_wsgate):
    return start_wsgate(settings={"events_channel": EVENTS, "max_groups_per_client": 2})


def connect(gate, ws_clients, control, *uuids):
    """WebSocket clients under `uuids`, each registered once this returns."""
    before = control.execute_command("NUMBER")
    clients = {uuid: ws_clients(gate.ws_url + "?uuid=" + uuid) for uuid in uuids}
    wait_until(lambda: control.execute_command("NUMBER") == before + len(uuids), WAIT, "the clients to register")
    return clients


def command(control, *args):
    """The reply, or the error text of a refusal."""
    try:
        return control.execute_command(*args)
    except redis.ResponseError as error:
        return "-" + str(error)


# Run in order on one gateway with clients a, b and c; each row is the
# command and its reply. max_groups_per_client is 2.
CASES = [
    (("GROUP", "ADD", "room", "a", "b"), 2),
    (("GROUP", "ADD", "room", "a"), 0),                      # adding twice
    (("GROUP", "ADD", "room", "a", "a", "nobody", "c"), 1),  # an unknown id and a repeated one
    (("GROUP", "COUNT", "room"), 3),
    (("GROUP", "MEMBERS", "room"), [b"a", b"b", b"c"]),
    (("GROUP", "REMOVE", "room", "c", "nobody"), 1),
    (("GROUP", "REMOVE", "room", "c"), 0),                   # not a member
    (("GROUP", "REMOVE", "hall", "a"), 0),                   # no such group
    (("GROUP", "COUNT", "empty"), 0),
    (("GROUP", "MEMBERS", "empty"), []),
    (("group", "of", "a"), [b"room"]),
    (("GROUP", "OF", "c"), []),
    (("GROUP", "OF", "nobody"), []),
    (("GROUP", "ADD", "hall", "a"), 1),
    (("GROUP", "LIST"), [b"hall", b"room"]),
    (("GROUP", "ADD", "third", "b", "a"), "-a client would be in more groups than max_groups_per_client"),
    (("GROUP", "OF", "b"), [b"room"]),                       # the refused ADD changed nothing
    (("GROUP", "REMOVE", "hall", "a"), 1),
    (("GROUP", "LIST"), [b"room"]),                          # an empty group does not exist
    (("GROUP", "ADD", "x" * 200, "c"), 1),
    (("GROUP", "ADD", "x" * 201, "c"), "-group name must be 1 to 200 bytes"),
    (("GROUP", "ADD", "", "c"), "-group name must be 1 to 200 bytes"),
    (("GROUP", "REMOVE", "x" * 200, "c"), 1),
    (("GROUP", "ADD", "room"), "-wrong number of arguments for 'group|add' command"),
    (("GROUP", "REMOVE", "room"), "-wrong number of arguments for 'group|remove' command"),
    (("GROUP", "SET", "room"), "-wrong number of arguments for 'group|set' command"),
    (("GROUP", "SET", "room", "a", "b"), "-wrong number of arguments for 'group|set' command"),
    (("GROUP", "DEL"), "-wrong number of arguments for 'group|del' command"),
    (("GROUP", "COUNT", "a", "b"), "-wrong number of arguments for 'group|count' command"),
    (("GROUP", "MEMBERS"), "-wrong number of arguments for 'group|members' command"),
    (("GROUP", "OF"), "-wrong number of arguments for 'group|of' command"),
    (("GROUP", "LIST", "room"), "-wrong number of arguments for 'group|list' command"),
    (("GROUP", "JOIN", "room"), "-unknown subcommand 'JOIN'. Try GROUP HELP."),
    (("GROUP", "a\r\nb"), "-unknown subcommand 'a  b'. Try GROUP HELP."),
    (("GROUP",), "-wrong number of arguments for 'group' command"),
    (("GROUP", "COUNT", "room"), 2),
]


def test_command_cases(gate, ws_clients, redis_clients):
    control = redis_clients(gate.admin_port)
    connect(gate, ws_clients, control, "a", "b", "c")
    for args, reply in CASES:
        assert command(control, *args) == reply, args
    help_lines = command(control, "GROUP", "HELP")
    assert help_lines[0].startswith(b"GROUP <subcommand>") and len(help_lines) == 19
    assert control.ping()  # the connection is fine after every refusal


def test_set_reaches_members_only_and_del_disconnects_them(gate, ws_clients, redis_clients):
    control = redis_clients(gate.admin_port)
    clients = connect(gate, ws_clients, control, "a", "b", "c")
    assert command(control, "GROUP", "ADD", "room", "a", "b") == 2
    assert command(control, "GROUP", "SET", "room", "hi \x00 there") == 2
    assert command(control, "GROUP", "SET", "hall", "nobody hears") == 0
    assert clients["a"].recv() == "hi \x00 there"
    assert clients["b"].recv() == "hi \x00 there"
    assert clients["c"].try_recv(0.3) is None
    assert command(control, "GROUP", "DEL", "room") == b"OK"
    assert clients["a"].closed_by_peer() and clients["b"].closed_by_peer()
    assert command(control, "GROUP", "COUNT", "room") == 0
    assert command(control, "NUMBER") == 1
    assert command(control, "GROUP", "DEL", "room") == b"OK"  # an empty group: nothing to do
    clients["c"].send("still here")


# More members than one task pushes to alone, so each io thread pushes to
# its own, among clients that are in no group.
CROWD = 600
CROWD_MEMBERS = [f"p{i}" for i in range(CROWD) if i % 3]


async def each(coroutines):
    return await asyncio.gather(*coroutines)


async def messages_within(peer, seconds):
    """The payloads of the text frames that arrive before `seconds` of quiet."""
    got = []
    try:
        while True:
            _, payload = await asyncio.wait_for(peer.recv(), seconds)
            got.append(payload)
    except asyncio.TimeoutError:
        return got


def test_set_to_a_large_group_reaches_each_member_once_in_order(start_wsgate, redis_clients):
    gate = start_wsgate()
    control = redis_clients(gate.admin_port)
    loop = LoopThread()
    try:
        peers = loop.run(each(WsPeer.connect("127.0.0.1", gate.http_port, f"uuid=p{i}") for i in range(CROWD)), 60)
        wait_until(lambda: control.execute_command("NUMBER") == CROWD, WAIT, "the clients to register")
        assert command(control, "GROUP", "ADD", "crowd", *CROWD_MEMBERS) == len(CROWD_MEMBERS)
        before = control.info("stats")
        assert command(control, "GROUP", "SET", "crowd", "one") == len(CROWD_MEMBERS)
        assert command(control, "GROUP", "SET", "crowd", "two") == len(CROWD_MEMBERS)
        got = loop.run(each(messages_within(peer, 1.0) for peer in peers), 60)
        for i, messages in enumerate(got):
            assert messages == ([b"one", b"two"] if i % 3 else []), f"p{i}"
        # Every thread's pushes reach the counts, each push once.
        after = control.info("stats")
        assert after["pushes"] - before["pushes"] == 2 * len(CROWD_MEMBERS)
        assert after["bytes_pushed"] - before["bytes_pushed"] == 6 * len(CROWD_MEMBERS)
        assert after["pushes_failed"] == before["pushes_failed"]
    finally:
        loop.close()


def test_membership_ends_at_disconnect_and_replacement(gate, ws_clients, redis_clients, subscribers):
    control = redis_clients(gate.admin_port)
    events = subscribers(gate.admin_port, EVENTS)
    clients = connect(gate, ws_clients, control, "a", "b")
    assert command(control, "GROUP", "ADD", "room", "a", "b") == 2
    assert command(control, "GROUP", "ADD", "hall", "b") == 1
    clients["a"].close()
    wait_until(lambda: command(control, "GROUP", "MEMBERS", "room") == [b"b"], WAIT, "a to leave room")
    # A second client under b's id replaces it and starts in no group.
    ws_clients(gate.ws_url + "?uuid=b")
    assert clients["b"].closed_by_peer()
    assert command(control, "GROUP", "OF", "b") == []
    assert command(control, "GROUP", "LIST") == []
    assert command(control, "GROUP", "ADD", "room", "b") == 1

    seen = []
    while len(seen) < 7:
        raw = events.next_message(WAIT)
        assert raw is not None, seen
        event = json.loads(raw)
        if event["type"] in ("join", "leave"):
            seen.append((event["type"], event["uuid"], event["group"], event.get("reason")))
    assert seen == [("join", "a", "room", None), ("join", "b", "room", None), ("join", "b", "hall", None),
                    ("leave", "a", "room", "disconnected"),
                    ("leave", "b", "hall", "disconnected"), ("leave", "b", "room", "disconnected"),
                    ("join", "b", "room", None)]


def test_events_say_who_joined_and_why_one_left(gate, ws_clients, redis_clients, subscribers):
    control = redis_clients(gate.admin_port)
    client = connect(gate, ws_clients, control, "a")["a"]
    events = subscribers(gate.admin_port, EVENTS)
    assert command(control, "GROUP", "ADD", "room <1>", "a") == 1
    assert command(control, "GROUP", "REMOVE", "room <1>", "a") == 1
    joined = json.loads(events.next_message(WAIT), object_pairs_hook=list)
    left = json.loads(events.next_message(WAIT), object_pairs_hook=list)
    assert [key for key, _ in joined] == ["id", "uuid", "ip", "port", "vars", "type", "group", "time"]
    assert [key for key, _ in left] == ["id", "uuid", "ip", "port", "vars", "type", "group", "reason", "time"]
    joined, left = dict(joined), dict(left)
    assert (joined["type"], joined["uuid"], joined["group"], joined["port"]) == (
        "join", "a", "room <1>", str(client.local_port))
    assert (left["type"], left["group"], left["reason"]) == ("leave", "room <1>", "removed")


def test_info_and_metrics_count_groups_and_memberships(start_wsgate, ws_clients, redis_clients):
    metrics_port = free_port()
    gate = start_wsgate(settings={"metrics_server": "127.0.0.1:%d" % metrics_port})
    control = redis_clients(gate.admin_port)
    connect(gate, ws_clients, control, "a", "b")
    assert command(control, "GROUP", "ADD", "room", "a", "b") == 2
    assert command(control, "GROUP", "ADD", "hall", "a") == 1
    info = control.info("clients")
    assert (info["groups"], info["group_memberships"]) == (2, 3)
    text = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics_port, timeout=WAIT).read().decode()
    assert "\nwsgate_groups 2\n" in text and "\nwsgate_group_memberships 3\n" in text


PHP = r'''
$r = new Redis();
$r->connect("127.0.0.1", (int)$argv[1]);
echo json_encode([
  $r->rawCommand("GROUP", "ADD", "room", "a", "nobody"),
  $r->rawCommand("GROUP", "MEMBERS", "room"),
  $r->rawCommand("GROUP", "SET", "room", "from php"),
  $r->rawCommand("GROUP", "COUNT", "room"),
]);
'''

NODE = r'''
const Redis = require("ioredis");
const client = new Redis({host: "127.0.0.1", port: Number(process.argv[1]), retryStrategy: () => null});
(async () => {
  const seen = [await client.call("GROUP", "ADD", "room", "b"), await client.call("GROUP", "OF", "b"),
                await client.call("GROUP", "SET", "room", "from node")];
  try { await client.call("GROUP", "ADD"); } catch (error) { seen.push(error.message); }
  console.log(JSON.stringify(seen));
  client.disconnect();
})();
'''


def test_phpredis_and_ioredis_generic_calls(gate, ws_clients, redis_clients, node_modules):  # noqa: F811
    control = redis_clients(gate.admin_port)
    clients = connect(gate, ws_clients, control, "a", "b")
    php = subprocess.run(["php", "-r", PHP, str(gate.admin_port)], capture_output=True, text=True, timeout=30)
    assert json.loads(php.stdout) == [1, ["a"], 1, 1], php.stderr
    assert clients["a"].recv() == "from php"
    node = subprocess.run(["node", "-e", NODE, str(gate.admin_port)], capture_output=True, text=True, timeout=30,
                          env={"NODE_PATH": str(node_modules), "PATH": "/usr/bin:/bin"})
    assert json.loads(node.stdout) == [1, ["room"], 2, "ERR wrong number of arguments for 'group|add' command"], node.stderr
    assert clients["a"].recv() == "from node" and clients["b"].recv() == "from node"
