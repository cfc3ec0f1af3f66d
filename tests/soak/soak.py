#!/usr/bin/python3
"""Soak test: wsgate under churn for a set time, then checked for what it kept.

Thousands of WebSocket clients connect and disconnect at random (a close
frame, a dropped connection, a new connection with the same UUID, a binary
message, a protocol error), each sending messages now and then. Control
clients send SET, SET *, DEL, DEL *, NUMBER, VERSION and PUBLISH at random,
and subscribers come and go on "*" and other channels, some reading slowly.
The FastCGI application is usually quick, sometimes slow, sometimes answers
garbage or hangs up, and now and then refuses connections for a while.

At the end: the process is alive, NUMBER is 0 once every client is gone,
open descriptors and resident memory are back near where they started,
every log line is whole, every message a client or subscriber received is
one that was sent to it (each payload carries its addressee and a tag over
its content), and wsgate stops with status 0.

    tests/soak/soak.py --duration 120          # what .ci/run runs
    make soak SOAK_SECONDS=1800                # longer

Exit status 0 when every check passed; the figures go to standard output.
"""

import argparse
import asyncio
import json
import multiprocessing
import os
import random
import resource
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import crowd  # noqa: E402
import fastcgi  # noqa: E402
from service import Wsgate, free_port, torn_lines, wait_until  # noqa: E402

# Resident memory may stay this far above its start once everything is
# gone: the allocator keeps freed pages of its per-thread arenas for reuse
# (measured: about 65 MiB after 5,000 clients, as much after every round).
RSS_SLACK_KIB = 96 * 1024
# ... but it must not grow from one round to the next, as a leak would.
RSS_GROWTH_KIB = 16 * 1024
# Descriptors may differ by this many from their start (none expected).
FD_SLACK = 2
SECRET = os.urandom(8).hex()
CHANNELS = ["*", "news", "sport"]
CONNECT_CONCURRENCY = 64  # handshakes in flight per worker
MAX_SAMPLES = 20


def tag(*fields):
    text = "|".join(str(f) for f in fields)
    return "%08x" % zlib.crc32((SECRET + text).encode())


def tagged(*fields):
    return ("|".join(str(f) for f in fields) + "|" + tag(*fields)).encode()


def untag(payload):
    """The fields of a tagged payload, or None when its tag does not match."""
    try:
        *fields, mark = payload.decode().split("|")
    except UnicodeDecodeError:
        return None
    return fields if fields and mark == tag(*fields) else None


class Stats:
    def __init__(self):
        self.counts = {}
        self.violations = []

    def add(self, name, n=1):
        self.counts[name] = self.counts.get(name, 0) + n

    def violation(self, text):
        self.add("violations")
        if len(self.violations) < MAX_SAMPLES:
            self.violations.append(text)

    def merge(self, other):
        for name, n in other["counts"].items():
            self.add(name, n)
        self.violations.extend(other["violations"][:MAX_SAMPLES - len(self.violations)])


# --- the FastCGI application -----------------------------------------------

async def read_fcgi_request(reader):
    params, stdin = b"", []
    while True:
        _, rtype, _, length, padding, _ = struct.unpack(">BBHHBB", await reader.readexactly(8))
        content = await reader.readexactly(length + padding)
        content = content[:length]
        if rtype == fastcgi.PARAMS:
            params += content
        elif rtype == fastcgi.STDIN:
            if not content:
                return fastcgi.decode_pairs(params), b"".join(stdin)
            stdin.append(content)


async def flaky_application(port, refuse_until, stats_path):
    """Usually answers at once with "fcgi|<PROXY_UUID>|<body>"; sometimes
    late, sometimes garbage, sometimes hangs up; now and then stops
    listening for a while, so that connections are refused."""
    stats = Stats()
    rng = random.Random(port)

    async def serve(reader, writer):
        try:
            params, body = await read_fcgi_request(reader)
            roll = rng.random()
            if roll < 0.04:
                stats.add("garbage")
                writer.write(b"\xff" + os.urandom(rng.randrange(1, 64)))
            elif roll < 0.08:
                stats.add("hang-up")
            else:
                if roll < 0.15:
                    stats.add("slow")
                    await asyncio.sleep(rng.uniform(0.5, 3.0))
                else:
                    stats.add("answered")
                answer = b"fcgi|" + params.get("PROXY_UUID", "").encode() + b"|" + body
                writer.write(fastcgi.answer(answer))
            await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            stats.add("request-cut")
        finally:
            writer.close()

    while True:  # until the process is terminated
        server = await asyncio.start_server(serve, "127.0.0.1", port, reuse_address=True, backlog=1024)
        for _ in range(rng.randrange(8, 16)):
            await asyncio.sleep(1)
            with open(stats_path + ".new", "w") as out:
                json.dump(stats.counts, out)
            os.replace(stats_path + ".new", stats_path)
        if time.monotonic() < refuse_until:
            server.close()
            await server.wait_closed()
            stats.add("refusing")
            await asyncio.sleep(rng.uniform(1, 3))
        else:
            await asyncio.Event().wait()


def run_application(port, refuse_until, stats_path):
    asyncio.run(flaky_application(port, refuse_until, stats_path))


# --- one worker: WebSocket clients, control clients, subscribers ---------

class Worker:
    def __init__(self, index, args, http_port, admin_port, stop_at):
        self.index, self.args = index, args
        self.http_port, self.admin_port = http_port, admin_port
        self.stop_at = stop_at
        self.rng = random.Random(args.seed * 1000 + index)
        self.stats = Stats()
        self.connecting = asyncio.Semaphore(CONNECT_CONCURRENCY)
        self.seq = 0

    def running(self):
        return time.monotonic() < self.stop_at

    def pause(self, low, high):
        """A random pause, cut short at the end of the run."""
        return max(0.0, min(self.rng.uniform(low, high), self.stop_at - time.monotonic()))

    def any_uuid(self):
        worker = self.rng.randrange(self.args.workers)
        return "w%d-%d" % (worker, self.rng.randrange(self.args.clients // self.args.workers))

    # WebSocket clients

    async def client_slot(self, slot):
        uuid = "w%d-%d" % (self.index, slot)
        await asyncio.sleep(self.rng.uniform(0, 5))  # a ramp, not a burst
        conn_id = 0
        while self.running():
            conn_id += 1
            peer = await self.connect(uuid)
            if peer is None:
                await asyncio.sleep(self.rng.uniform(0.5, 2))
                continue
            await self.one_connection(uuid, conn_id, peer)
            await asyncio.sleep(self.rng.uniform(0, 2))

    async def connect(self, uuid):
        async with self.connecting:
            try:
                peer = await crowd.WsPeer.connect("127.0.0.1", self.http_port, "uuid=" + uuid,
                                                  origin=self.rng.choice([None, "http://soak.example"]))
            except crowd.HandshakeRefused as err:
                self.stats.violation("handshake for %s failed: %s" % (uuid, err))
                return None
            except OSError:
                self.stats.add("connect-failed")
                return None
        self.stats.add("connected")
        return peer

    async def one_connection(self, uuid, conn_id, peer):
        """Runs one connection to its end."""
        sent = set()
        reader = asyncio.ensure_future(self.read_client(peer, uuid, sent))
        lifetime = min(self.rng.expovariate(1 / 8), 30)
        opened = time.monotonic()
        n = 0
        try:
            while not reader.done() and time.monotonic() - opened < lifetime and self.running():
                await asyncio.wait([reader], timeout=self.pause(2, 18))
                if reader.done():
                    break
                n += 1
                sent.add((conn_id, n))
                await peer.send_text(tagged("m", uuid, conn_id, n))
                self.stats.add("messages-sent")
        except ConnectionError:
            pass
        if reader.done():
            self.stats.add("ended-by-server")
            peer.abort()
            return
        end = self.rng.random()
        try:
            if end < 0.45:
                self.stats.add("end-close-frame")
                await peer.close()
            elif end < 0.7:
                self.stats.add("end-dropped")
                peer.abort()
            elif end < 0.8:
                await self.replace(uuid, peer, reader)
            elif end < 0.95:
                self.stats.add("end-binary")
                await peer.send(crowd.OP_BINARY, b"not text")
                await asyncio.wait([reader], timeout=10)
                peer.abort()
            else:
                self.stats.add("end-protocol-error")
                peer.writer.write(b"\x81\x05hello")  # unmasked: the server refuses it
                await asyncio.wait([reader], timeout=10)
                peer.abort()
        except ConnectionError:
            peer.abort()
        reader.cancel()
        await asyncio.gather(reader, return_exceptions=True)

    async def replace(self, uuid, peer, reader):
        """Ends a connection by opening another with its UUID: the server must
        close the old one; the new one is then closed by the client."""
        successor = await self.connect(uuid)
        if successor is None:
            peer.abort()
            return
        self.stats.add("end-replaced")
        await asyncio.wait([reader], timeout=10)
        if not reader.done():
            self.stats.violation("%s was not closed when a new connection took its UUID" % uuid)
        peer.abort()
        await successor.close()

    async def read_client(self, peer, uuid, sent):
        seen = set()
        try:
            while True:
                opcode, payload = await peer.recv()
                if opcode == crowd.OP_CLOSE:
                    return
                self.check_client_message(uuid, sent, seen, opcode, payload)
        except (asyncio.IncompleteReadError, ConnectionError):
            return
        except ValueError as err:
            self.stats.violation("%s got a bad frame: %s" % (uuid, err))

    def check_client_message(self, uuid, sent, seen, opcode, payload):
        if opcode != crowd.OP_TEXT:
            return self.stats.violation("%s got a frame of opcode %d" % (uuid, opcode))
        if payload in seen:
            return self.stats.violation("%s got %r twice" % (uuid, payload[:80]))
        seen.add(payload)
        if payload.startswith(b"fcgi|"):
            _, addressee, body = (payload.split(b"|", 2) + [b"", b""])[:3]
            fields = untag(body)
            ok = (addressee == uuid.encode() and fields is not None and len(fields) == 4 and fields[0] == "m"
                  and fields[1] == uuid and (int(fields[2]), int(fields[3])) in sent)
            self.stats.add("answers-received")
        else:
            fields = untag(payload)
            ok = fields is not None and ((fields[0] == "s" and fields[1] == uuid) or fields[0] == "a")
            self.stats.add("pushes-received")
        if not ok:
            self.stats.violation("%s got %r" % (uuid, payload[:120]))

    # control clients

    async def control_client(self, index):
        while self.running():
            try:
                peer = await crowd.RespPeer.connect("127.0.0.1", self.admin_port)
            except OSError:
                self.stats.add("control-connect-failed")
                await asyncio.sleep(1)
                continue
            try:
                until = time.monotonic() + self.pause(5, 30)
                while self.running() and time.monotonic() < until:
                    await self.random_command(peer, index)
                    await asyncio.sleep(self.rng.uniform(0, 0.02))
            except (ConnectionError, asyncio.IncompleteReadError) as err:
                self.stats.violation("control connection failed: %r" % err)
            finally:
                await peer.close()

    async def random_command(self, peer, index):
        roll = self.rng.random()
        self.seq += 1
        ctl = "%d.%d" % (self.index, index)
        if roll < 0.35:
            uuid = self.any_uuid()
            command = ("SET", uuid, tagged("s", uuid, ctl, self.seq))
        elif roll < 0.45:
            command = ("SET", "*", tagged("a", ctl, self.seq))
        elif roll < 0.65:
            command = ("NUMBER",)
        elif roll < 0.85:
            channel = self.rng.choice(CHANNELS)
            command = ("PUBLISH", channel, tagged("p", channel, ctl, self.seq))
        elif roll < 0.95:
            command = ("DEL", self.any_uuid())
        else:
            command = ("VERSION",)
        reply = await peer.command(*command)
        self.stats.add("command-" + command[0])
        expected = {"SET": lambda r: r == b"OK", "DEL": lambda r: r == b"OK", "VERSION": lambda r: r == b"0.0.6",
                    "NUMBER": lambda r: isinstance(r, int) and r >= 0,
                    "PUBLISH": lambda r: isinstance(r, int) and r >= 0}[command[0]]
        if not expected(reply):
            self.stats.violation("%s answered %r" % (command[0], reply))

    async def del_all_now_and_then(self):
        """DEL * every 15-25 s (worker 0 only): every client is closed at once."""
        while True:
            wait = self.rng.uniform(15, 25)
            if time.monotonic() + wait >= self.stop_at:
                return
            await asyncio.sleep(wait)
            peer = await crowd.RespPeer.connect("127.0.0.1", self.admin_port)
            try:
                reply = await peer.command("DEL", "*")
                self.stats.add("command-DEL *")
                if reply != b"OK":
                    self.stats.violation("DEL * answered %r" % reply)
            finally:
                await peer.close()

    # subscribers

    async def subscriber(self, index):
        while self.running():
            channels = self.rng.sample(CHANNELS, self.rng.randrange(1, len(CHANNELS) + 1))
            slow = self.rng.random() < 0.3
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", self.admin_port)
            except OSError:
                self.stats.add("subscriber-connect-failed")
                await asyncio.sleep(1)
                continue
            writer.write(crowd.resp_command("SUBSCRIBE", *channels))
            until = time.monotonic() + self.pause(5, 20)
            confirmed = []
            try:
                while self.running() and time.monotonic() < until:
                    frame = await asyncio.wait_for(crowd.read_reply(reader), 10)
                    self.check_frame(frame, channels, confirmed)
                    if slow:
                        await asyncio.sleep(0.05)
            except asyncio.TimeoutError:
                self.stats.violation("subscriber of %r got nothing for 10 s" % channels)
            except (ConnectionError, asyncio.IncompleteReadError) as err:
                self.stats.violation("subscriber connection failed: %r" % err)
            writer.close()

    def check_frame(self, frame, channels, confirmed):
        if not (isinstance(frame, list) and len(frame) == 3):
            return self.stats.violation("subscriber got %r" % (frame,))
        kind, channel, data = frame
        channel = channel.decode() if channel is not None else ""
        if kind == b"subscribe":
            # One confirmation per channel, in order, each with the count of channels subscribed so far.
            expected = channels[len(confirmed)] if len(confirmed) < len(channels) else None
            confirmed.append(channel)
            if channel != expected or data != len(confirmed):
                self.stats.violation("confirmation %r" % (frame,))
            return
        if kind != b"message" or channel not in channels:
            return self.stats.violation("subscriber of %r got %r" % (channels, frame))
        if data == b"PING":
            return
        fields = untag(data)
        if fields is not None:
            ok = fields[0] == "p" and fields[1] == channel
            self.stats.add("published-received")
        elif channel == "*":
            ok = self.check_event(data)
            self.stats.add("events-received")
        else:
            ok = False
        if not ok:
            self.stats.violation("subscriber of %s got %r" % (channel, data[:160]))

    @staticmethod
    def check_event(data):
        try:
            event = json.loads(data)
        except ValueError:
            return False
        fields = untag(event.get("message", "").encode())
        return (fields is not None and fields[0] == "m" and fields[1] == event.get("uuid")
                and event.get("ip") == "127.0.0.1" and event.get("port", "").isdigit())

    async def run(self):
        tasks = [self.client_slot(slot) for slot in range(self.args.clients // self.args.workers)]
        tasks += [self.control_client(i) for i in range(self.args.control)]
        tasks += [self.subscriber(i) for i in range(self.args.subscribers)]
        if self.index == 0:
            tasks.append(self.del_all_now_and_then())
        await asyncio.gather(*tasks)


def run_worker(index, args, http_port, admin_port, stop_at, results):
    worker = Worker(index, args, http_port, admin_port, stop_at)
    try:
        asyncio.run(worker.run())
    except Exception as err:  # reported, so that the run fails with the reason
        worker.stats.violation("worker %d failed: %r" % (index, err))
    results.put({"counts": worker.stats.counts, "violations": worker.stats.violations})


# --- the run -----------------------------------------------------------------

def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def control_number(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(crowd.resp_command("NUMBER"))
        reply = b""
        while not reply.endswith(b"\r\n"):
            reply += sock.recv(64)
    return int(reply[1:-2])


def raise_fd_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        sys.exit("open-file hard limit %d is below the %d this run needs" % (hard, needed))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * needed)), hard))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=600, help="seconds of churn, over all rounds")
    parser.add_argument("--rounds", type=int, default=2,
                        help="churn rounds; every client is gone between two, and the figures are taken")
    parser.add_argument("--clients", type=int, default=5000, help="WebSocket client slots")
    parser.add_argument("--workers", type=int, default=4, help="client processes")
    parser.add_argument("--control", type=int, default=2, help="control clients per worker")
    parser.add_argument("--subscribers", type=int, default=2, help="subscribers per worker")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build", "release"))
    parser.add_argument("--keep", action="store_true", help="keep the work directory (log) after a pass")
    args = parser.parse_args()
    raise_fd_limit(args.clients * 2 + 1000)
    binary = os.path.join(args.build_dir, "wsgate")
    if not os.access(binary, os.X_OK):
        sys.exit("no wsgate binary at %s; build it first" % binary)

    workdir = tempfile.mkdtemp(prefix="wsgate-soak-")
    ctx = multiprocessing.get_context("fork")
    app_port = free_port()
    # It refuses connections now and then, but not while the last clients end.
    app = ctx.Process(target=run_application,
                      args=(app_port, time.monotonic() + args.duration, os.path.join(workdir, "app.json")))
    app.start()
    wait_until(lambda: socket_accepts(app_port), 10, "the FastCGI application to listen")
    gate = Wsgate(binary, workdir, fcgi_server="127.0.0.1:%d" % app_port, script_filename="/srv/soak.php",
                  query_string="soak=1")
    failures, stats, figures = [], Stats(), {}
    try:
        gate.wait_ready()
        time.sleep(1)
        figures["start"] = (open_fds(gate.proc.pid), rss_kib(gate.proc.pid))
        for round_number in range(1, args.rounds + 1):
            if not churn(ctx, args, gate, args.duration / args.rounds, stats, figures, failures):
                break
            figures["after round %d" % round_number] = settle(gate.proc.pid, *figures["start"])
        if gate.proc.poll() is None:
            check_figures(figures, failures)
            gate.signal(signal.SIGTERM)
            try:
                status = gate.wait_exit()
                if status != 0:
                    failures.append("wsgate exited with status %d after SIGTERM" % status)
            except AssertionError as err:
                failures.append(str(err).split("; log")[0])
        with open(gate.log_path, "rb") as log:
            log_bytes = log.read()
        torn = torn_lines(log_bytes)
        if torn:
            failures.append("%d torn log lines, e.g. %r" % (len(torn), [t[:160] for t in torn[:3]]))
        if stats.violations:
            failures.append("%d received messages or replies were not what was sent, e.g.:\n  %s"
                            % (stats.counts.get("violations", 0), "\n  ".join(stats.violations)))
        with open(os.path.join(workdir, "app.json")) as f:
            app_stats = json.load(f)
        report(args, stats, app_stats, figures, log_bytes, len(torn))
    finally:
        gate.kill()
        app.terminate()
        app.join(timeout=10)
    if failures:
        print("soak FAILED (log kept in %s):\n- %s" % (workdir, "\n- ".join(failures)))
        return 1
    print("soak passed")
    if args.keep:
        print("log kept in %s" % workdir)
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


def churn(ctx, args, gate, seconds, stats, figures, failures):
    """One round: the workers churn for `seconds`, then every client goes and
    NUMBER must come back to 0. False when wsgate is gone."""
    stop_at = time.monotonic() + seconds
    results = ctx.Queue()
    workers = [ctx.Process(target=run_worker, args=(i, args, gate.http_port, gate.admin_port, stop_at, results))
               for i in range(args.workers)]
    for worker in workers:
        worker.start()
    while time.monotonic() < stop_at and gate.proc.poll() is None:
        figures["peak RSS KiB"] = max(figures.get("peak RSS KiB", 0), rss_kib(gate.proc.pid))
        figures["peak descriptors"] = max(figures.get("peak descriptors", 0), open_fds(gate.proc.pid))
        figures["peak NUMBER"] = max(figures.get("peak NUMBER", 0), control_number(gate.admin_port))
        time.sleep(1)
    for _ in workers:
        stats.merge(results.get(timeout=120))
    for worker in workers:
        worker.join(timeout=30)
    if gate.proc.poll() is not None:
        failures.append("wsgate exited with %s during the run" % gate.proc.returncode)
        return False
    try:
        wait_until(lambda: control_number(gate.admin_port) == 0, 30, "NUMBER to be 0 once every client is gone")
    except AssertionError as err:
        failures.append("%s: NUMBER is %d" % (err, control_number(gate.admin_port)))
    return True


def check_figures(figures, failures):
    fds_start, rss_start = figures["start"]
    rounds = [name for name in figures if name.startswith("after round")]
    for name in rounds:
        fds, rss = figures[name]
        if fds > fds_start + FD_SLACK:
            failures.append("%d descriptors open %s, %d at the start" % (fds, name, fds_start))
        if rss > rss_start + RSS_SLACK_KIB:
            failures.append("resident memory %d KiB %s, %d KiB at the start (slack %d KiB)"
                            % (rss, name, rss_start, RSS_SLACK_KIB))
    # A leak grows with the work done: a later round must not end higher.
    for earlier, later in zip(rounds, rounds[1:]):
        if figures[later][1] > figures[earlier][1] + RSS_GROWTH_KIB:
            failures.append("resident memory grew from %d KiB %s to %d KiB %s (allowed %d KiB)"
                            % (figures[earlier][1], earlier, figures[later][1], later, RSS_GROWTH_KIB))


def report(args, stats, app_stats, figures, log_bytes, torn):
    counts = stats.counts
    print("soak: %d s in %d rounds, %d client slots in %d workers, %d control clients, %d subscribers"
          % (args.duration, args.rounds, args.clients, args.workers, args.control * args.workers,
             args.subscribers * args.workers))
    print("  connections %d (refused %d), messages sent %d, FastCGI answers received %d, pushes received %d"
          % (counts.get("connected", 0), counts.get("connect-failed", 0), counts.get("messages-sent", 0),
             counts.get("answers-received", 0), counts.get("pushes-received", 0)))
    print("  ends: " + ", ".join("%s %d" % (k, v) for k, v in sorted(counts.items())
                                 if k.startswith("end")))
    print("  commands: " + ", ".join("%s %d" % (k[8:], v) for k, v in sorted(counts.items())
                                     if k.startswith("command-")))
    print("  subscribers received: events %d, published messages %d"
          % (counts.get("events-received", 0), counts.get("published-received", 0)))
    print("  FastCGI application: " + ", ".join("%s %d" % kv for kv in sorted(app_stats.items())))
    print("  figures: " + "; ".join(
        "%s %s" % (name, "%d descriptors, RSS %d KiB" % value if isinstance(value, tuple) else value)
        for name, value in figures.items()))
    print("  bounds: descriptors +%d, RSS +%d KiB over the start, +%d KiB from one round to the next"
          % (FD_SLACK, RSS_SLACK_KIB, RSS_GROWTH_KIB))
    print("  log: %d lines, %d MiB, %d torn" % (log_bytes.count(b"\n"), len(log_bytes) >> 20, torn))


def settle(pid, fds_start, rss_start, timeout=30):
    """Descriptors and RSS once closing connections are done (or timeout)."""
    deadline = time.monotonic() + timeout
    while True:
        fds, rss = open_fds(pid), rss_kib(pid)
        if (fds <= fds_start + FD_SLACK and rss <= rss_start + RSS_SLACK_KIB) or time.monotonic() > deadline:
            return fds, rss
        time.sleep(0.5)


def socket_accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


if __name__ == "__main__":
    sys.exit(main())
