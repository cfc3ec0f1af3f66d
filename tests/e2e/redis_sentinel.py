"""Redis Sentinel for the tests: a master and a replica (real redis-server,
with a password) watched by sentinels (`redis-server --sentinel`), each
with its own directory and a password of its own."""

import os
import subprocess

import redis

from redis_server import REDIS_SERVER, STOP_WAIT, RedisServer
from service import START_TIMEOUT, accepts, free_port, wait_until

MASTER_NAME = "testmaster"
SENTINEL_PASSWORD = "sentinel-watchword-3e1d"
# Short, so that the sentinels agree quickly; the tests fail over on demand.
DOWN_AFTER_MS = 2000
WAIT = 20.0


class Sentinel:
    """One redis-server in sentinel mode on a free port, monitoring `master`."""

    def __init__(self, workdir, master, password):
        self.workdir = workdir
        self.port = free_port()
        self.address = "127.0.0.1:%d" % self.port
        config = os.path.join(workdir, "sentinel.conf")
        with open(config, "w") as f:
            f.write("\n".join([
                "port %d" % self.port,
                "bind 127.0.0.1",
                "dir %s" % workdir,
                "requirepass %s" % SENTINEL_PASSWORD,
                "sentinel sentinel-pass %s" % SENTINEL_PASSWORD,
                "sentinel monitor %s 127.0.0.1 %d 2" % (MASTER_NAME, master.port),
                "sentinel auth-pass %s %s" % (MASTER_NAME, password),
                "sentinel down-after-milliseconds %s %d" % (MASTER_NAME, DOWN_AFTER_MS),
                "sentinel failover-timeout %s 10000" % MASTER_NAME,
            ]) + "\n")
        log = open(os.path.join(workdir, "sentinel.log"), "ab")
        self.proc = subprocess.Popen([REDIS_SERVER, config, "--sentinel"], stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=subprocess.STDOUT)
        log.close()
        wait_until(lambda: self.proc.poll() is None and accepts(self.port), START_TIMEOUT,
                   "redis-sentinel to accept at %s" % self.address)

    def client(self):
        return redis.Redis(host="127.0.0.1", port=self.port, password=SENTINEL_PASSWORD, socket_timeout=WAIT)

    def master_port(self):
        host, port = self.client().execute_command("SENTINEL", "get-master-addr-by-name", MASTER_NAME)
        return int(port)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=STOP_WAIT)


class SentinelSet:
    """A master, one replica and `count` sentinels that know both, ready for a failover."""

    def __init__(self, tmp_path, password, count=3):
        def workdir(name):
            path = tmp_path / name
            path.mkdir()
            return str(path)
        self.password = password
        self.master = RedisServer(workdir("master"), password=password, args=["--masterauth", password])
        self.replica = RedisServer(workdir("replica"), password=password,
                                   args=["--masterauth", password, "--replicaof", "127.0.0.1",
                                         str(self.master.port)])
        self.sentinels = [Sentinel(workdir("sentinel%d" % i), self.master, password) for i in range(count)]
        wait_until(self.replica_known, WAIT, "the sentinels to know the replica in sync")

    @property
    def addresses(self):
        return ",".join(s.address for s in self.sentinels)

    def replica_known(self):
        replica = redis.Redis(host="127.0.0.1", port=self.replica.port, password=self.password)
        if replica.info("replication").get("master_link_status") != "up":
            return False
        for sentinel in self.sentinels:
            replicas = [dict(zip(r[::2], r[1::2]))
                        for r in sentinel.client().execute_command("SENTINEL", "replicas", MASTER_NAME)]
            if not any(r.get(b"port") == str(self.replica.port).encode() and b"s_down" not in r.get(b"flags", b"")
                       for r in replicas):
                return False
        return True

    def fail_over(self):
        """Asks one sentinel for a failover (retried while it finds no replica
        good enough yet) and returns once every sentinel names the replica."""
        sentinel = self.sentinels[0].client()

        def started():
            try:
                return sentinel.execute_command("SENTINEL", "FAILOVER", MASTER_NAME)
            except redis.ResponseError:
                return False
        wait_until(started, WAIT, "a failover to start")
        wait_until(lambda: all(s.master_port() == self.replica.port for s in self.sentinels), WAIT,
                   "every sentinel to name the replica as master")

    def kill(self):
        for server in [*self.sentinels, self.replica, self.master]:
            server.kill()
