"""Installing wsgate: `cmake --install` into a prefix, the Debian package of
`make deb` (its files, control fields and conffile, and dpkg -i where the
test runs as root), the packaged configuration's closed defaults, the systemd
unit as systemd-analyze reads it, and nginx with examples/nginx.conf
terminating TLS in front of the service."""

import asyncio
import json
import os
import pathlib
import re
import shutil
import ssl
import stat
import subprocess
import time
import xml.etree.ElementTree as ElementTree

import pytest
import redis
import websockets

from clients import WsClient
from service import START_TIMEOUT, accepts, accepts_unix, free_port, wait_until

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
PACKAGED_CONFIG = ROOT / "packaging" / "config.xml"
COPYRIGHT = ROOT / "packaging" / "deb" / "copyright"
NGINX = "/usr/sbin/nginx"
VERSION = "0.0.6"
TOOL_TIMEOUT = 30
# `make deb` packs the build the tests run against; nothing is compiled when it is current.
DEB_TIMEOUT = 110
NGINX_START_TIMEOUT = 10
TIMEOUT = 10
DOCS = ["app.php", "config.xml", "nginx.conf", "php-fpm.conf", "wsgate.service", "grafana-dashboard.json"]
UNIT_PATH = "usr/lib/systemd/system/wsgate.service"
CONFIG_PATH = "etc/wsgate/config.xml"


def run(*argv, timeout=TOOL_TIMEOUT, check=True, **options):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, check=check, **options)


@pytest.fixture(scope="module")
def build_dir():
    build = os.environ.get("WSGATE_BUILD_DIR")
    if not build:
        pytest.fail("WSGATE_BUILD_DIR is not set")
    return pathlib.Path(build).resolve()


@pytest.fixture(scope="module")
def deb(build_dir):
    """The package that `make deb` writes for this build."""
    if build_dir.parent != ROOT / "build":
        pytest.skip("make deb packs build/<preset>; the tests run against %s" % build_dir)
    for old in build_dir.glob("wsgate_*.deb"):
        old.unlink()
    done = run("make", "-C", str(ROOT), "deb", "PRESET=" + build_dir.name, timeout=DEB_TIMEOUT, check=False)
    assert done.returncode == 0, done.stdout + done.stderr
    packages = list(build_dir.glob("wsgate_*.deb"))
    assert len(packages) == 1, packages
    return packages[0]


def test_cmake_install_into_a_prefix(build_dir, tmp_path):
    prefix = tmp_path / "prefix"
    run("cmake", "--install", str(build_dir), "--prefix", str(prefix))
    binary = prefix / "bin" / "wsgate"
    assert run(str(binary), "-version").stdout == VERSION + "\n"
    docs = prefix / "share/doc/wsgate"
    for name in DOCS:
        assert (docs / name).read_bytes() == (EXAMPLES / name).read_bytes()
    assert (docs / "README.md").read_bytes() == (ROOT / "README.md").read_bytes()
    assert (docs / "copyright").read_bytes() == COPYRIGHT.read_bytes()
    # The system's own places belong to the package alone.
    assert sorted(p.name for p in prefix.iterdir()) == ["bin", "share"]


def package_of(library):
    """The Debian package that holds `library` (a path ldd printed)."""
    for path in {library, os.path.realpath(library), "/usr" + library}:
        found = run("dpkg", "-S", path, check=False)
        if found.returncode == 0:
            return found.stdout.split(":", 1)[0]
    raise AssertionError("no package holds %s" % library)


def names_of(package):
    """The package's name and the virtual names it provides (shlibdeps may name either)."""
    provides = run("dpkg-query", "-W", "-f=${Provides}", package).stdout
    return {package} | {item.split()[0] for item in provides.split(", ") if item}


def linked_packages(binary):
    """For each library the binary itself links (its NEEDED entries; what
    those libraries link comes with their own packages' dependencies), the
    names its package goes by."""
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run("readelf", "-d", str(binary)).stdout))
    resolved = [line.split("=>") for line in run("ldd", str(binary)).stdout.splitlines() if "=>" in line]
    libraries = [path.split()[0] for name, path in resolved if name.strip() in needed]
    return [names_of(package_of(library)) for library in libraries]


def test_deb_contents_and_control(deb, build_dir, tmp_path):
    listing = {}
    for line in run("dpkg-deb", "-c", str(deb)).stdout.splitlines():
        mode, _, _, _, _, path = line.split(None, 5)
        listing[path.removeprefix("./")] = mode
    assert listing["usr/bin/wsgate"] == "-rwxr-xr-x"
    assert listing[UNIT_PATH] == "-rw-r--r--"
    # Readable by root alone: it may hold the control port's password.
    assert listing[CONFIG_PATH] == "-rw-r-----"
    for name in DOCS + ["README.md", "copyright"]:
        assert "usr/share/doc/wsgate/" + name in listing
    fields = {name: run("dpkg-deb", "-f", str(deb), name).stdout.strip()
              for name in ["Package", "Version", "Architecture", "Depends", "Section"]}
    assert fields["Package"] == "wsgate"
    assert fields["Version"] == VERSION
    assert fields["Architecture"] == run("dpkg", "--print-architecture").stdout.strip()
    assert fields["Section"] == "net"
    depends = {item.split()[0] for item in fields["Depends"].split(", ")}
    for names in linked_packages(build_dir / "wsgate"):
        assert names & depends, "none of %s in %s" % (sorted(names), fields["Depends"])
    control = tmp_path / "control"
    run("dpkg-deb", "-e", str(deb), str(control))
    assert (control / "conffiles").read_text() == "/" + CONFIG_PATH + "\n"
    extracted = tmp_path / "files"
    run("dpkg-deb", "-x", str(deb), str(extracted))
    assert (extracted / CONFIG_PATH).read_bytes() == PACKAGED_CONFIG.read_bytes()
    assert (extracted / UNIT_PATH).read_bytes() == (EXAMPLES / "wsgate.service").read_bytes()


def installed(package):
    return run("dpkg-query", "-W", "-f=${Status}", package, check=False).stdout == "install ok installed"


def test_deb_installs_and_purges(deb):
    if os.geteuid() != 0:
        pytest.skip("dpkg -i needs root")
    if installed("wsgate") or os.path.exists("/usr/bin/wsgate"):
        pytest.skip("a wsgate is installed on this machine already; not replaced")
    try:
        run("dpkg", "-i", str(deb), timeout=60)
        assert installed("wsgate")
        assert run("/usr/bin/wsgate", "-version").stdout == VERSION + "\n"
        assert "/" + CONFIG_PATH in run("dpkg-query", "-W", "-f=${Conffiles}", "wsgate").stdout
        assert stat.S_IMODE(os.stat("/" + CONFIG_PATH).st_mode) == 0o640
        assert os.path.isfile("/" + UNIT_PATH)
        # The group whose members reach the packaged control socket.
        assert run("getent", "group", "wsgate", check=False).returncode == 0
    finally:
        run("dpkg", "-P", "wsgate", timeout=60, check=False)
    assert not installed("wsgate")
    assert not os.path.exists("/usr/bin/wsgate")
    assert not os.path.exists("/etc/wsgate")


def packaged_elements():
    return {child.tag: child.text or "" for child in ElementTree.parse(PACKAGED_CONFIG).getroot()}


def test_packaged_configuration_is_closed_until_filled_in(start_wsgate, tmp_path):
    """The package's /etc/wsgate/config.xml: the control port only on a Unix
    socket in the unit's runtime directory, HTTP on loopback, and only the
    placeholder origin admitted, so a fresh install serves no web page."""
    elements = packaged_elements()
    assert elements["admin_server"] == "/run/wsgate/control.sock"
    assert elements["http_server"].startswith("127.0.0.1:")
    origins = elements["origins"].split(",")
    assert "*" not in origins and "" not in origins
    assert "admin_password" not in elements  # the socket's group is the gate
    control_path = str(tmp_path / "control.sock")
    gate = start_wsgate(ready=False, admin_server=control_path, origins=elements["origins"],
                        fcgi_server=elements["fcgi_server"], script_filename=elements["script_filename"],
                        query_string=elements["query_string"])
    gate.wait_ready(admin=False)
    wait_until(lambda: accepts_unix(control_path), START_TIMEOUT, "the control socket")
    with pytest.raises(websockets.InvalidStatusCode) as refused:
        WsClient(gate.ws_url, origin="https://attacker.example")
    assert refused.value.status_code == 403
    WsClient(gate.ws_url, origin=origins[0]).close()


@pytest.fixture
def systemd_analyze(tmp_path):
    tool = shutil.which("systemd-analyze")
    if tool is None:
        pytest.skip("systemd-analyze is not installed")
    probe = tmp_path / "probe.service"
    probe.write_text("[Service]\nExecStart=/bin/true\n")
    try:
        done = run(tool, "verify", str(probe), check=False)
    except (OSError, subprocess.TimeoutExpired) as err:
        pytest.skip("systemd-analyze cannot run here: %s" % err)
    if done.returncode != 0 or done.stderr:
        pytest.skip("systemd-analyze cannot verify units here: %s" % done.stderr.strip())
    return tool


def unit_for(build_dir, tmp_path):
    """examples/wsgate.service run on this build's binary, which verify wants to exist."""
    text = (EXAMPLES / "wsgate.service").read_text()
    assert "ExecStart=/usr/bin/wsgate -config " in text
    unit = tmp_path / "wsgate.service"
    unit.write_text(text.replace("/usr/bin/wsgate", str(build_dir / "wsgate")))
    return unit


def test_systemd_accepts_the_unit(systemd_analyze, build_dir, tmp_path):
    unit = unit_for(build_dir, tmp_path)
    done = run(systemd_analyze, "verify", str(unit), check=False)
    assert (done.returncode, done.stdout + done.stderr) == (0, "")
    # The configuration comes from /etc/wsgate/config.xml.
    assert "LoadCredential=config.xml:/etc/wsgate/config.xml" in unit.read_text()
    # systemd's own measure of the sandbox: 2.0 of 10 at most ("OK").
    done = run(systemd_analyze, "security", "--offline=yes", "--threshold=20", str(unit), check=False)
    assert done.returncode == 0, done.stdout + done.stderr


def nginx_config(workdir, https_port, wsgate_port, cert, key):
    """examples/nginx.conf on the test's ports and certificate, in a main
    configuration that keeps every file nginx writes in `workdir`."""
    site = (EXAMPLES / "nginx.conf").read_text()
    replacements = {
        "    listen 443 ssl;\n": "    listen 127.0.0.1:%d ssl;\n" % https_port,
        "    listen [::]:443 ssl;\n": "",
        "server 127.0.0.1:8080;": "server 127.0.0.1:%d;" % wsgate_port,
        "/etc/ssl/certs/ws.example.com.pem": str(cert),
        "/etc/ssl/private/ws.example.com.key": str(key),
    }
    for old, new in replacements.items():
        assert old in site, "examples/nginx.conf no longer has %r" % old
        site = site.replace(old, new)
    (workdir / "site.conf").write_text(site)
    temp = "".join("%s_temp_path %s;\n" % (kind, workdir / kind)
                   for kind in ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"])
    main = workdir / "nginx.conf"
    main.write_text("daemon off;\nmaster_process off;\npid %s;\nerror_log %s info;\nevents {}\n"
                    "http {\naccess_log %s;\n%sinclude %s;\n}\n"
                    % (workdir / "nginx.pid", workdir / "error.log", workdir / "access.log", temp,
                       workdir / "site.conf"))
    return main


@pytest.fixture
def nginx(tmp_path):
    """start(wsgate_port) -> (https port, CA file); nginx stops at the end."""
    if not os.access(NGINX, os.X_OK):
        pytest.skip("nginx is not installed at %s" % NGINX)
    started = []

    def start(wsgate_port):
        workdir = tmp_path / "nginx"
        workdir.mkdir()
        cert, key = workdir / "cert.pem", workdir / "key.pem"
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert))
        port = free_port()
        config = nginx_config(workdir, port, wsgate_port, cert, key)
        run(NGINX, "-t", "-p", str(workdir), "-e", str(workdir / "error.log"), "-c", str(config))
        proc = subprocess.Popen([NGINX, "-p", str(workdir), "-e", str(workdir / "error.log"), "-c", str(config)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(proc)
        wait_until(lambda: proc.poll() is None and accepts(port), NGINX_START_TIMEOUT, "nginx to accept")
        return port, cert

    yield start
    for proc in started:
        proc.terminate()
        try:
            proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=TIMEOUT)


async def through_nginx(url, ca_file, control, subscriber):
    """Connects over TLS, as a client that a proxy before nginx named, takes a
    push and has a message published; returns both."""
    context = ssl.create_default_context(cafile=str(ca_file))
    async with websockets.connect(url, ssl=context, open_timeout=TIMEOUT, close_timeout=2,
                                  extra_headers={"X-Forwarded-For": FORWARDED_CLIENT}) as ws:
        deadline = time.monotonic() + TIMEOUT
        while control.execute_command("NUMBER") != 1:
            assert time.monotonic() < deadline, "the client never registered"
            await asyncio.sleep(0.05)
        control.execute_command("SET", "*", "pushed")
        pushed = await asyncio.wait_for(ws.recv(), TIMEOUT)
        await ws.send("from the browser")
        event = None
        while event is None:
            assert time.monotonic() < deadline, "no event published"
            item = subscriber.get_message(timeout=0.2)
            if item and item["type"] == "message" and item["data"] != b"PING":
                event = json.loads(item["data"])
        return pushed, event


# nginx appends its peer to this entry, and only nginx's address is trusted.
FORWARDED_CLIENT = "203.0.113.9"


def test_websocket_through_nginx_with_tls(start_wsgate, nginx):
    gate = start_wsgate(settings={"trusted_proxies": "127.0.0.1"})
    port, ca_file = nginx(gate.http_port)
    control = redis.Redis(host="127.0.0.1", port=gate.admin_port, socket_timeout=TIMEOUT)
    subscriber = control.pubsub()
    try:
        subscriber.subscribe("*")
        assert subscriber.get_message(timeout=TIMEOUT)["type"] == "subscribe"
        pushed, event = asyncio.run(asyncio.wait_for(
            through_nginx("wss://127.0.0.1:%d/proxy" % port, ca_file, control, subscriber), 3 * TIMEOUT))
    finally:
        subscriber.close()
        control.connection_pool.disconnect()
    assert pushed == "pushed"
    assert event["message"] == "from the browser"
    assert event["ip"] == FORWARDED_CLIENT
