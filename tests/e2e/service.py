"""The wsgate process under test: its configuration file, its start with
bounded waiting for both listeners, its log and its stop by pid; and what
every wrapper of a program under test shares: where the build put it, free
ports, bounded waits and a stop that ends in a kill."""

import os
import re
import signal as signals
import socket
import subprocess
import time
from xml.sax.saxutils import escape

START_TIMEOUT = 10.0
STOP_TIMEOUT = 20.0  # the control server waits up to 10 s for open connections
LOG_TIMEOUT = 10.0
POLL = 0.05


def built_program(name):
    """The path of a test program the build put under tests/."""
    return os.path.join(os.environ.get("WSGATE_BUILD_DIR", "build/release"), "tests", name)


def end_process(proc, signum=signals.SIGTERM, timeout=STOP_TIMEOUT):
    """Sends `signum` to `proc` if it is still running and waits up to
    `timeout` seconds for it to exit, then kills it; returns its status."""
    if proc.poll() is None:
        proc.send_signal(signum)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=timeout)
    return proc.returncode


_handed_out_ports = set()


def free_port(host="127.0.0.1"):
    """A port nothing listens on, never one this test run handed out before:
    the kernel may give a port just closed again, and two listeners of one
    service on the same port would leave one of them unbound."""
    while True:
        with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as sock:
            sock.bind((host, 0))
            port = sock.getsockname()[1]
        if port not in _handed_out_ports:
            _handed_out_ports.add(port)
            return port


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(POLL)


def accepts(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def accepts_unix(path):
    try:
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(0.5)
            sock.connect(path)
            return True
    except OSError:
        return False


def config_xml(admin_server, http_server, origins="*", fcgi_server="", script_filename="",
               query_string="", header_params=(), settings=None):
    """A configuration document; `origins` None leaves the element out;
    `settings` maps further element names to their text."""
    lines = ["<config>",
             "<admin_server>%s</admin_server>" % escape(admin_server),
             "<http_server>%s</http_server>" % escape(http_server),
             "<fcgi_server>%s</fcgi_server>" % escape(fcgi_server),
             "<script_filename>%s</script_filename>" % escape(script_filename),
             "<query_string>%s</query_string>" % escape(query_string),
             "<header_params>"]
    for key, value in header_params:
        lines.append("<param><key>%s</key><value>%s</value></param>" % (escape(key), escape(value)))
    lines.append("</header_params>")
    if origins is not None:
        lines.append("<origins>%s</origins>" % escape(origins))
    for name, value in (settings or {}).items():
        lines.append("<%s>%s</%s>" % (name, escape(str(value)), name))
    lines.append("</config>")
    return "\n".join(lines) + "\n"


# "YYYY/MM/DD HH:MM:SS file:LINE: message"
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^ :/]+:\d+: ")
# The same prefix anywhere in a line: two log lines run together.
EMBEDDED_PREFIX = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [\w.-]+\.cpp:\d+: ")


def torn_lines(log_bytes):
    """The lines of a log that are not one whole log line each: no prefix,
    a second prefix inside, or no line end at the very end."""
    text = log_bytes.decode("utf-8", "replace")
    lines = text.split("\n")
    torn = [line for line in lines[:-1]
            if not LOG_PREFIX.match(line) or EMBEDDED_PREFIX.search(line, LOG_PREFIX.match(line).end())]
    if lines[-1]:
        torn.append(lines[-1])
    return torn


def sanitizer_build(build_dir):
    """True when the build in build_dir was made with a sanitizer, whose
    allocator keeps freed memory aside for a while by design."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
            return "-fsanitize" in cache.read()
    except OSError:
        return False


class Wsgate:
    """One running wsgate. `admin_port` / `http_port` are its listeners."""

    def __init__(self, binary, workdir, env=None, http_host="127.0.0.1", **config):
        self.workdir = workdir
        self.http_host = http_host
        self.admin_port = free_port()
        self.http_port = free_port(http_host)
        config.setdefault("admin_server", "127.0.0.1:%d" % self.admin_port)
        config.setdefault("http_server", "%s:%d" % (self.url_host, self.http_port))
        self.config_path = os.path.join(workdir, "config.xml")
        with open(self.config_path, "w") as f:
            f.write(config_xml(**config))
        self.log_path = os.path.join(workdir, "wsgate.log")
        self.err_path = os.path.join(workdir, "wsgate.err")
        self._stdout = open(self.log_path, "wb")
        self._stderr = open(self.err_path, "wb")
        self.proc = subprocess.Popen([binary, "-config", self.config_path], cwd=workdir,
                                     stdin=subprocess.DEVNULL, stdout=self._stdout,
                                     stderr=self._stderr,
                                     env=None if env is None else {**os.environ, **env})
        self.returncode = None

    @property
    def url_host(self):
        return "[%s]" % self.http_host if ":" in self.http_host else self.http_host

    @property
    def http_url(self):
        return "http://%s:%d" % (self.url_host, self.http_port)

    @property
    def ws_url(self):
        return "ws://%s:%d/proxy" % (self.url_host, self.http_port)

    def wait_ready(self, admin=True, http=True):
        """Waits until the listeners asked for accept."""
        listeners = [("127.0.0.1", self.admin_port)] if admin else []
        listeners += [(self.http_host, self.http_port)] if http else []
        for host, port in listeners:
            wait_until(lambda: self._check_alive() and accepts(port, host), START_TIMEOUT,
                       "wsgate to accept on port %d" % port)
        return self

    def _check_alive(self):
        if self.proc.poll() is not None:
            raise AssertionError("wsgate exited with %s before it was ready; log:\n%s"
                                 % (self.proc.returncode, self.log()))
        return True

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def messages(self):
        """The log lines without their date, time and source prefix."""
        return [LOG_PREFIX.sub("", line) for line in self.log().splitlines()]

    def wait_log(self, text, timeout=LOG_TIMEOUT, count=1):
        """Waits for `count` log lines whose message equals `text` (a str) or
        matches it (a compiled regex); returns the matching messages."""
        def matching():
            found = [m for m in self.messages()
                     if (text.fullmatch(m) if isinstance(text, re.Pattern) else m == text)]
            return found if len(found) >= count else None
        return wait_until(matching, timeout, "log line %r; log so far:\n%s" % (text, self.log()))

    def index_of(self, text, start=0):
        """The position of the first message equal to `text` from `start` on."""
        messages = self.messages()
        for i in range(start, len(messages)):
            if messages[i] == text:
                return i
        raise AssertionError("log line %r not found after line %d; log:\n%s"
                             % (text, start, self.log()))

    def signal(self, signum):
        self.proc.send_signal(signum)

    def wait_exit(self, timeout=STOP_TIMEOUT):
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("wsgate did not exit within %.0f s; log:\n%s" % (timeout, self.log()))
        return self.returncode

    def stop(self, signum=signals.SIGTERM):
        """Stops the process by pid and returns its exit status."""
        if self.proc.poll() is None:
            self.signal(signum)
            return self.wait_exit()
        return self.proc.returncode

    def kill(self):
        end_process(self.proc, signals.SIGKILL)
        self._stdout.close()
        self._stderr.close()
