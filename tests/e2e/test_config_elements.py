"""Elements of the configuration that the service does not know: each is
named once in the log after the configuration lines, and the service starts
as though it were absent."""
import re
import signal
import subprocess

import redis

from service import LOG_PREFIX, START_TIMEOUT, STOP_TIMEOUT, accepts, config_xml, free_port, wait_until


def unknown_lines(gate):
    return [m for m in gate.messages() if m.startswith("unknown configuration element")]


def test_a_misspelt_password_is_named_and_the_port_runs_as_configured(start_wsgate):
    gate = start_wsgate(settings={"admin_pasword": "s3cret", "fcgi_timeout": "30"})
    messages = gate.messages()
    assert messages[1] == "read settings &{FcgiTimeout:30000ms}"
    assert messages[2] == 'unknown configuration element "admin_pasword" ignored'
    assert "s3cret" not in gate.log()
    # Ignored, as the element it was meant to be would not be: no password is asked for.
    assert redis.Redis(port=gate.admin_port, socket_timeout=5).ping()


def test_each_unknown_child_of_the_root_is_named_once_in_document_order(start_wsgate):
    gate = start_wsgate(settings={"origin": "*", "Admin_Server": "x", "fcgi:timeout": "5", "école": "1"})
    expected = [
        'unknown configuration element "origin" ignored',
        'unknown configuration element "Admin_Server" ignored',
        'unknown configuration element "fcgi:timeout" ignored',
        'unknown configuration element "école" ignored',
    ]
    # Right after the configuration line: no setting is set.
    assert gate.messages()[0].startswith("read config ")
    assert gate.messages()[1:5] == expected


def test_a_repeated_or_nested_unknown_element_is_named_once(wsgate_binary, tmp_path):
    admin, http = free_port(), free_port()
    document = ("<config><admin_server>127.0.0.1:%d</admin_server><http_server>127.0.0.1:%d</http_server>"
                "<origins>*</origins><header_params><param><key>K</key><value>V</value><note/></param>"
                "<stray/></header_params><typo>1</typo><typo>2</typo><outer><admin_pasword/></outer></config>"
                % (admin, http))
    path = tmp_path / "config.xml"
    path.write_text(document)
    log = tmp_path / "wsgate.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen([wsgate_binary, "-config", str(path)], stdout=out,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            wait_until(lambda: accepts(admin), START_TIMEOUT, "wsgate to accept on port %d" % admin)
        finally:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=STOP_TIMEOUT) == 0
    messages = [LOG_PREFIX.sub("", line) for line in log.read_text("utf-8", "replace").splitlines()]
    assert [m for m in messages if m.startswith("unknown configuration element")] == [
        'unknown configuration element "typo" ignored',
        'unknown configuration element "outer" ignored',
    ]


def test_a_very_long_name_is_cut_in_the_log(start_wsgate):
    name = "n" * 100_000
    gate = start_wsgate(settings={name: "x"})
    line, = unknown_lines(gate)
    assert re.fullmatch(r'unknown configuration element "n{4096}\.\.\.\(100000 bytes\)" ignored', line), line[:200]


def test_a_name_with_a_control_byte_is_an_xml_error_and_never_reaches_the_log(wsgate_binary, tmp_path):
    # XML allows no control byte in a name: the document is refused before
    # any element is classified, and the raw byte never reaches the log.
    path = tmp_path / "control.xml"
    path.write_bytes(config_xml("127.0.0.1:%d" % free_port(), "127.0.0.1:%d" % free_port(),
                                settings={"admin\x1b[2Jpasword": "x"}).encode())
    result = subprocess.run([wsgate_binary, "-config", str(path)], capture_output=True, timeout=20)
    assert result.returncode == 1
    assert b"\x1b" not in result.stdout
    assert re.search(rb"XML syntax error on line \d+: not well-formed \(invalid token\)\n$", result.stdout)
