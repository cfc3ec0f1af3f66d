"""The configuration read again on SIGHUP: a renewed certificate for the
handshakes after it while an open wss connection keeps working, origins,
limits and token keys applied at once, restart-only elements named and kept,
a file with an error (half-written, binary, huge, a bad value) refused with
nothing changed and counted in INFO and /metrics, and 1,000 clients
receiving pushes through several reloads without one lost."""

import asyncio
import hashlib
import os
import re
import signal
import socket
import ssl
import struct
import urllib.request

import pytest

import tokens
from clients import TIMEOUT, WsClient, push_until_received, redis_cli
from crowd import OP_CLOSE, LoopThread, WsPeer
from handshake import handshake_answer
from service import config_xml, free_port, sanitizer_build, wait_until
from test_ops_tls import WssClient, make_certificate

APPLIED = "reload config applied"
REFUSED = "reload config refused, the running configuration is kept"


def rewrite(gate, **config):
    """Writes a new configuration file for `gate`, on its own listeners unless given."""
    config.setdefault("admin_server", "127.0.0.1:%d" % gate.admin_port)
    config.setdefault("http_server", "127.0.0.1:%d" % gate.http_port)
    with open(gate.config_path, "w") as f:
        f.write(config_xml(**config))


def reload(gate, outcome=APPLIED):
    """Sends SIGHUP and waits for the reload's last line, `outcome`."""
    count = sum(1 for m in gate.messages() if m == outcome) + 1
    gate.signal(signal.SIGHUP)
    gate.wait_log(outcome, count=count)


def info_fields(gate):
    text = redis_cli(gate.admin_port, "INFO")
    return dict(line.split(":", 1) for line in text.splitlines() if ":" in line)


def metric(text, name):
    found = re.search(r"(?m)^%s (\S+)$" % re.escape(name), text)
    assert found, "no %s in:\n%s" % (name, text)
    return float(found.group(1))


def metrics_text(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=TIMEOUT) as answer:
        return answer.read().decode()


def served_fingerprint(port):
    """The SHA-256 of the certificate a new TLS handshake on `port` is shown."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with context.wrap_socket(raw) as tls:
            return hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest()


def file_fingerprint(cert_path):
    return hashlib.sha256(ssl.PEM_cert_to_DER_cert(cert_path.read_text())).hexdigest()


def test_a_renewed_certificate_reaches_new_handshakes_and_an_open_connection_keeps_working(
        start_wsgate, tmp_path):
    cert, key = make_certificate(tmp_path, "server")
    first = file_fingerprint(cert)
    gate = start_wsgate(settings={"tls_cert_file": cert, "tls_key_file": key})
    assert served_fingerprint(gate.http_port) == first
    context = ssl.create_default_context(cafile=str(cert))
    before = WssClient("wss://127.0.0.1:%d/proxy?uuid=before" % gate.http_port, context)
    try:
        # Renewed in place, as an ACME client does.
        renewed_cert, renewed_key = make_certificate(tmp_path, "renewed")
        os.replace(renewed_cert, cert)
        os.replace(renewed_key, key)
        assert file_fingerprint(cert) != first
        reload(gate)
        assert served_fingerprint(gate.http_port) == file_fingerprint(cert)
        push_until_received(lambda: redis_cli(gate.admin_port, "SET", "before", "still here"), before, "still here")
        before.send("and talking")
        after = WssClient("wss://127.0.0.1:%d/proxy?uuid=after" % gate.http_port,
                          ssl.create_default_context(cafile=str(cert)))
        push_until_received(lambda: redis_cli(gate.admin_port, "SET", "after", "hello"), after, "hello")
        after.close()
    finally:
        before.close()


def test_a_certificate_that_does_not_load_changes_nothing(start_wsgate, tmp_path):
    cert, key = make_certificate(tmp_path, "server")
    first = file_fingerprint(cert)
    gate = start_wsgate(settings={"tls_cert_file": cert, "tls_key_file": key})
    other_cert, _ = make_certificate(tmp_path, "other")
    os.replace(other_cert, cert)  # a new certificate beside the old key: they do not match
    reload(gate, REFUSED)
    messages = gate.messages()
    assert messages[messages.index(REFUSED) - 1].startswith('tls_key_file "%s": ' % key), gate.log()
    assert served_fingerprint(gate.http_port) == first
    assert info_fields(gate)["reload_failures"] == "1"


def command_lines(gate):
    return [m for m in gate.messages() if " command version args " in m]


def test_the_log_level_follows_a_reload_and_a_refused_reload_keeps_the_running_one(start_wsgate, tmp_path):
    cert, key = make_certificate(tmp_path, "server")
    tls = {"tls_cert_file": cert, "tls_key_file": key}
    gate = start_wsgate(settings=tls)
    redis_cli(gate.admin_port, "VERSION")
    gate.wait_log(re.compile(r".* command version args .*"))
    before = len(command_lines(gate))
    # Turned down: the reload's own lines are info, so its outcome shows in INFO.
    rewrite(gate, settings={**tls, "log_level": "warn"})
    gate.signal(signal.SIGHUP)
    wait_until(lambda: info_fields(gate)["last_reload_time"] != "0", 10, "the reload")
    assert info_fields(gate)["last_reload_ok"] == "1"
    redis_cli(gate.admin_port, "VERSION")
    # A file that asks for debug but is refused after it was read (its key no
    # longer matches the certificate) leaves the log at warn.
    other_cert, _ = make_certificate(tmp_path, "other")
    os.replace(other_cert, cert)
    rewrite(gate, settings={**tls, "log_level": "debug"})
    reload(gate, REFUSED)
    redis_cli(gate.admin_port, "VERSION")
    # The log is written in order: once a later warn line is there, so would be the command's.
    rewrite(gate, settings={**tls, "max_clients": "many"})
    reload(gate, REFUSED)
    assert len(command_lines(gate)) == before, gate.log()
    assert APPLIED not in gate.messages()


def origin_status(gate, origin):
    return handshake_answer(gate.http_port, headers=[("Origin", origin)])[0]


def test_an_origin_added_and_one_removed_hold_for_the_next_handshake(start_wsgate):
    gate = start_wsgate(origins="http://old.example")
    assert origin_status(gate, "http://old.example") == 101
    assert origin_status(gate, "http://new.example") == 403
    rewrite(gate, origins="http://new.example")
    reload(gate)
    assert origin_status(gate, "http://new.example") == 101
    assert origin_status(gate, "http://old.example") == 403


def test_a_lowered_message_limit_holds_for_new_clients_and_open_ones_keep_theirs(start_wsgate, ws_clients):
    gate = start_wsgate(settings={"max_message_bytes": "1k"})
    before = ws_clients(gate.ws_url + "?uuid=before")
    rewrite(gate, settings={"max_message_bytes": "100"})
    reload(gate)
    after = ws_clients(gate.ws_url + "?uuid=after")
    after.send("x" * 500)
    assert after.wait_closed().code == 1009
    before.send("y" * 900)
    push_until_received(lambda: redis_cli(gate.admin_port, "SET", "before", "alive"), before, "alive")


def test_a_new_welcome_message_and_client_bound_apply_at_once(start_wsgate, ws_clients):
    gate = start_wsgate()
    first = ws_clients(gate.ws_url + "?uuid=first")
    rewrite(gate, settings={"welcome_message": "on", "max_clients": "2"})
    reload(gate)
    second = ws_clients(gate.ws_url + "?uuid=second")
    assert "second" in second.recv()
    # The client connected before the bound holds no place under it: the
    # bound counts from the reload on.
    ws_clients(gate.ws_url + "?uuid=third")
    assert handshake_answer(gate.http_port, "/proxy?uuid=fourth")[0] == 503
    assert first.try_recv(0.2) is None


def test_a_rotated_token_secret_takes_the_new_tokens_and_refuses_the_old(start_wsgate, tmp_path):
    old_secret, new_secret = tokens.SECRET, "a rotated secret of thirty-two bytes or more"
    gate = start_wsgate(settings={"client_token_secret": old_secret})
    old_token = tokens.sign("HS256", old_secret, tokens.claims(sub="u1"))
    new_token = tokens.sign("HS256", new_secret, tokens.claims(sub="u1"))
    assert handshake_answer(gate.http_port, "/proxy?token=" + old_token)[0] == 101
    assert handshake_answer(gate.http_port, "/proxy?token=" + new_token)[0] == 401
    rewrite(gate, settings={"client_token_secret": new_secret})
    reload(gate)
    assert handshake_answer(gate.http_port, "/proxy?token=" + new_token)[0] == 101
    assert handshake_answer(gate.http_port, "/proxy?token=" + old_token)[0] == 401
    assert new_secret not in gate.log() and old_secret not in gate.log()


def test_changed_listeners_are_named_and_the_running_ones_keep_serving(start_wsgate):
    gate = start_wsgate(settings={"fcgi_keep_conn": "off"})
    other_admin, other_http = free_port(), free_port()
    rewrite(gate, admin_server="127.0.0.1:%d" % other_admin, http_server="127.0.0.1:%d" % other_http,
            settings={"fcgi_keep_conn": "on", "max_message_bytes": "2k"})
    reload(gate)
    assert "reload config: admin_server, http_server, fcgi_keep_conn changed, kept as they run until a restart" \
        in gate.messages()
    assert redis_cli(gate.admin_port, "NUMBER") == "0"
    assert handshake_answer(gate.http_port)[0] == 101
    for port in (other_admin, other_http):
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=1).close()


def entity_bomb():
    """Ten levels of ten references each: 10^10 bytes once expanded."""
    levels = ['<!ENTITY e0 "%s">' % ("a" * 10)]
    levels += ['<!ENTITY e%d "%s">' % (i, ("&e%d;" % (i - 1)) * 10) for i in range(1, 10)]
    return ('<?xml version="1.0"?><!DOCTYPE config [%s]><config>&e9;</config>' % "".join(levels)).encode()


def hostile_files(tmp_path):
    """(name, write(path)) for files a reload must refuse."""
    def text(content):
        return lambda path: path.write_bytes(content)

    def sparse(path):
        with open(path, "wb") as f:
            f.truncate(4 << 30)  # 4 GiB of holes: costs no disk

    def over_the_bound(path):
        path.write_bytes(b"<config>" + b" " * (17 << 20) + b"</config>")
    return [
        ("half-written", text(config_xml("127.0.0.1:1", "127.0.0.1:2").encode()[:150])),
        ("binary", text(os.urandom(4096))),
        ("empty", text(b"")),
        ("bad value", text(b"<config><max_message_bytes>lots</max_message_bytes></config>")),
        ("entity bomb", text(entity_bomb())),
        ("huge", over_the_bound),
        ("sparse 4 GiB", sparse),
    ]


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) * 1024


def test_a_file_with_an_error_changes_nothing_and_is_counted(start_wsgate, tmp_path):
    metrics_port = free_port()
    gate = start_wsgate(origins="http://kept.example", settings={"metrics_server": "127.0.0.1:%d" % metrics_port,
                                                                 "max_message_bytes": "1k"})
    wait_until(lambda: metric(metrics_text(metrics_port), "wsgate_config_last_reload_success") == 1, TIMEOUT,
               "the metrics listener")
    fields = info_fields(gate)
    assert (fields["last_reload_time"], fields["last_reload_ok"], fields["reload_failures"]) == ("0", "1", "0")
    good = open(gate.config_path).read()
    rss_before = resident_bytes(gate.proc.pid)
    cases = hostile_files(tmp_path)
    for failures, (name, write) in enumerate(cases, start=1):
        write(tmp_path / "hostile")
        os.replace(tmp_path / "hostile", gate.config_path)
        reload(gate, REFUSED)
        messages = gate.messages()
        refused_at = len(messages) - 1 - messages[::-1].index(REFUSED)
        assert messages[refused_at - 1] not in ("reload config", APPLIED), (name, messages[refused_at - 1])
        fields = info_fields(gate)
        assert fields["last_reload_ok"] == "0", name
        assert fields["reload_failures"] == str(failures), name
        assert int(fields["last_reload_time"]) > 0
        text = metrics_text(metrics_port)
        assert metric(text, "wsgate_config_reload_failures_total") == failures
        assert metric(text, "wsgate_config_last_reload_success") == 0
        assert metric(text, "wsgate_config_last_reload_timestamp_seconds") == int(fields["last_reload_time"])
    assert "configure xml file %s is %d bytes, more than the 16777216 taken" % (gate.config_path, 4 << 30) \
        in gate.messages()
    # Nothing changed: the same origin and limit hold, and no file was held in
    # memory (a sanitizer's allocator keeps freed memory aside by design).
    if not sanitizer_build(os.environ.get("WSGATE_BUILD_DIR", "")):
        assert resident_bytes(gate.proc.pid) < rss_before + (8 << 20)
    assert origin_status(gate, "http://kept.example") == 101
    assert origin_status(gate, "http://other.example") == 403
    with open(gate.config_path, "w") as f:
        f.write(good)
    reload(gate)
    fields = info_fields(gate)
    assert (fields["last_reload_ok"], fields["reload_failures"]) == ("1", str(len(cases)))
    assert metric(metrics_text(metrics_port), "wsgate_config_last_reload_success") == 1


def test_a_reload_logs_the_records_as_at_start_up(start_wsgate):
    gate = start_wsgate(settings={"max_message_bytes": "1k", "admin_password": "s3cret pass"})
    start_lines = [m for m in gate.messages() if m.startswith("read ")]
    reload(gate)
    messages = gate.messages()
    at = messages.index("reload config")
    assert [m for m in messages[at:] if m.startswith("read ")] == start_lines
    assert len(start_lines) == 2 and "AdminPassword:***" in start_lines[1]
    assert "s3cret pass" not in gate.log()


CROWD = 1000


async def each(coroutines):
    return await asyncio.gather(*coroutines)


async def read_pushes(peer, count):
    got = []
    while len(got) < count:
        opcode, payload = await peer.recv()
        assert opcode != OP_CLOSE, struct.unpack(">H", payload[:2]) if payload else "an empty close"
        got.append(payload)
    return got


def test_reloads_under_load_drop_no_client_and_lose_no_push(start_wsgate, redis_clients):
    gate = start_wsgate(settings={"max_message_bytes": "64k"})
    control = redis_clients(gate.admin_port)
    loop = LoopThread()
    try:
        peers = loop.run(each(WsPeer.connect("127.0.0.1", gate.http_port, "uuid=p%d" % i) for i in range(CROWD)), 60)
        wait_until(lambda: control.execute_command("NUMBER") == CROWD, TIMEOUT, "the clients to register")
        pushes = 40
        reading = asyncio.run_coroutine_threadsafe(each(read_pushes(peer, pushes) for peer in peers), loop.loop)
        for n in range(pushes):
            assert control.execute_command("SET", "*", "push %d" % n)
            if n % 10 == 5:
                rewrite(gate, settings={"max_message_bytes": "%dk" % (32 + n)})
                reload(gate)
        got = reading.result(60)
        expected = [b"push %d" % n for n in range(pushes)]
        assert all(messages == expected for messages in got)
        assert control.execute_command("NUMBER") == CROWD
        assert sum(1 for m in gate.messages() if m == APPLIED) == 4
    finally:
        loop.close()
