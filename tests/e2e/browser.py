"""A real headless Chromium as the WebSocket client. A small HTTP server on
a loopback port serves the page (so the page's origin is that server) and
collects what the page reports back by fetching /report."""

import http.server
import os
import shutil
import signal
import subprocess
import threading
import urllib.parse

from clients import redis_cli
from service import wait_until

# The head of a page served by PageServer, up to its script's own lines:
# report(event, data) tells the server what the page saw.
PAGE_HEAD = """<!doctype html>
<meta charset="utf-8">
<title>%s</title>
<script>
function report(event, data) {
  fetch("/report?" + new URLSearchParams({event: event, data: data || ""}));
}
"""

# The page's `cookie` query parameter, if any, is set on the page's host
# before it connects: the browser sends it to a WebSocket on the same host.
PAGE = PAGE_HEAD % "wsgate client" + """const params = new URLSearchParams(location.search);
if (params.get("cookie")) document.cookie = params.get("cookie");
const socket = new WebSocket(params.get("ws"));
socket.onopen = () => report("open", socket.extensions);
socket.onmessage = (e) => {
  report("message", e.data);
  if (e.data === "send") socket.send("from chromium");
};
socket.onerror = () => report("error");
socket.onclose = (e) => report("close", String(e.code));
</script>
"""


class PageServer:
    """Serves `page` at / (by default PAGE, which opens the WebSocket URL of
    its `ws` query parameter); `reports` holds the (event, data) pairs the
    page sent through report(), in arrival order."""

    def __init__(self, page=PAGE):
        self.reports = []
        self._lock = threading.Lock()
        page = page.encode()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/report":
                    query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
                    with owner._lock:
                        owner.reports.append((query["event"][0], query["data"][0]))
                    body, kind = b"", "text/plain"
                elif url.path == "/":
                    body, kind = page, "text/html; charset=utf-8"
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.port

    def page_url(self, ws_url=None, **query):
        if ws_url is not None:
            query["ws"] = ws_url
        return "%s/?%s" % (self.origin, urllib.parse.urlencode(query))

    def events(self):
        with self._lock:
            return list(self.reports)

    def wait_event(self, event, timeout=30.0):
        """Waits for the page to report `event`; returns its data."""
        def found():
            for name, data in self.events():
                if name == event:
                    return [data]
            return None
        return wait_until(found, timeout, "the page to report %r (reports: %r)"
                          % (event, self.events()))[0]

    def push_until_received(self, admin_port, client_id, text, timeout=20.0):
        """SETs `text` for `client_id` until the page reports it: a SET right
        after the page opened may come before its client is registered."""
        def pushed():
            redis_cli(admin_port, "SET", client_id, text)
            try:
                return wait_until(lambda: ("message", text) in self.events(), 0.5, "the page to get %r" % text)
            except AssertionError:
                return False
        wait_until(pushed, timeout, "a SET to reach the page")

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)


def chromium_path():
    return shutil.which("chromium")


class Chromium:
    """One headless Chromium with a fresh profile, opened on `url`."""

    def __init__(self, url, profile_dir, extra_args=()):
        args = [chromium_path(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=%s" % profile_dir]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args += list(extra_args)
        self._log = open(os.path.join(profile_dir, "chromium.log"), "wb")
        # A session of its own, so that its helper processes can be ended with it.
        self.proc = subprocess.Popen(args + [url], stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # helpers left in its own group
        except ProcessLookupError:
            pass
        self._log.close()
