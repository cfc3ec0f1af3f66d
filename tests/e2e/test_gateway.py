"""The gateway's HTTP side against a real WebSocket client (Python websockets)."""
import asyncio
import socket
import subprocess
import time

import pytest
import websockets

import fastcgi
from clients import RawWebSocket
from service import end_process, built_program

SERVER = built_program("gateway_test_server")
PING_MS = 200


class GatewayServer:
    def __init__(self, origins, pong_ms=None, fcgi_address=None):
        extra = [str(pong_ms)] + ([fcgi_address] if fcgi_address else []) if pong_ms else []
        self.process = subprocess.Popen(
            [SERVER, "127.0.0.1:0", origins, str(PING_MS)] + extra,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        first = self.process.stdout.readline()
        assert first.startswith("listening "), first
        self.address = first.split()[1]
        self.lines = []

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def wait_for_line(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.lines:
                if text in line:
                    return line
            line = self.process.stdout.readline()
            if not line:
                break
            self.lines.append(line)
        raise AssertionError(f"no line with {text!r} in {self.lines!r}")

    def stop(self):
        end_process(self.process, timeout=10)


@pytest.fixture
def gateway():
    server = GatewayServer("http://allowed.test")
    yield server
    server.stop()


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 20))


def test_client_receives_push_and_ping_then_a_clean_close(gateway):
    async def scenario():
        url = f"ws://{gateway.address}/proxy?uuid=e2e-client"
        async with websockets.connect(url, origin="http://ALLOWED.test", compression=None) as ws:
            # Reading the log blocks, so it runs beside the event loop, which
            # must stay free to answer the gateway's pings.
            line = lambda text: asyncio.to_thread(gateway.wait_for_line, text)
            await line("[e2e-client] waiting for message send")
            # A push succeeds only while the pump waits; retry until it does.
            for _ in range(50):
                gateway.command("push e2e-client hello from the gateway")
                if (await line("push ")).strip() == "push ok":
                    break
                gateway.lines.clear()
            assert await ws.recv() == "hello from the gateway"
            # The client library answers the gateway's ping by itself.
            await line("[e2e-client] got pong message PING")
            gateway.command("close e2e-client")
            with pytest.raises(websockets.ConnectionClosed):
                await ws.recv()
            assert ws.close_rcvd is not None, "no close frame came before the end"
            assert ws.close_rcvd.code == 1005  # an empty close frame
            assert ws.close_rcvd_then_sent
        await line("[e2e-client] disconnected")

    run(scenario())


def test_origin_not_listed_is_refused(gateway):
    async def scenario():
        with pytest.raises(websockets.InvalidStatusCode) as refused:
            await websockets.connect(f"ws://{gateway.address}/proxy", origin="http://other.test")
        assert refused.value.status_code == 403

    run(scenario())


def test_root_answers_the_version(gateway):
    host, port = gateway.address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=5) as conn:
        conn.sendall(b"GET /anything HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := conn.recv(4096):
            answer += chunk
    head, body = answer.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"Content-Type: text/plain; charset=utf-8" in head
    assert body == b"version: 0.0.6"


# A short pong deadline: a few ping periods.
PONG_MS = 3 * PING_MS


def test_a_client_that_answers_no_ping_is_closed_at_the_pong_deadline():
    """A peer gone without a FIN never answers: the first ping arms the deadline."""
    server = GatewayServer("*", pong_ms=PONG_MS)
    try:
        port = int(server.address.rsplit(":", 1)[1])
        silent = RawWebSocket(port, "silent")
        server.wait_for_line("[silent] send ping message PING")
        # Bounded by the wait, not by a timed assertion: the deadline is well inside it.
        line = server.wait_for_line("[silent] read err message failed")
        assert line.rstrip().endswith("i/o timeout"), line
        server.wait_for_line("[silent] disconnected")
        silent.close()
    finally:
        server.stop()


def test_a_slow_application_does_not_end_a_client_that_answers_pings(fake_fcgi):
    """Pongs that come while the application is waited for stay unread: the
    wait must not count against the pong deadline."""
    slow_seconds = 8 * PONG_MS / 1000

    def slow_answer(request):
        time.sleep(slow_seconds)
        return fastcgi.answer(b"late but whole")

    app = fake_fcgi(slow_answer)
    server = GatewayServer("*", pong_ms=PONG_MS, fcgi_address=app.address)
    try:
        async def scenario():
            url = f"ws://{server.address}/proxy?uuid=patient"
            # The client library answers every ping by itself, as browsers do.
            async with websockets.connect(url, ping_interval=None, compression=None) as ws:
                line = lambda text: asyncio.to_thread(server.wait_for_line, text)
                await line("[patient] got pong message PING")
                await ws.send("take your time")
                assert await asyncio.wait_for(ws.recv(), slow_seconds + 10) == "late but whole"
                # Still served after the wait: a second exchange goes through too.
                await ws.send("again")
                assert await asyncio.wait_for(ws.recv(), slow_seconds + 10) == "late but whole"
        run(scenario())
        assert not any("[patient] read err message failed" in l for l in server.lines), server.lines
    finally:
        server.stop()
