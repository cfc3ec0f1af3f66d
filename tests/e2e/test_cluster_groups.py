"""GROUP across three wsgate nodes on a real redis-server: members on every
node, a GROUP SET from a fourth control connection that reaches each member
once, ADD and REMOVE that reach the node holding the client, COUNT, MEMBERS,
OF and LIST for the whole cluster after joins, leaves, a disconnect and a
killed node, and a GROUP DEL that disconnects members on other nodes."""

from service import wait_until
from test_cluster import broker, connect, control, nodes, number_is, opened  # noqa: F401 (fixtures)

# What a node keeps in Redis is written and read every second and lives 3 s.
VIEW_WAIT = 10.0
QUIET = 0.5


def view_is(gates, opened, args, expected):  # noqa: F811
    """Waits until `args` answers `expected` on each of `gates`."""
    for gate in gates:
        ctl = control(gate, opened)
        wait_until(lambda: ctl.execute_command(*args) == expected, VIEW_WAIT,
                   "%s on %d to be %r" % (" ".join(args), gate.admin_port, expected))


def test_members_on_three_nodes(nodes, opened):  # noqa: F811
    gates = nodes.start(3)
    members = {"m0": connect(gates[0], opened, "m0"), "m1": connect(gates[1], opened, "m1"),
               "m2": connect(gates[2], opened, "m2")}
    outsider = connect(gates[1], opened, "x1")
    number_is(gates[0], opened, 4)
    first = control(gates[0], opened)
    # Counted on the node that holds the client; the others are sent on.
    assert first.execute_command("GROUP", "ADD", "room", "m0", "m1", "m2", "nobody") == 1
    view_is(gates, opened, ("GROUP", "MEMBERS", "room"), [b"m0", b"m1", b"m2"])
    view_is(gates, opened, ("GROUP", "COUNT", "room"), 3)
    view_is(gates, opened, ("GROUP", "OF", "m2"), [b"room"])
    view_is(gates, opened, ("GROUP", "LIST"), [b"room"])

    fourth = control(gates[1], opened)
    assert fourth.execute_command("GROUP", "SET", "room", "hello") == 1
    for uuid, client in members.items():
        assert client.recv() == "hello", uuid
        assert client.try_recv(QUIET) is None, uuid  # once, not once per node
    assert outsider.try_recv(QUIET) is None

    assert first.execute_command("GROUP", "REMOVE", "room", "m2") == 0
    view_is(gates, opened, ("GROUP", "MEMBERS", "room"), [b"m0", b"m1"])
    members.pop("m1").close()
    view_is(gates, opened, ("GROUP", "MEMBERS", "room"), [b"m0"])
    assert fourth.execute_command("GROUP", "ADD", "room", "m2") == 0
    view_is(gates, opened, ("GROUP", "COUNT", "room"), 2)

    nodes.kill(gates[2])
    assert members["m2"].closed_by_peer(VIEW_WAIT)
    view_is(gates[:2], opened, ("GROUP", "MEMBERS", "room"), [b"m0"])
    view_is(gates[:2], opened, ("GROUP", "OF", "m2"), [])

    assert fourth.execute_command("GROUP", "DEL", "room") == b"OK"
    assert members["m0"].closed_by_peer(VIEW_WAIT)
    view_is(gates[:2], opened, ("GROUP", "LIST"), [])
    outsider.send("still connected")
    number_is(gates[0], opened, 1)
