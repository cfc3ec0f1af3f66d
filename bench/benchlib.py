"""What every benchmark script shares: starting and stopping processes by pid on
loopback, wsgate's configuration, the load tools, and the figure lines."""

import argparse
import json
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "release"
# WSGATE_BIN picks another build of the service (say build/debug/wsgate).
WSGATE = Path(os.environ.get("WSGATE_BIN", BUILD / "wsgate"))
WSLOAD = BUILD / "bench" / "wsload"
RESPSUB = BUILD / "bench" / "respsub"
ANCHORS = ROOT / "bench" / "anchors"
HOST = "127.0.0.1"
STOP_WAIT_S = 10
# One wsload process keeps at most this many connections, well inside one
# process's open-file limit.
CONNECTIONS_PER_WSLOAD = 15000
# A push as back ends send them, for the compression figures: repetitive JSON keys
# and short values, about 1 KiB.
JSON_PUSH = json.dumps([{"id": i, "event": "price", "symbol": "ACME", "bid": 100 + i, "ask": 101 + i}
                        for i in range(16)])


def tool_threads():
    """io threads for a load tool: half the cores, so the server under test keeps the other half."""
    return max(2, (os.cpu_count() or 2) // 2)


def split_cores():
    """(server cores, load cores) as taskset lists: the load tool's threads get cores of their own, the server
    the rest, so neither side's figure moves with how the scheduler mixes them."""
    cores = os.cpu_count() or 4
    first_load = max(1, cores - tool_threads())
    return f"0-{first_load - 1}", f"{first_load}-{cores - 1}"


class NotBuilt(Exception):
    pass


def raise_fd_limit():
    """Raises the open-file limit as far as this process may; returns it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for wanted in (1048576, hard):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(wanted, hard)))
            return wanted
        except (ValueError, OSError):
            continue
    return soft


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    """A KiB figure of /proc/PID/status: VmRSS (resident now), VmHWM (its peak)..."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field} for pid {pid}")


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def cpu_seconds(pid):
    """CPU time the live threads of a process have used, from each one's schedstat: nanoseconds,
    where /proc/PID/stat counts 10 ms ticks, too coarse for an idle server."""
    total_ns = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total_ns += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue  # the thread ended while the list was read
    return total_ns / 1e9


def tree_cpu_seconds(pid):
    """cpu_seconds of a process and of its children (nginx's or php-fpm's workers)."""
    children = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                children.append(int(entry.name))
    return sum(cpu_seconds(p) for p in (pid, *children) if Path(f"/proc/{p}").exists())


def children_cpu_seconds():
    """CPU time of the child processes this one has waited for: a load tool run to its end."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resp_command(port, *parts, timeout=5):
    """Sends one command to a RESP port and returns the raw reply bytes (one read)."""
    request = f"*{len(parts)}\r\n".encode() + b"".join(
        f"${len(p)}\r\n".encode() + p + b"\r\n" for p in (x.encode() if isinstance(x, str) else x for x in parts))
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(request)
        return s.recv(65536)


class Processes:
    """Starts processes and stops every one of them by its pid, in reverse order."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.started = []

    def start(self, name, argv, stdin=subprocess.DEVNULL, stdout=None, cpus=None, **kw):
        """cpus ("0,1", "2-14") pins the process to those cores; taskset execs it, so the pid is its own."""
        log = open(self.workdir / f"{name}.log", "wb")
        if cpus:
            argv = ["taskset", "-c", cpus, *argv]
        proc = subprocess.Popen([str(a) for a in argv], stdin=stdin, bufsize=0,
                                stdout=stdout if stdout is not None else log, stderr=log, **kw)
        proc.bench_name = name
        proc.bench_log = self.workdir / f"{name}.log"
        self.started.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
            try:
                proc.wait(STOP_WAIT_S)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        if proc in self.started:
            self.started.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.started)):
            self.stop(proc)

    def wait_port(self, proc, port, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise RuntimeError(f"{proc.bench_name} exited with {proc.returncode}: {tail(proc.bench_log)}")
            try:
                socket.create_connection((HOST, port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{proc.bench_name} did not listen on {port} within {timeout}s")


def tail(path, lines=5):
    try:
        return " | ".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return ""


def wait_until(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


# ---- the two kinds of server side ------------------------------------------------

def start_wsgate(procs, fcgi_port=None, script=None, settings=None, name="wsgate", cpus=None):
    """Starts build/release/wsgate on fresh loopback ports, with the optional
    elements of `settings` ({name: value}), on the cores `cpus` if given; `name`
    names its configuration and log, so several nodes can run side by side.
    Returns (proc, admin_port, http_port)."""
    if not WSGATE.exists():
        raise NotBuilt(f"wsgate binary not built ({WSGATE} is missing)")
    admin_port, http_port = free_port(), free_port()
    forwarding = ""
    if script:
        forwarding = (f"    <fcgi_server>{HOST}:{fcgi_port}</fcgi_server>\n"
                      f"    <script_filename>{script}</script_filename>\n")
    config = procs.workdir / f"{name}.xml"
    config.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<config>\n'
        f"    <admin_server>{HOST}:{admin_port}</admin_server>\n"
        f"    <http_server>{HOST}:{http_port}</http_server>\n"
        f"{forwarding}"
        + "".join(f"    <{name}>{value}</{name}>\n" for name, value in (settings or {}).items())
        + "    <origins>*</origins>\n</config>\n")
    proc = procs.start(name, [WSGATE, "-config", config], cpus=cpus)
    procs.wait_port(proc, admin_port)
    procs.wait_port(proc, http_port)
    reply = resp_command(admin_port, "VERSION")
    if not reply.startswith(b"$5\r\n"):
        raise RuntimeError(f"wsgate VERSION answered {reply!r}")
    return proc, admin_port, http_port


# The log levels a benchmark's wsgate side runs at by default: the service's default (every line) and info.
LOG_LEVELS = "default,info"
LOG_LEVEL_NAMES = ("default", "debug", "info", "warn", "error")


def log_levels(text):
    """--log-levels: comma-separated names of LOG_LEVEL_NAMES, "default" meaning no log_level element."""
    levels = tuple(part.strip() for part in text.split(","))
    if not levels or any(level not in LOG_LEVEL_NAMES for level in levels):
        raise argparse.ArgumentTypeError(f"log levels are {', '.join(LOG_LEVEL_NAMES)}, got {text!r}")
    return levels


def add_log_levels_option(parser):
    parser.add_argument("--log-levels", type=log_levels, default=LOG_LEVELS,
                        help="the wsgate side once at each log level, in the same run (default %(default)s)")


def log_level_settings(level, settings=None):
    """`settings` with log_level set to `level`, or as they are for the default."""
    return dict(settings or {}, **({} if level == "default" else {"log_level": level}))


def at_log_level(name, level):
    """A figure's or side's name at `level`: the default's keeps its plain name."""
    return name if level == "default" else f"{name} at log_level {level}"


def info_fields(port, *sections, timeout=5):
    """The fields of an INFO reply (wsgate's or redis-server's) as {name: text}; reads the whole bulk."""
    request = f"*{1 + len(sections)}\r\n$4\r\nINFO\r\n" + "".join(f"${len(s)}\r\n{s}\r\n" for s in sections)
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(request.encode())
        reply = b""
        while b"\r\n" not in reply:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("INFO: the connection closed before the reply")
            reply += chunk
        header, _, body = reply.partition(b"\r\n")
        if not header.startswith(b"$"):
            raise RuntimeError(f"INFO answered {reply[:80]!r}")
        size = int(header[1:])
        while len(body) < size:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
    fields = {}
    for line in body[:size].decode(errors="replace").splitlines():
        name, colon, value = line.partition(":")
        if colon and not name.startswith("#"):
            fields[name] = value
    return fields


def command_calls(redis_port, command):
    """The `command` commands (lower case) a redis-server has run (INFO commandstats)."""
    stat = info_fields(redis_port, "commandstats").get(f"cmdstat_{command}", "calls=0,")
    return int(stat.split("calls=")[1].split(",")[0])


def publish_calls(redis_port):
    return command_calls(redis_port, "publish")


def output_bytes(redis_port):
    """The bytes a redis-server has written to its clients (INFO stats)."""
    return int(info_fields(redis_port, "stats").get("total_net_output_bytes", 0))


def wsgate_clients(admin_port):
    reply = resp_command(admin_port, "NUMBER")
    return int(reply[1:].split(b"\r\n")[0]) if reply.startswith(b":") else -1


def start_ws_anchor(procs, control=False, echo=False, certificate=None, cpus=None, ping_seconds=None,
                    deflate=False):
    """Starts the node `ws` anchor, over TLS with a (cert, key) certificate, on the
    cores `cpus` if given, pinging every client every `ping_seconds` if given, with
    permessage-deflate if `deflate`; returns (proc, ws_port, control_port or None)."""
    if not (ANCHORS / "node_modules" / "ws").exists():
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=ANCHORS, check=True,
                       stdout=subprocess.DEVNULL, timeout=300)
    ws_port = free_port()
    argv = ["node", ANCHORS / "ws-anchor.js", "--port", ws_port]
    control_port = None
    if control:
        control_port = free_port()
        argv += ["--control-port", control_port]
    if echo:
        argv.append("--echo")
    if certificate:
        argv += ["--tls-cert", certificate[0], "--tls-key", certificate[1]]
    if ping_seconds:
        argv += ["--ping-seconds", ping_seconds]
    if deflate:
        argv.append("--deflate")
    proc = procs.start("ws-anchor", argv, cpus=cpus)
    procs.wait_port(proc, ws_port)
    if control_port:
        procs.wait_port(proc, control_port)
    return proc, ws_port, control_port


def start_redis(procs):
    port = free_port()
    proc = procs.start("redis-server", ["redis-server", "--bind", HOST, "--port", port, "--save", "",
                                        "--appendonly", "no", "--protected-mode", "no", "--daemonize", "no",
                                        "--dir", procs.workdir])
    procs.wait_port(proc, port)
    return proc, port


def make_certificate(procs):
    """A self-signed EC certificate for 127.0.0.1 and its key, made once per run in its work
    directory; returns (cert, key). Clients of the benchmarks do not verify it."""
    cert, key = procs.workdir / "tls-cert.pem", procs.workdir / "tls-key.pem"
    if not cert.exists():
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=30)
    return cert, key


def tls_settings(certificate):
    """wsgate's settings for TLS on its WebSocket listener."""
    return {"tls_cert_file": certificate[0], "tls_key_file": certificate[1]}


# ---- the load tools -------------------------------------------------------------

def require_tools():
    for tool in (WSLOAD, RESPSUB):
        if not tool.exists():
            raise SystemExit(f"{tool.name} not built: run `make build` (or cmake --build --preset release)")


def read_json_line(proc, timeout):
    """Reads stdout lines until one JSON object arrives; bounded by timeout."""
    deadline = time.monotonic() + timeout
    import selectors
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    try:
        while time.monotonic() < deadline:
            if sel.select(timeout=max(0.0, deadline - time.monotonic())):
                line = proc.stdout.readline()
                if not line:
                    raise RuntimeError(f"{proc.bench_name} ended early: {tail(proc.bench_log)}")
                line = line.strip()
                if line.startswith(b"{"):
                    return json.loads(line)
        raise RuntimeError(f"{proc.bench_name}: no answer within {timeout}s")
    finally:
        sel.unregister(proc.stdout)


def run_wsload(procs, args, timeout, cpus=None, on_connected=None, on_figures=None):
    """Runs one wsload (on the cores `cpus` if given) to its end and returns its figures;
    on_connected() is called once its connections are up, on_figures() once its figures
    are in, while its connections are still open."""
    proc = procs.start("wsload", [WSLOAD, "--threads", tool_threads(), *args], stdout=subprocess.PIPE, cpus=cpus)
    read_json_line(proc, timeout)  # the "connected" event
    if on_connected:
        on_connected()
    figures = read_json_line(proc, timeout)
    if on_figures:
        on_figures()
    proc.wait(STOP_WAIT_S)
    procs.stop(proc)
    return figures


class HeldConnections:
    """N idle connections spread over as many wsload processes as the open-file
    limit asks for; they stay open until release()."""

    def __init__(self, procs, url, count, uuid_prefix="", max_seconds=600, cpus=None):
        self.procs = procs
        self.loads = []
        for first in range(0, count, CONNECTIONS_PER_WSLOAD):
            n = min(CONNECTIONS_PER_WSLOAD, count - first)
            args = ["--url", url, "--connections", n, "--first-index", first, "--mode", "hold",
                    "--max-seconds", max_seconds]
            if uuid_prefix:
                args += ["--uuid-prefix", uuid_prefix]
            self.loads.append(procs.start(f"wsload-{first}", [WSLOAD, *args], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, cpus=cpus))

    def wait_connected(self, timeout=180):
        events = [read_json_line(p, timeout) for p in self.loads]
        return sum(e["connected"] for e in events), sum(e["failed"] for e in events)

    def release(self):
        figures = []
        for p in self.loads:
            p.stdin.close()
        for p in self.loads:
            figures.append(read_json_line(p, 30))
            p.wait(STOP_WAIT_S)
            self.procs.stop(p)
        return figures


# redis-benchmark stops after a count, not a time: a short first run tells the
# rate, and the measured run is sized to last about the seconds asked for.
PROBE_REQUESTS = 20_000
MAX_REQUESTS = 20_000_000


def redis_benchmark_once(port, clients, pipeline, command, count, threads=None):
    """Requests per second of `count` requests of one command. The tool runs on several threads (half the
    cores unless told): on one, it is what limits both sides at pipeline 1."""
    out = subprocess.run(["redis-benchmark", "-h", HOST, "-p", str(port), "-c", str(clients), "-n", str(count),
                          "-P", str(pipeline), "--threads", str(threads or tool_threads()), "--csv", *command],
                         capture_output=True, text=True, timeout=120, check=True).stdout
    # The last line is "name","rps" and six latencies; the name holds the
    # command unescaped, so the fields are counted from the end.
    last = out.strip().splitlines()[-1]
    return float(last.strip('"').rsplit('","', 7)[1])


def sized_for(rate, seconds):
    return int(min(MAX_REQUESTS, max(PROBE_REQUESTS, rate * seconds)))


def redis_benchmark(port, clients, pipeline, command, seconds):
    """Requests per second of one command, from a run of about `seconds`. A short run undercounts (the
    tool's threads take time to start), so a run much faster than its size assumed is sized again."""
    rate = redis_benchmark_once(port, clients, pipeline, command, PROBE_REQUESTS)
    for _ in range(3):
        measured = redis_benchmark_once(port, clients, pipeline, command, sized_for(rate, seconds))
        if measured < 2 * rate:
            break
        rate = measured
    return measured


# ---- runs taken again --------------------------------------------------------------

# Runs of a figure further apart than this (max - min over the median) are taken a third time and
# reported as their median: the load of the shared machine moves some figures by more than that.
SPREAD_LIMIT_PERCENT = 10
MEDIAN_RUNS = 3


class Median(float):
    """A figure taken as the median of `runs` runs, with their spread: (max - min) / median, in %."""

    def __new__(cls, values):
        median = statistics.median(values)
        figure = super().__new__(cls, median)
        figure.runs = len(values)
        figure.spread = 100 * (max(values) - min(values)) / median if median else 0.0
        return figure


class Runs:
    """The figures of each run of one side; get() gives a figure's Median over the runs that have it."""

    def __init__(self):
        self.results = []

    def get(self, key):
        values = [r[key] for r in self.results if isinstance(r.get(key), (int, float))]
        return Median(values) if values else None

    def total(self, key):
        """The sum of a count over the runs (events lost, say, where every run counts); None without runs."""
        return sum(r[key] for r in self.results) if self.results else None

    def __bool__(self):
        return bool(self.results)


def repeated_sides(report, procs, sides, keys, runs=None):
    """Runs every side of `sides` ({name: function returning a dict of figures}) in turn, a round at a
    time, so that the load of the machine falls alike on each side. Without `runs`: two rounds, and a third
    when a figure of `keys` of some side differs between them by more than SPREAD_LIMIT_PERCENT; `runs` rounds
    if given. Returns {name: Runs}; a failing run is noted (as by side()) and left out."""
    results = {name: Runs() for name in sides}

    def one_round():
        for name, function in sides.items():
            figures = side(report, procs, name, function)
            if figures:
                results[name].results.append(figures)

    for _ in range(runs or 2):
        one_round()
    if runs is None:
        spread = max((f.spread for r in results.values() for key in keys for f in [r.get(key)] if f), default=0)
        if spread > SPREAD_LIMIT_PERCENT:
            one_round()
    return results


# ---- figures ----------------------------------------------------------------------

class Report:
    """Collects the figures of one benchmark, prints one line each, and writes them as JSON."""

    def __init__(self, benchmark, json_path=None):
        self.benchmark = benchmark
        self.json_path = json_path
        self.figures = []
        self.notes = []

    def figure(self, name, unit, better, wsgate, anchor, anchor_name):
        """wsgate and anchor are numbers, None (not measured) or a Median, whose runs and spread go
        with it (as wsgate_runs, wsgate_spread...) when it took more than one run."""
        ratio = wsgate / anchor if isinstance(wsgate, (int, float)) and anchor else None
        entry = dict(benchmark=self.benchmark, figure=name, unit=unit, better=better,
                     wsgate=plain(wsgate), anchor=plain(anchor), anchor_name=anchor_name, ratio=ratio)
        for side_name, value in (("wsgate", wsgate), ("anchor", anchor)):
            if getattr(value, "runs", 1) > 1:
                entry[f"{side_name}_runs"], entry[f"{side_name}_spread"] = value.runs, value.spread
        self.figures.append(entry)
        print(f"{self.benchmark} {name} [{unit}, {better} is better]: wsgate {show(wsgate)}{show_runs(wsgate)} | "
              f"{anchor_name} {show(anchor)}{show_runs(anchor)} | ratio {show(ratio, 2)}", flush=True)

    def note(self, text):
        self.notes.append(text)
        print(f"{self.benchmark}: {text}", flush=True)

    def write(self):
        if self.json_path:
            Path(self.json_path).write_text(json.dumps(
                dict(benchmark=self.benchmark, figures=self.figures, notes=self.notes), indent=1))


def plain(value):
    """A figure as JSON takes it: a Median as its float."""
    return float(value) if isinstance(value, Median) else value


def show_runs(value):
    """" (median of 3, spread 12%)" after a figure taken more than once, else nothing."""
    if getattr(value, "runs", 1) <= 1:
        return ""
    return f" (median of {value.runs}, spread {value.spread:.0f}%)"


def show(value, digits=None):
    if value is None:
        return "n/a"
    if isinstance(value, str):
        return value
    if digits is not None:
        return f"{value:.{digits}f}"
    return f"{value:,.0f}" if abs(value) >= 100 else f"{value:.3g}"


def counts(text):
    """A comma-separated list of positive counts, as in --clients 1000,5000,10000."""
    try:
        values = tuple(int(part.replace("_", "")) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected counts separated by commas, got {text!r}") from None
    if not values or min(values) <= 0:
        raise argparse.ArgumentTypeError(f"counts must be positive, got {text!r}")
    return values


def quick_counts(values, quick):
    """The counts to run: a tenth of each with --quick."""
    return tuple(max(1, v // 10) for v in values) if quick else values


def main(benchmark, run, add_options=None):
    """Common entry: parses --json, --quick and the benchmark's own options (add_options(parser)),
    raises the file limit, gives run() a Report, a Processes in a work directory and the parsed
    options, and stops everything at the end."""
    parser = argparse.ArgumentParser(description=f"benchmark {benchmark}: wsgate against its anchor")
    parser.add_argument("--json", help="also write the figures as JSON to this file")
    parser.add_argument("--quick", action="store_true", help="smaller and shorter, to check the tooling")
    if add_options:
        add_options(parser)
    args = parser.parse_args()
    require_tools()
    raise_fd_limit()
    report = Report(benchmark, args.json)
    with tempfile.TemporaryDirectory(prefix=f"wsgate-bench-{benchmark}-") as workdir:
        procs = Processes(workdir)
        try:
            run(report, procs, args)
        except NotBuilt as e:
            report.note(str(e))
        except (RuntimeError, subprocess.SubprocessError, OSError) as e:
            report.note(f"failed: {e}")
        finally:
            procs.stop_all()
    report.write()
    return 0


def side(report, procs, name, function):
    """Runs one side; a missing wsgate binary or a failing side gives None and a note."""
    try:
        return function()
    except NotBuilt as e:
        report.note(str(e))
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        report.note(f"{name} side failed: {e}")
    finally:
        procs.stop_all()
    return None


if __name__ == "__main__":
    sys.exit("benchlib is a module for the bench/ scripts")
