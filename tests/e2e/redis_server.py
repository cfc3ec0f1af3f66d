"""A real redis-server for the tests: the cluster's broker, and the peer
whose replies the control port's are compared with."""

import os
import signal
import subprocess

from service import START_TIMEOUT, accepts, accepts_unix, free_port, wait_until

REDIS_SERVER = "/usr/bin/redis-server"
STOP_WAIT = 10.0


class RedisServer:
    """A redis-server on a free port, or only on a Unix socket, with its own
    directory and nothing saved, and a password when one is given; `kill`
    and `start` keep the address, so clients find it again. `args` are
    further redis-server options, as `--replicaof HOST PORT`."""

    def __init__(self, workdir, unix_socket=False, password=None, args=()):
        self.workdir = workdir
        self.port = free_port()
        self.socket_path = os.path.join(workdir, "redis.sock") if unix_socket else None
        self.address = self.socket_path or "127.0.0.1:%d" % self.port
        self.password = password
        self.args = list(args)
        self.proc = None
        self.start()

    def start(self):
        listen = (["--port", "0", "--unixsocket", self.socket_path, "--unixsocketperm", "700"]
                  if self.socket_path else ["--port", str(self.port), "--bind", "127.0.0.1"])
        secret = ["--requirepass", self.password] if self.password else []
        log = open(os.path.join(self.workdir, "redis.log"), "ab")
        self.proc = subprocess.Popen(
            [REDIS_SERVER, *listen, "--save", "", "--appendonly", "no", "--dir", self.workdir, *secret, *self.args],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        ready = ((lambda: accepts_unix(self.socket_path)) if self.socket_path
                 else (lambda: accepts(self.port)))
        wait_until(lambda: self.proc.poll() is None and ready(), START_TIMEOUT,
                   "redis-server to accept at %s" % self.address)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=STOP_WAIT)
