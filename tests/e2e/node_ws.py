"""The node `ws` client (node_ws_client.js) as a process: its JSON lines are
queued, and what the test sends goes to it as JSON lines."""

import json
import pathlib
import queue
import subprocess
import threading

TESTS = pathlib.Path(__file__).resolve().parents[1]
SCRIPT = pathlib.Path(__file__).resolve().parent / "node_ws_client.js"
TIMEOUT = 10.0


class NodeWsClient:
    def __init__(self, url):
        self.proc = subprocess.Popen(["node", str(SCRIPT), url], cwd=TESTS, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)

    def next_event(self, kind, timeout=TIMEOUT):
        """The next line the client printed, which must be of `kind`."""
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("node ws printed nothing within %.0f s" % timeout)
        try:
            event = json.loads(line)
        except ValueError:
            raise AssertionError("node ws printed %r" % line)
        assert event["event"] == kind, event
        return event

    def send(self, text):
        self.proc.stdin.write(json.dumps(text).encode() + b"\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=TIMEOUT)
        self.proc.stdout.close()
