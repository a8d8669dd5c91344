"""Fixtures for end-to-end tests: a real FerretDB over PostgreSQL, lumbusd and upgraded in a temporary installation."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
from datetime import datetime
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]
BIN = Path(os.environ.get("UPGRADED_BIN_DIR", TOP / "build" / "bin"))
START_TIMEOUT = 30


def _start_private_db(state):
    """FerretDB over a private PostgreSQL cluster in `state`, through the stack script. Its watchdog
    stops both and removes `state` once this process is gone, however it ends."""
    out = subprocess.run(["bash", str(TOP / "scripts" / "stack.sh"), "db-start", str(state), "--owner", str(os.getpid()),
                          "--remove", "--throwaway"], check=True, capture_output=True, text=True, timeout=120).stdout
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return values["mongo_uri"]


@pytest.fixture(scope="session")
def database():
    """The MongoDB URI of the database server of the run."""
    uri = os.environ.get("UPGRADED_TEST_MONGO_URI")
    if uri:
        yield uri
        return
    state = Path(tempfile.mkdtemp(prefix="e2e-db-"))
    try:
        yield _start_private_db(state)
    finally:
        subprocess.run(["bash", str(TOP / "scripts" / "stack.sh"), "db-stop", str(state)], timeout=120)
        shutil.rmtree(state, ignore_errors=True)


@pytest.fixture(scope="session")
def mongo_uri(database):
    return database


def free_port():
    """A TCP port on 127.0.0.1 that nobody listens on right now."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log_time(log, needle, nth=0):
    """Time of the nth log record holding `needle`, or None."""
    hits = [line for line in log.splitlines() if needle in line]
    if len(hits) <= nth:
        return None
    return datetime.strptime(hits[nth][:23], "%Y-%m-%d %H:%M:%S.%f")


def wait_for(pred, timeout=10.0, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def terminate(proc, timeout=15):
    """SIGTERM to a process still running, SIGKILL when it has not exited within `timeout` seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_p2pserver(argv):
    """Starts a P2PServer and waits up to 15 s for its first line; (process, port, that line), the
    port 0 when the line is not "P2PServer listening on 127.0.0.1:PORT"."""
    import select
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    ready, _, _ = select.select([proc.stdout], [], [], 15)
    line = proc.stdout.readline().decode() if ready else ""
    prefix = "P2PServer listening on 127.0.0.1:"
    return proc, int(line.strip().rsplit(":", 1)[1]) if line.startswith(prefix) else 0, line


class Stack:
    """One installation: lumbusd plus (optionally) upgraded, with helpers to talk to them."""

    def __init__(self, root: Path, mongo_uri: str):
        self.root = root
        self.db_name = "e2e_" + uuid.uuid4().hex[:12]
        self.mongo_uri = mongo_uri
        subprocess.run([str(TOP / "scripts" / "install_tree.sh"), str(root), str(BIN), mongo_uri, self.db_name],
                       check=True)
        self.env = dict(os.environ)
        for line in (root / "env").read_text().splitlines():
            key, _, value = line.removeprefix("export ").partition("=")
            self.env[key] = value
        self.socket = self.env["LUM_BUS_SOCKET"]
        self.install = root / "install"
        self.log_dir = self.install / "var" / "log" / "upgrade"
        self.bus = None
        self.service = None
        self.p2p = None
        self.p2p_dir = root / "P2PServer"
        self.p2p_log = self.p2p_dir / "log" / "p2pserver.log"

    def start_bus(self):
        self.bus_log = open(self.root / "lumbusd.log", "wb")
        self.bus = subprocess.Popen([str(BIN / "lumbusd"), "--socket", self.socket, "--rdb", self.env["LUM_RDB_PATH"],
                                     "--hostid", "1"], env=self.env, stdout=self.bus_log, stderr=subprocess.STDOUT)
        if not wait_for(lambda: os.path.exists(self.socket), 10):
            raise RuntimeError("lumbusd did not create its socket")

    def service_cmd(self):
        return [str(self.install / "bin" / "upgraded"), "--log-level", "4"]

    def start_service(self, wait=True):
        self.service = subprocess.Popen(self.service_cmd(), env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if wait:
            ok = wait_for(lambda: "upgrade service begin run." in self.log() or self.service.poll() is not None,
                          START_TIMEOUT)
            if self.service.poll() is not None or not ok:
                raise RuntimeError("upgraded did not start:\n" + self.log()[-3000:])
        return self.service

    def log(self):
        text = ""
        if self.log_dir.exists():
            for f in sorted(self.log_dir.glob("*.log*")):
                text += f.read_text(errors="replace")
        return text

    def wait_log(self, needle, timeout=10):
        return wait_for(lambda: needle in self.log(), timeout)

    def ctl(self, *args, timeout=2):
        return subprocess.run([str(BIN / "upgradectl"), "--socket", self.socket, "--timeout", str(timeout), *args],
                              env=self.env, capture_output=True, timeout=timeout + 10)

    def agent(self, *args, timeout=2):
        return subprocess.run([str(BIN / "agentsim"), "--socket", self.socket, "--timeout", str(timeout), *args],
                              env=self.env, capture_output=True, text=True, timeout=timeout + 10)

    def start_p2p(self, *extra, prepare_ms=300):
        """The installation's P2PServer (its own conf/config.json port, state file beside it); extra
        arguments such as "--forget" are passed on. Returns once it accepts requests."""
        self.p2p, self.p2p_port, line = start_p2pserver(
            [str(self.p2p_dir / "P2PServer"), "--prepare-ms", str(prepare_ms), "--log", str(self.p2p_log), *extra])
        if not self.p2p_port:
            raise RuntimeError("P2PServer did not start: " + line)
        return self.p2p

    def stop_p2p(self):
        """SIGTERM to the P2P server (it writes its state file and exits); its exit status."""
        if not self.p2p:
            return None
        terminate(self.p2p)
        self.p2p.stdout.close()
        rc, self.p2p = self.p2p.returncode, None
        return rc

    def p2p_api(self, endpoint, **members):
        """One request to the running P2P server's API; the reply as a dict."""
        import json
        import urllib.request
        body = json.dumps({"client_ip": "127.0.0.1", **members}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.p2p_port}/api/v1/ostfget/{endpoint}", data=body,
                                     method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read().decode())

    def stop(self):
        for proc in (self.service, self.bus):
            if proc:
                terminate(proc)
        if self.bus:
            self.bus_log.close()
        self.stop_p2p()


@pytest.fixture
def stack_factory(database, tmp_path):
    stacks = []

    def make(name="inst"):
        s = Stack(tmp_path / name, database)
        stacks.append(s)
        return s

    yield make
    for s in stacks:
        s.stop()


@pytest.fixture(scope="module")
def running(database, tmp_path_factory):
    """A service that stays up for a whole test module."""
    s = Stack(tmp_path_factory.mktemp("running"), database)
    s.start_bus()
    s.start_service()
    yield s
    s.stop()
