"""Shared fixtures of the end-to-end tests: the wsgate process, php-fpm, a
fake FastCGI application, WebSocket and control-port clients, Chromium, and
the check that no program under test wrote a sanitizer report."""

import itertools
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest
import redis

import browser
import fastcgi
from clients import RedisCliSubscriber, Subscriber, WsClient, end_subscriptions
from closing import closing
from node_ws import NodeWsClient
from service import START_TIMEOUT, Wsgate, accepts, end_process, free_port, wait_until

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
PHP_FPM = "/usr/sbin/php-fpm8.2"
TSAN_SUPPRESSIONS = REPO / "tests" / "tsan.supp"
TESTS = REPO / "tests"
NPM_TIMEOUT = 300


def sanitizer_options(report_dir):
    """Options for every program the tests start (ignored by builds without
    sanitizers): the first report ends the program, and reports go to files
    under report_dir, where the check below finds them, not to the standard
    error that some tests compare."""
    log = "log_path=%s" % (report_dir / "report")
    return {
        "ASAN_OPTIONS": "halt_on_error=1:abort_on_error=1:detect_leaks=1:" + log,
        "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:" + log,
        "TSAN_OPTIONS": "halt_on_error=1:second_deadlock_stack=1:suppressions=%s:%s"
                        % (TSAN_SUPPRESSIONS, log),
    }


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "concurrency: drives many tasks of the service at once (also run against the tsan build)")


@pytest.fixture(scope="session", autouse=True)
def sanitizer_report_dir(tmp_path_factory):
    report_dir = tmp_path_factory.mktemp("sanitizer")
    saved = {name: os.environ.get(name) for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")}
    os.environ.update(sanitizer_options(report_dir))
    yield report_dir
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


@pytest.fixture(autouse=True)
def no_sanitizer_reports(sanitizer_report_dir):
    """Fails the test when a program it started wrote a sanitizer report (a
    memory error, undefined behaviour, a data race, or a leak at exit). Set
    up before, so torn down after, the fixtures that stop those programs."""
    before = set(sanitizer_report_dir.iterdir())
    yield
    reports = sorted(set(sanitizer_report_dir.iterdir()) - before)
    if reports:
        texts = ["%s:\n%s" % (path.name, path.read_text(errors="replace")) for path in reports]
        pytest.fail("sanitizer report(s) from a program under test:\n" + "\n".join(texts))


@pytest.fixture(scope="session")
def wsgate_binary():
    build_dir = os.environ.get("WSGATE_BUILD_DIR")
    if not build_dir:
        pytest.fail("WSGATE_BUILD_DIR is not set (run `make e2e` or set it to the build dir)")
    binary = os.path.join(build_dir, "wsgate")
    if not os.access(binary, os.X_OK):
        pytest.fail("no wsgate binary at %s; build it first" % binary)
    return binary


@pytest.fixture
def start_wsgate(wsgate_binary, tmp_path):
    """start_wsgate(**config) -> a ready Wsgate. Config keys are those of
    service.config_xml; listen addresses default to free loopback ports.
    At the end each process still running is stopped with SIGTERM and must
    exit with status 0."""
    started = []

    def start(ready=True, **config):
        workdir = tmp_path / ("wsgate%d" % len(started))
        workdir.mkdir()
        gate = Wsgate(wsgate_binary, str(workdir), **config)
        started.append(gate)
        return gate.wait_ready() if ready else gate

    yield start
    failures = []
    for gate in started:
        try:
            status = gate.stop()
            if status != 0:
                failures.append("wsgate exited with %s; log:\n%s" % (status, gate.log()))
        except AssertionError as err:
            failures.append(str(err))
        finally:
            gate.kill()
    if failures:
        pytest.fail("\n".join(failures))


@pytest.fixture
def ws_clients():
    """connect(url, origin=None) -> WsClient; all are closed at the end."""
    yield from closing(WsClient)


@pytest.fixture(scope="session")
def node_modules():
    """The node clients pinned in tests/package-lock.json, installed once."""
    pinned = json.loads((TESTS / "package.json").read_text())["dependencies"]
    if not all((TESTS / "node_modules" / name).is_dir() for name in pinned):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=TESTS, check=True,
                       stdout=subprocess.DEVNULL, timeout=NPM_TIMEOUT)
    return TESTS / "node_modules"


@pytest.fixture
def node_ws_clients(node_modules):
    """connect(url) -> NodeWsClient (node `ws`, its default options); all are closed at the end."""
    yield from closing(NodeWsClient)


@pytest.fixture
def redis_clients():
    """connect(port) -> a `redis` client of the control port; its DEL reply
    (+OK, where the package expects an integer) is taken as it comes."""
    def connect(port):
        client = redis.Redis(host="127.0.0.1", port=port, socket_timeout=10)
        client.set_response_callback("DEL", lambda reply, **options: reply)
        return client

    yield from closing(connect, lambda client: client.connection_pool.disconnect())


@pytest.fixture
def subscribers():
    """subscribe(port, *channels) -> Subscriber (the redis package)."""
    opened = []

    def subscribe(port, *channels):
        sub = Subscriber(port, *channels)
        opened.append((port, channels, sub))
        return sub

    yield subscribe
    for _, _, sub in opened:
        sub.close()
    for port, channels, _ in opened:
        end_subscriptions(port, channels or [""])


@pytest.fixture
def redis_cli_subscribers():
    """subscribe(port, *channels) -> RedisCliSubscriber (a redis-cli process)."""
    started = []

    def subscribe(port, *channels):
        sub = RedisCliSubscriber(port, *channels)
        started.append((port, channels, sub))
        return sub

    yield subscribe
    for _, _, sub in started:
        sub.stop()
    for port, channels, _ in started:
        end_subscriptions(port, channels or [""])


def fpm_config(template, port, workdir):
    """examples/php-fpm.conf with its port and error log moved to the test's own."""
    text = template.read_text()
    text, listens = re.subn(r"(?m)^listen = .*$", "listen = 127.0.0.1:%d" % port, text)
    text, logs = re.subn(r"(?m)^error_log = .*$", "error_log = %s/php-fpm.log" % workdir, text)
    assert listens == 1 and logs == 1, "examples/php-fpm.conf lost its listen or error_log line"
    text = text.replace("[global]", "[global]\npid = %s/php-fpm.pid" % workdir, 1)
    path = workdir / "php-fpm.conf"
    path.write_text(text)
    return path


@pytest.fixture(scope="session")
def php_fpm(tmp_path_factory):
    """A php-fpm running examples/php-fpm.conf on a free loopback port;
    yields its "host:port"."""
    if not os.access(PHP_FPM, os.X_OK):
        pytest.skip("php-fpm is not installed (%s); scripts/install-deps test" % PHP_FPM)
    workdir = tmp_path_factory.mktemp("php-fpm")
    port = free_port()
    args = [PHP_FPM, "--nodaemonize", "--fpm-config", str(fpm_config(EXAMPLES / "php-fpm.conf", port, workdir))]
    if os.geteuid() == 0:
        args.append("-R")
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)

    def ready():
        if proc.poll() is not None:
            raise AssertionError("php-fpm exited with %s:\n%s" % (
                proc.returncode, (workdir / "php-fpm.log").read_text()))
        return accepts(port)

    try:
        wait_until(ready, START_TIMEOUT, "php-fpm to accept on port %d" % port)
        yield "127.0.0.1:%d" % port
    finally:
        end_process(proc, timeout=10)


@pytest.fixture
def app_php():
    return str(EXAMPLES / "app.php")


@pytest.fixture
def fake_fcgi():
    """fake_fcgi(reply) -> a FakeApplication answering with reply(request)."""
    yield from closing(fastcgi.FakeApplication)


@pytest.fixture
def killable_app():
    """killable_fcgi.py as a process of its own; `.port` is where it listens."""
    here = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.Popen([sys.executable, os.path.join(here, "killable_fcgi.py")], cwd=here,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline()
        assert first.startswith("listening "), first
        proc.port = int(first.split()[1])
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
        proc.stdout.close()


@pytest.fixture
def closed_port():
    """A loopback port on which nothing listens."""
    return free_port()


@pytest.fixture
def chromium(tmp_path):
    """open(page_url) -> a headless Chromium on that page; stopped at the end."""
    if browser.chromium_path() is None:
        pytest.skip("chromium is not installed (Debian package chromium)")
    profiles = itertools.count()

    def open_page(url):
        profile = tmp_path / ("chromium%d" % next(profiles))
        profile.mkdir()
        return browser.Chromium(url, str(profile))

    yield from closing(open_page, lambda instance: instance.stop())


@pytest.fixture
def page_server():
    """serve() -> a PageServer; its page_url(ws_url) opens that WebSocket."""
    yield from closing(browser.PageServer)
