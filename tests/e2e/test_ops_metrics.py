"""The operators' listener switched on by metrics_server: /healthz tells
whether both listeners serve, /metrics gives the gateway's counters in the
Prometheus text format, and without the element no such listener exists."""

import json
import os
import pathlib
import re
import resource
import socket
import time
import urllib.error
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

import fastcgi
from clients import TIMEOUT, Subscriber, redis_cli
from handshake import upgrade_request
from service import START_TIMEOUT, accepts, free_port, wait_until

DASHBOARD = pathlib.Path(__file__).resolve().parents[2] / "examples" / "grafana-dashboard.json"


def start_with_ops(start_wsgate, ready=True, **config):
    """A wsgate with a metrics listener on a free port; returns it and the port."""
    port = free_port()
    gate = start_wsgate(ready=ready, settings={"metrics_server": "127.0.0.1:%d" % port}, **config)
    wait_until(lambda: accepts(port), START_TIMEOUT, "the metrics listener to accept")
    return gate, port


def http_get(port, path, method="GET"):
    """(status, body text) of one request to the metrics listener."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method)
    try:
        with urllib.request.urlopen(request, timeout=TIMEOUT) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def scrape(port):
    """{(sample name, sorted label pairs): value} of one /metrics answer,
    parsed by the Prometheus client library; every family is checked on the way."""
    status, text = http_get(port, "/metrics")
    assert status == 200
    samples = {}
    for family in text_string_to_metric_families(text):
        assert family.name.startswith(("wsgate_", "process_")), family.name
        for sample in family.samples:
            if family.type == "counter" and not sample.name.endswith("_created"):
                assert sample.name.endswith("_total"), sample.name
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples


def value(samples, name, **labels):
    return samples[(name, tuple(sorted(labels.items())))]


def listening_ports(pid):
    """The TCP ports the process listens on, from /proc."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                listening = fields[3] == "0A"
                if listening and fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def raw_handshake(port, origin):
    """The status line of an upgrade request with `origin`, or of a plain GET when None."""
    host = "127.0.0.1:%d" % port
    request = upgrade_request(host, origin=origin) if origin is not None else (
        "GET /proxy HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(request)
        return sock.makefile("rb").readline().decode().rstrip()


def test_healthz_answers_ok_while_both_listeners_serve(start_wsgate):
    gate, port = start_with_ops(start_wsgate)
    assert http_get(port, "/healthz") == (200, "ok\n")
    assert http_get(port, "/healthz", method="POST")[0] == 405
    assert http_get(port, "/other")[0] == 404
    assert listening_ports(gate.proc.pid) == {gate.admin_port, gate.http_port, port}


@pytest.mark.parametrize("taken, reason", [
    ("admin_server", "control server not listening: "),
    ("http_server", "http server not listening: "),
])
def test_healthz_reports_a_listener_that_could_not_bind(start_wsgate, taken, reason):
    with socket.socket() as occupier:
        occupier.bind(("127.0.0.1", 0))
        occupier.listen()
        address = "127.0.0.1:%d" % occupier.getsockname()[1]
        gate, port = start_with_ops(start_wsgate, ready=False, **{taken: address})
        # Until the listener has tried, the answer is 503 "... starting".
        status, body = wait_until(lambda: (lambda answer: reason in answer[1] and answer)(http_get(port, "/healthz")),
                                  START_TIMEOUT, "the health check to see the failed listener")
        assert status == 503
        assert body.startswith(reason) and "address already in use" in body.lower(), body
        assert gate.proc.poll() is None


def test_metrics_count_clients_messages_pushes_and_fastcgi(start_wsgate, fake_fcgi, ws_clients):
    app = fake_fcgi(lambda request: fastcgi.answer(b"answer"))
    gate, port = start_with_ops(start_wsgate, fcgi_server=app.address, script_filename="/srv/app.php",
                                origins="http://allowed.example")
    before = scrape(port)
    assert abs(value(before, "wsgate_start_time_seconds") - time.time()) < 60
    assert value(before, "wsgate_websocket_clients") == 0
    subscriber = Subscriber(gate.admin_port, "*")
    try:
        wait_until(lambda: value(scrape(port), "wsgate_control_subscribers") == 1, 10, "the subscriber to count")
        ws = ws_clients(gate.ws_url + "?uuid=counted", origin="http://allowed.example")
        ws.send("hello")
        assert ws.recv() == "answer"
        assert subscriber.next_message() is not None
    finally:
        subscriber.close()
    assert redis_cli(gate.admin_port, "SET", "counted", "pushed") == "OK"
    assert ws.recv() == "pushed"
    assert raw_handshake(gate.http_port, "http://evil.example").startswith("HTTP/1.1 403")
    assert raw_handshake(gate.http_port, None).startswith("HTTP/1.1 400")

    after = scrape(port)

    def moved(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    assert value(after, "wsgate_websocket_clients") == 1
    assert moved("wsgate_websocket_connections_accepted_total") == 1
    assert moved("wsgate_websocket_connections_refused_total", reason="origin") == 1
    assert moved("wsgate_websocket_connections_refused_total", reason="bad_handshake") == 1
    assert moved("wsgate_websocket_messages_received_total") == 1
    assert moved("wsgate_websocket_received_bytes_total") == len("hello")
    assert moved("wsgate_pushes_total", result="delivered") == 2
    assert moved("wsgate_pushes_total", result="failed") == 0
    assert moved("wsgate_websocket_pushed_bytes_total") == len("answer") + len("pushed")
    assert moved("wsgate_events_published_total") == 1
    assert moved("wsgate_control_commands_total", command="set") == 1
    assert moved("wsgate_control_commands_total", command="subscribe") == 1
    assert value(after, "wsgate_control_connections") >= 0
    assert moved("wsgate_fastcgi_requests_total", result="answered") == 1
    assert moved("wsgate_fastcgi_request_duration_seconds_count") == 1
    assert value(after, "wsgate_fastcgi_request_duration_seconds_bucket", le="+Inf") == 1
    assert 0 < value(after, "wsgate_fastcgi_request_duration_seconds_sum") < TIMEOUT
    # INFO reads the same counters.
    info = dict(line.split(":", 1) for line in redis_cli(gate.admin_port, "INFO", "stats").splitlines()
                if ":" in line)
    assert int(info["messages_received"]) == value(after, "wsgate_websocket_messages_received_total")
    assert int(info["pushes"]) == value(after, "wsgate_pushes_total", result="delivered")
    assert int(info["bytes_received"]) == value(after, "wsgate_websocket_received_bytes_total")


def vm_rss_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


def test_metrics_give_the_process_figures_and_the_build(start_wsgate, ws_clients):
    started = time.time()
    gate, port = start_with_ops(start_wsgate)
    clients = [ws_clients(gate.ws_url + "?uuid=fd%d" % i) for i in range(5)]
    wait_until(lambda: redis_cli(gate.admin_port, "NUMBER") == str(len(clients)), 10, "the clients to register")
    samples = scrape(port)
    pid = gate.proc.pid
    open_fds = len(os.listdir("/proc/%d/fd" % pid))
    # The scrape's own connection and the kernel's view may differ by a few.
    assert abs(value(samples, "process_open_fds") - open_fds) <= 3
    assert value(samples, "process_open_fds") >= len(clients) + 3
    assert value(samples, "process_max_fds") == resource.prlimit(pid, resource.RLIMIT_NOFILE)[0]
    assert 0.5 < value(samples, "process_resident_memory_bytes") / vm_rss_bytes(pid) < 2
    assert value(samples, "process_virtual_memory_bytes") > value(samples, "process_resident_memory_bytes")
    assert started - 2 <= value(samples, "process_start_time_seconds") <= time.time() + 2
    # In seconds, not clock ticks: no more than every core for the whole run.
    assert 0 <= value(samples, "process_cpu_seconds_total") <= (time.time() - started) * os.cpu_count()
    assert value(samples, "wsgate_build_info", version="0.0.6") == 1
    assert value(samples, "wsgate_log_lines_dropped_total") == 0
    info = dict(line.split(":", 1) for line in redis_cli(gate.admin_port, "INFO", "stats").splitlines()
                if ":" in line)
    assert info["log_lines_dropped"] == "0"


def test_without_the_element_there_is_no_metrics_listener(start_wsgate):
    gate = start_wsgate()
    assert listening_ports(gate.proc.pid) == {gate.admin_port, gate.http_port}
    assert "metrics server" not in gate.log()



def test_the_example_dashboard_plots_metrics_the_service_exports(start_wsgate):
    _, port = start_with_ops(start_wsgate)
    exported = {name for name, _ in scrape(port)}
    panels = json.loads(DASHBOARD.read_text())["panels"]
    plotted = {name for panel in panels for target in panel["targets"]
               for name in re.findall(r"wsgate_\w+", target["expr"])}
    assert plotted and plotted <= exported, plotted - exported
