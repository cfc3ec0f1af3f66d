"""The wsgate binary run from a shell: usage, version and configuration errors."""
import datetime
import os
import pathlib
import re
import signal
import subprocess

import pytest

from service import free_port

BINARY = os.path.join(os.environ["WSGATE_BUILD_DIR"], "wsgate")
EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "config.xml"

USAGE_OUT = f"Usage: {BINARY} options\nOptions:\n"
USAGE_ERR = (
    "  -config string\n"
    '    \tconfigure xml file (default "./config.xml")\n'
    "  -version\n"
    "    \tprint current version\n"
)
LOG_LINE = re.compile(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) [\w.-]+\.cpp:\d+: (.*)")


ADMIN = f"127.0.0.1:{free_port()}"
HTTP = f"127.0.0.1:{free_port()}"
MINIMAL = (f"<config><admin_server>{ADMIN}</admin_server><http_server>{HTTP}</http_server>"
           "<origins>*</origins></config>")
MINIMAL_RECORD = (
    f"&{{AdminServerAddress:{ADMIN} HttpServerAddress:{HTTP} FcgiServerAddress: "
    "ScriptFileName: QueryString: HeaderParams:[] Origins:[*]}"
)


def run(args, cwd, env=None):
    return subprocess.run([BINARY, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=30)


def serve_then_stop(args, cwd, env=None):
    """Starts the service, waits until it serves the control port, stops it with
    SIGTERM. Returns the exit status, standard error and the first log line."""
    process = subprocess.Popen([BINARY, *args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        first = line = process.stdout.readline()
        while line and "redis protocol server run at" not in line:
            line = process.stdout.readline()
        process.send_signal(signal.SIGTERM)
        _, stderr = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, stderr, first


def log_messages(stdout):
    """The messages of the log lines; fails on a line without the log prefix."""
    messages = []
    for line in stdout.splitlines():
        match = LOG_LINE.fullmatch(line)
        assert match, f"not a log line: {line!r}"
        messages.append(match.group(2))
    return messages


@pytest.fixture
def workdir(tmp_path):
    """A working directory whose ./config.xml is valid, to show when it is read."""
    (tmp_path / "config.xml").write_text(MINIMAL)
    return tmp_path


@pytest.mark.parametrize("args, error_line", [
    ([], ""),
    (["-h"], ""),
    (["--help"], ""),
    (["-x"], "flag provided but not defined: -x\n"),
    (["-config"], "flag needs an argument: -config\n"),
    (["---config=a"], "bad flag syntax: ---config=a\n"),
    (["-version=maybe"], 'invalid boolean value "maybe" for -version: '),
])
def test_usage_ends_with_status_zero_without_reading_the_configuration(workdir, args, error_line):
    result = run(args, workdir)
    assert result.returncode == 0
    assert result.stdout == USAGE_OUT
    assert result.stderr.startswith(error_line)
    assert result.stderr.endswith(USAGE_ERR)
    assert len(result.stderr.splitlines()) == 4 + bool(error_line)


@pytest.mark.parametrize("args", [
    ["-version"],
    ["--version=true"],
    ["-version", "-config", "/nonexistent/config.xml"],
])
def test_version_is_printed_without_reading_the_configuration(workdir, args):
    result = run(args, workdir)
    assert (result.returncode, result.stdout, result.stderr) == (0, "0.0.6\n", "")


@pytest.mark.parametrize("args", [["-version=false"], ["serve"], ["--", "-version"]])
def test_default_configuration_is_read_when_some_argument_is_given(workdir, args):
    status, stderr, first = serve_then_stop(args, workdir)
    assert (status, stderr) == (0, "")
    assert log_messages(first) == ["read config " + MINIMAL_RECORD]


def test_example_configuration_loads(tmp_path):
    status, stderr, first = serve_then_stop(["-config", str(EXAMPLE)], tmp_path)
    assert (status, stderr) == (0, "")
    assert log_messages(first) == [
        "read config &{AdminServerAddress:127.0.0.1:6380 HttpServerAddress:127.0.0.1:8080 "
        "FcgiServerAddress:127.0.0.1:9000 ScriptFileName: QueryString: HeaderParams:[] "
        "Origins:[*]}"]


def test_settings_line_follows_the_record_when_a_setting_is_given(start_wsgate):
    gate = start_wsgate(settings={"max_message_bytes": "1m", "fcgi_timeout": "30"})
    assert gate.messages()[1] == "read settings &{FcgiTimeout:30000ms MaxMessageBytes:1048576}"


def test_log_prefix_is_local_time(workdir):
    # A zone nine hours east of UTC, spelled so that no time zone data is needed.
    env = dict(os.environ, TZ="XYZ-9")
    zone = datetime.timezone(datetime.timedelta(hours=9))
    before = datetime.datetime.now(zone).replace(microsecond=0, tzinfo=None)
    _, _, first = serve_then_stop(["-config", "config.xml"], workdir, env)
    after = datetime.datetime.now(zone).replace(tzinfo=None)
    stamp = datetime.datetime.strptime(LOG_LINE.fullmatch(first.rstrip("\n")).group(1),
                                       "%Y/%m/%d %H:%M:%S")
    assert before <= stamp <= after


@pytest.mark.parametrize("name, content, error", [
    ("missing.xml", None, "not found configure xml file"),
    ("empty.xml", "", "not found configure xml file"),
    (".", None, "not found configure xml file"),
    ("blank.xml", " \n\t\n", "EOF"),
    ("broken.xml", "<config>\n<admin_server>x</admin>\n</config>",
     "XML syntax error on line 2: mismatched tag"),
    ("latin.xml", '<?xml version="1.0" encoding="ISO-8859-1"?><config/>',
     'xml: unsupported encoding "ISO-8859-1"; only UTF-8 is supported'),
    ("setting.xml", "<config><fcgi_timeout>soon</fcgi_timeout></config>",
     'fcgi_timeout: invalid value "soon"; expected a positive number of seconds, or with a unit: '
     '500ms, 30s, 2m'),
    ("level.xml", "<config><log_level>INFO</log_level></config>",
     'log_level: invalid value "INFO"; expected one of debug, info, warn, error'),
    ("format.xml", "<config><log_format>xml</log_format></config>",
     'log_format: invalid value "xml"; expected one of text, json'),
])
def test_configuration_error_is_one_log_line_and_status_one(tmp_path, name, content, error):
    if content is not None:
        (tmp_path / name).write_text(content)
    result = run(["-config", name], tmp_path)
    assert (result.returncode, result.stderr) == (1, "")
    assert log_messages(result.stdout) == [error]
