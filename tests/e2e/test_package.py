"""The installation tree, the Debian package and the systemd unit: what they hold, and the packaged
service and its notifications working against the real database and bus."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import BIN, TOP, terminate, wait_for

BUILD = BIN.parent
PREFIX = "opt/edr/manager"
STAND_INS = ("bin/lumbusd", "bin/agentsim", "bin/P2PServer", "bin/cascade/mgr_ctrl.sh", "config/machine_id",
             "config/plat_version.conf", "config/listen_config.ini")
SERVICE_FILES = ("bin/upgraded", "bin/upgradectl", "config/i18n.ini", "config/mongodb.ini", "config/upgrade.ini",
                 "config/p2p_config.json", "lang/upgrade/upgrade_en_US.json")


def project_version():
    text = (TOP / "CMakeLists.txt").read_text()
    return re.search(r"project\(upgraded VERSION ([0-9.]+)", text).group(1)


def install(dest, *args, env=None):
    subprocess.run(["cmake", "--install", str(BUILD), *args], check=True, capture_output=True, timeout=120,
                   env=env)
    return dest


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """The Debian package cpack builds from the build tree, and the tree it unpacks to."""
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed (scripts/bootstrap.sh installs it)")
    if not (BUILD / "CPackConfig.cmake").exists():
        pytest.skip(f"no CPackConfig.cmake in {BUILD}")
    out = tmp_path_factory.mktemp("deb")
    subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out)],
                   check=True, capture_output=True, timeout=300, cwd=BUILD)
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    root = out / "root"
    subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(root)], check=True, timeout=60)
    return debs[0], root


def deb_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], check=True, capture_output=True, text=True).stdout.strip()


def test_package_holds_the_service_its_unit_and_no_stand_in(package):
    deb, root = package
    tree = root / PREFIX
    for f in SERVICE_FILES:
        assert (tree / f).is_file(), f
    assert (tree / "var/log/upgrade").is_dir()
    for f in STAND_INS:
        assert not (tree / f).exists(), f"{f} is a development stand-in"
    assert (tree / "config/mongodb.ini").stat().st_mode & 0o077 == 0, "database settings readable by others"
    unit = (root / "lib/systemd/system/upgraded.service").read_text()
    assert f"ExecStart=/{PREFIX}/bin/upgraded\n" in unit
    # Dependencies come from the libraries the binaries link.
    depends = deb_field(deb, "Depends")
    for lib in ("libmongoc-1.0-0", "libbson-1.0-0", "libuv1", "libsystemd0", "libprotobuf"):
        assert lib in depends, depends
    assert deb_field(deb, "Version") == project_version()
    conffiles = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(deb)], check=True, capture_output=True).stdout
    assert f"/{PREFIX}/config/mongodb.ini".encode() in conffiles


def test_unpacked_service_answers_on_the_bus(package, stack_factory):
    _, root = package
    tree = root / PREFIX
    # The dev stack's platform: bus, runtime agent table, business store with the database URI.
    s = stack_factory()
    s.start_bus()
    ini = tree / "config/mongodb.ini"
    ini.write_text(re.sub(r"(?m)^name = .*$", f"name = {s.db_name}", ini.read_text()))
    log_dir = tree / "var/log/upgrade"
    s.service = subprocess.Popen([str(tree / "bin/upgraded")], env=s.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
    log = lambda: "".join(f.read_text(errors="replace") for f in log_dir.glob("*.log*"))
    assert wait_for(lambda: "upgrade service begin run." in log() or s.service.poll() is not None, 60), log()
    assert s.service.poll() is None, log()
    ctl = [str(tree / "bin/upgradectl"), "--socket", s.socket, "--timeout", "5", "send", "20"]
    r = subprocess.run(ctl, env=s.env, capture_output=True, timeout=20)
    assert r.returncode == 0, r
    s.service.send_signal(signal.SIGTERM)
    assert s.service.wait(30) == 0
    assert "upgrade will exit" in log()


def test_version_is_the_project_version_plus_git_describe(tmp_path):
    out = subprocess.run([str(BIN / "upgraded"), "--version"], check=True, capture_output=True, text=True).stdout
    assert re.fullmatch(rf"upgraded {re.escape(project_version())}( \(\S+\))?\n", out), out
    script = TOP / "cmake" / "upgraded_version.cmake"

    def version_of(src):
        header = tmp_path / "v.h"
        subprocess.run(["cmake", f"-DSRC={src}", f"-DOUT={header}", "-DVERSION=9.8.7", "-P", str(script)], check=True)
        return re.search(r'UPGRADED_VERSION "(.*)"', header.read_text()).group(1)

    # A source tree without a .git of its own: the version alone, even unpacked inside a checkout.
    assert version_of(tmp_path) == "9.8.7"
    if shutil.which("git"):
        subprocess.run(["git", "init", "-q", str(tmp_path / "outer")], check=True)
        (tmp_path / "outer" / "src").mkdir()
        assert version_of(tmp_path / "outer" / "src") == "9.8.7"
    if shutil.which("git") and (TOP / ".git").exists():
        described = subprocess.run(["git", "-C", str(TOP), "describe", "--tags", "--always", "--dirty"],
                                   check=True, capture_output=True, text=True).stdout.strip()
        assert version_of(TOP) == f"9.8.7 ({described})"


def test_install_tree_components_and_destdir(tmp_path):
    full = install(tmp_path / "full", "--prefix", str(tmp_path / "full"))
    for f in SERVICE_FILES + STAND_INS:
        assert (full / f).is_file(), f
    assert (full / "var/log/upgrade").is_dir()
    assert os.access(full / "bin/cascade/mgr_ctrl.sh", os.X_OK)
    # The tree's files are those the development installations use (one list for both).
    for f in ("config/i18n.ini", "config/plat_version.conf", "lang/upgrade/upgrade_en_US.json"):
        assert (full / f).read_bytes() == (TOP / "dist" / f).read_bytes()
    # Without DESTDIR the unit stays inside the prefix and names it.
    unit = (full / "lib/systemd/system/upgraded.service").read_text()
    assert f"ExecStart={full}/bin/upgraded\n" in unit
    assert f"ReadWritePaths={full}/var/log/upgrade " in unit

    service = install(tmp_path / "svc", "--prefix", str(tmp_path / "svc"), "--component", "service")
    for f in STAND_INS:
        assert not (service / f).exists(), f

    staged = tmp_path / "stage"
    install(staged, "--prefix", f"/{PREFIX}", "--component", "service", env={**os.environ, "DESTDIR": str(staged)})
    assert (staged / PREFIX / "bin/upgraded").is_file()
    assert f"ExecStart=/{PREFIX}/bin/upgraded\n" in (staged / "lib/systemd/system/upgraded.service").read_text()


def test_unit_verifies(tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    tree = install(tmp_path / "tree", "--prefix", str(tmp_path / "tree"), "--component", "service")
    r = subprocess.run(["systemd-analyze", "verify", str(tree / "lib/systemd/system/upgraded.service")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr


class NotifySocket:
    """A datagram socket standing in for systemd's notify socket."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []

    def wait(self, line, timeout):
        """Collects datagrams until one holds `line`; True when one did."""
        deadline = time.time() + timeout
        while not any(line in m.split("\n") for m in self.messages):
            left = deadline - time.time()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except socket.timeout:
                return False
        return True

    def close(self):
        self.sock.close()


def test_service_notifies_ready_watchdog_and_stopping(stack_factory, tmp_path):
    s = stack_factory()
    s.start_bus()
    notify = NotifySocket(tmp_path / "notify")
    try:
        env = {**s.env, "NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": "400000"}
        s.service = subprocess.Popen(s.service_cmd(), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert notify.wait("READY=1", 60), (notify.messages, s.log()[-2000:])
        # Ready means answering: a control command sent now gets its reply.
        r = s.ctl("send", "20", timeout=5)
        assert r.returncode == 0, r
        assert notify.wait("WATCHDOG=1", 5), notify.messages
        first = [i for i, m in enumerate(notify.messages) if "READY=1" in m.split("\n")][0]
        assert "WATCHDOG=1" not in notify.messages[:first], "pings before the service answers"
        assert s.wait_log("watchdog ping every 200 ms"), s.log()[-2000:]
        s.service.send_signal(signal.SIGTERM)
        assert notify.wait("STOPPING=1", 20), notify.messages
        assert s.service.wait(30) == 0
    finally:
        terminate(s.service)
        notify.close()
