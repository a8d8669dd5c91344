"""The simulated fleet (agentsim seed / fleet) and the state table (upgradectl status), against a real
FerretDB, lumbusd and upgraded."""
import ctypes
import json
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time
import uuid

import pymongo
import pytest

from conftest import BIN, wait_for

LOC_AGNT, LOC_MGR = 1, 2
REGISTER, SUBSCRIBE, ACK, REQUEST, RESPONSE, MESSAGE, ERROR = 1, 3, 4, 5, 6, 7, 8


# ---- a bus client of our own, written from docs/bus-protocol.md ----

def addr(name, loc, hostid=0):
    return struct.pack("<I", hostid) + name.encode().ljust(10, b"\0") + bytes([loc, 0])


def parse_addr(b):
    return struct.unpack("<I", b[:4])[0], b[4:14].rstrip(b"\0").decode(), b[14]


class Bus:
    def __init__(self, path, name):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buf = b""
        self.seq = 0
        self.frames = []
        self.me = addr(name, LOC_MGR)
        self.call(REGISTER, self.me)

    def send(self, ftype, fid, payload):
        body = bytes([1, ftype, 0, 0]) + struct.pack("<I", fid) + payload
        self.sock.sendall(struct.pack("<I", len(body)) + body)

    def read(self, timeout):
        """One frame (type, id, payload), or None when none came in time."""
        deadline = time.time() + timeout
        while len(self.buf) < 4 or len(self.buf) < 4 + struct.unpack("<I", self.buf[:4])[0]:
            left = deadline - time.time()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            assert chunk, "the broker closed the connection"
            self.buf += chunk
        n = struct.unpack("<I", self.buf[:4])[0]
        frame, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
        return frame[1], struct.unpack("<I", frame[4:8])[0], frame[8:]

    def wait(self, pred, timeout=10):
        """The first frame (kept or new) that pred accepts; others are kept for later."""
        for i, f in enumerate(self.frames):
            if pred(f):
                return self.frames.pop(i)
        deadline = time.time() + timeout
        while time.time() < deadline:
            f = self.read(deadline - time.time())
            if f is None:
                break
            if pred(f):
                return f
            self.frames.append(f)
        return None

    def call(self, ftype, payload):
        self.seq += 1
        self.send(ftype, self.seq, payload)
        seq = self.seq
        f = self.wait(lambda f: f[0] == ACK and f[1] == seq, 5)
        assert f and struct.unpack("<i", f[2][:4])[0] == 0, f

    def request(self, to, body, reqid, timeout_s=2):
        self.send(REQUEST, reqid, struct.pack("<II", 0, timeout_s) + self.me + to + body)

    def reply_to(self, reqid, timeout):
        """The reply body, or the error code (int), or None."""
        f = self.wait(lambda f: f[0] in (RESPONSE, ERROR) and f[1] == reqid, timeout)
        if f is None:
            return None
        return f[2][20:] if f[0] == RESPONSE else struct.unpack("<i", f[2][:4])[0]

    def session_events(self, timeout=0.2):
        """(agent, type) of every session event received so far."""
        out = []
        while True:
            f = self.wait(lambda f: f[0] == MESSAGE and struct.unpack("<I", f[2][:4])[0] == 1000, timeout)
            if f is None:
                return out
            out.append(struct.unpack("=Ii", f[2][36:44]))

    def close(self):
        self.sock.close()


# ---- protobuf, just what a notification needs ----

def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if not n:
            return out + bytes([b])
        out += bytes([b | 0x80])


def pb_field(num, value):
    if isinstance(value, int):
        return varint(num << 3) + varint(value)
    data = value.encode() if isinstance(value, str) else value
    return varint(num << 3 | 2) + varint(len(data)) + data


def pb_parse(data):
    """{field number: int or bytes}"""
    out, i = {}, 0
    while i < len(data):
        key, shift = 0, 0
        while True:
            b = data[i]; i += 1
            key |= (b & 0x7F) << shift; shift += 7
            if b < 0x80:
                break
        num, wire = key >> 3, key & 7
        val, shift = 0, 0
        while True:
            b = data[i]; i += 1
            val |= (b & 0x7F) << shift; shift += 7
            if b < 0x80:
                break
        if wire == 2:
            val, i = data[i:i + val], i + val
        out[num] = val
    return out


def frame(body):
    return b"3200" + b"\0\0\0\0\0\1" + b"\0" * 6 + struct.pack(">I", len(body)) + body


OFFERED = {"component": "3.6.1", "virsudb": "20261201", "patchdb": "20261201", "ioadb": "100", "iocdb": "1.0",
           "appdb": "10"}
VERSION_FIELDS = ["component", "virsudb", "patchdb", "ioadb", "iocdb", "branddb", "appdb"]


def notification(agent, ver_type, zone="zone-1"):
    version = b"".join(pb_field(VERSION_FIELDS.index(k) + 1, v) for k, v in OFFERED.items())
    body = (pb_field(1, 1) + pb_field(2, agent) + pb_field(3, ver_type) + pb_field(4, 1) + pb_field(5, version)
            + pb_field(6, 1) + pb_field(9, zone))
    return frame(body)


# ---- the runtime agent table, read with the LMDB library as the service reads it ----

class MDBStat(ctypes.Structure):
    _fields_ = [("psize", ctypes.c_uint), ("depth", ctypes.c_uint), ("branch", ctypes.c_size_t),
                ("leaf", ctypes.c_size_t), ("overflow", ctypes.c_size_t), ("entries", ctypes.c_size_t)]


def runtime_table_size(path):
    lib = ctypes.CDLL("liblmdb.so.0")
    env, txn, dbi, st = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_uint(), MDBStat()
    assert lib.mdb_env_create(ctypes.byref(env)) == 0
    try:
        assert lib.mdb_env_open(env, path.encode(), 0x20000 | 0x200000, 0o660) == 0  # MDB_RDONLY | MDB_NOTLS
        assert lib.mdb_txn_begin(env, None, 0x20000, ctypes.byref(txn)) == 0
        assert lib.mdb_dbi_open(txn, None, 0, ctypes.byref(dbi)) == 0
        assert lib.mdb_stat(txn, dbi, ctypes.byref(st)) == 0
        lib.mdb_txn_abort(txn)
        return st.entries
    finally:
        lib.mdb_env_close(env)


# ---- running the tools ----

def seed(stack, db, *args):
    r = subprocess.run([str(BIN / "agentsim"), "seed", "--uri", stack.mongo_uri, "--db", db,
                        "--catalogue", str(stack.install / "config" / "plat_version.conf"), *args],
                       env=stack.env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def status(stack, *args, timeout=30):
    return subprocess.run([str(BIN / "upgradectl"), "status", *args], env=stack.env, capture_output=True, text=True,
                          timeout=timeout)


class Fleet:
    """agentsim fleet in the background; stdout lines (events, then the summary) collected as they come."""

    def __init__(self, stack, tmp_path, *args):
        self.err_path = tmp_path / f"fleet-{uuid.uuid4().hex[:6]}.err"
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([str(BIN / "agentsim"), "--socket", stack.socket, "fleet", *args],
                                     env=stack.env, stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(json.loads(line))

    def events(self, **match):
        return [e for e in self.lines if all(e.get(k) == v for k, v in match.items())]

    def progress(self):
        return self.err_path.read_text()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        rc = self.proc.wait(30)
        self.reader.join(5)
        self.err.close()
        return rc, self.lines[-1]

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


@pytest.fixture
def fleets():
    started = []
    yield lambda *a: started.append(Fleet(*a)) or started[-1]
    for f in started:
        f.kill()


@pytest.fixture
def bus(running):
    b = Bus(running.socket, "e2efleet")
    yield b
    b.close()


# ---- seed and status ----

def test_seed_writes_agents_behind_the_catalogue_and_replaces_them_when_run_again(running):
    db = "seed_" + uuid.uuid4().hex[:10]
    out = seed(running, db, "--agents", "8", "--first-id", "100", "--mix", "win64,linux64,mac,dom",
               "--behind", "agent,virus,ioa,ioc,brand")
    assert (out["inserted"], out["replaced"], out["platforms"]) == (8, 0, {"dom": 2, "linux64": 2, "mac": 2, "win64": 2})
    col = pymongo.MongoClient(running.mongo_uri)[db]["agent_info"]
    docs = {d["agent_id"]: d for d in col.find({}, {"_id": 0})}
    assert sorted(docs, key=int) == [str(i) for i in range(100, 108)]
    win = docs["100"]
    # The catalogue of the installation offers agent 3.6.1, virus and patch 20261201, IOA 100, IOC 1.0, app 10.
    assert (win["host_plat"], win["host_type"], win["sys_version"], win["zone_id"]) == (2, 0, "10.0", "zone-1")
    assert win["agent_version"] == "3.6.0"
    assert win["virus_db_version"] < "20261201" and len(win["virus_db_version"]) == 8
    assert win["patch_db_version"] == "20261201"
    assert int(win["ioa_db_version"]) < 100
    assert win["ioc_db_version"] == "0.0"
    assert win["brand_db_version"] == ""
    assert win["app_db_version"] == "10"
    assert all(d["deleted"] == 0 and d[f"{c}_upgrade_state"] == 0
               for d in docs.values() for c in ("agent", "virus", "patch", "ioa", "ioc", "brand", "app"))
    assert {d["host_plat"] for d in docs.values()} == {2, 4, 6, 8}
    assert "agent_id_1" in [i["name"] for i in col.list_indexes()]

    again = seed(running, db, "--agents", "4", "--first-id", "106", "--behind", "none")
    assert (again["inserted"], again["replaced"]) == (4, 2)
    assert col.count_documents({}) == 10
    assert col.find_one({"agent_id": "107"})["agent_version"] == "3.6.1"


def test_status_counts_each_state_of_live_agents_in_one_table(running, tmp_path):
    db = "status_" + uuid.uuid4().hex[:10]
    seed(running, db, "--agents", "20", "--first-id", "1")
    col = pymongo.MongoClient(running.mongo_uri)[db]["agent_info"]
    for agent, state in [(1, 3), (2, 3), (3, 3), (4, 2), (5, 2), (6, 1), (7, 4), (8, 999)]:
        col.update_one({"agent_id": str(agent)}, {"$set": {"agent_upgrade_state": state}})
    col.update_many({"agent_id": {"$in": ["9", "10"]}}, {"$unset": {"virus_upgrade_state": ""}})
    col.insert_one({"agent_id": "50", "deleted": 1, "agent_upgrade_state": 3})  # removed agent: not counted
    col.insert_one({"agent_id": "51", "agent_upgrade_state": 3})                # no "deleted": not counted

    # The installation's settings: mongodb.ini names the database, the business store gives the URI.
    ini = tmp_path / "mongodb.ini"
    ini.write_text(f"[db]\nname = {db}\n[table]\nagent = agent_info\n")
    r = status(running, "--config", str(ini), "--json")
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    assert got["agents"] == 20 and got["database"] == db
    assert got["components"]["agent"] == {"NULL": 12, "WAITING": 3, "ING": 2, "ED": 1, "FAILED": 1, "missing": 0,
                                          "other": 1}
    assert got["components"]["virus"] == {"NULL": 18, "WAITING": 0, "ING": 0, "ED": 0, "FAILED": 0, "missing": 2,
                                          "other": 0}
    assert got["components"]["app"]["NULL"] == 20

    r = status(running, "--uri", running.mongo_uri, "--db", db)
    assert r.returncode == 0, r.stderr
    rows = {line[:10].strip(): line[10:].split() for line in r.stdout.splitlines()[2:]}
    assert rows["agent"] == ["12", "3", "2", "1", "1", "0", "1"]
    assert rows["app rules"] == ["20", "0", "0", "0", "0", "0", "0"]

    watch = subprocess.Popen([str(BIN / "upgradectl"), "status", "--uri", running.mongo_uri, "--db", db,
                              "--watch", "1", "--json"], env=running.env, stdout=subprocess.PIPE, text=True)
    time.sleep(2.5)
    watch.send_signal(signal.SIGINT)
    out, _ = watch.communicate(timeout=10)
    assert watch.returncode == 0
    refreshes = [json.loads(line) for line in out.splitlines()]
    assert len(refreshes) >= 2 and all(x["components"]["agent"]["WAITING"] == 3 for x in refreshes)

    r = status(running, "--uri", "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300", "--db", db)
    assert r.returncode == 1 and "status query failed" in r.stderr


# ---- the fleet on the bus ----

def test_fleet_of_200_goes_online_is_heard_answers_a_notification_and_leaves_on_ctrl_c(running, bus, fleets, tmp_path):
    db = running.db_name
    # Current on every component, so the service itself has nothing to send them.
    seed(running, db, "--agents", "200", "--first-id", "5000", "--behind", "none")
    bus.call(SUBSCRIBE, b"")
    fleet = fleets(running, tmp_path, "--agents", "200", "--first-id", "5000", "--uri", running.mongo_uri,
                   "--db", db, "--upgrade-seconds", "0.5", "--events")
    rdb = running.env["LUM_RDB_PATH"]
    assert wait_for(lambda: runtime_table_size(rdb) == 200, 20), runtime_table_size(rdb)
    online = bus.session_events(timeout=1)
    assert sorted(a for a, t in online if t == 1) == list(range(5000, 5200))
    assert wait_for(lambda: "hellos 200 " in fleet.progress(), 30), fleet.progress()[-500:]

    # VERSION_VIRUS | VERSION_PATCH to agent 5003.
    bus.request(addr("agt_upd", LOC_AGNT, 5003), notification(5003, 6), 77)
    reply = bus.reply_to(77, 5)
    assert isinstance(reply, bytes) and reply[:4] == b"3200"
    n = struct.unpack(">I", reply[16:20])[0]
    assert n == len(reply) - 20
    assert pb_parse(reply[20:])[1] == 1 and pb_parse(reply[20:])[2] == 5003
    assert wait_for(lambda: fleet.events(event="report", agent=5003, status=2), 10)
    reports = fleet.events(event="report", agent=5003)
    assert [r["status"] for r in reports] == [1, 2]
    final = reports[-1]
    assert final["ver_type"] == 6
    assert (final["versions"]["virus"], final["versions"]["patch"]) == ("20261201", "20261201")
    assert final["versions"]["agent"] == "3.6.1"  # as it was: not part of the flag

    rc, summary = fleet.interrupt()
    assert rc == 0
    assert (summary["registered"], summary["unregistered"], summary["hellos_answered"]) == (200, 200, 200)
    assert (summary["notifications"], summary["succeeded"], summary["from_database"]) == (1, 1, 200)
    assert summary["reports_answered"] == 2
    # Reply latency, hellos and reports apart: one sample per reply, percentiles in order.
    latency = summary["latency"]
    assert (latency["hello"]["count"], latency["report"]["count"]) == (200, 2)
    for kind in ("hello", "report"):
        k = latency[kind]
        assert 0 < k["p50_ms"] <= k["p99_ms"] <= k["max_ms"] < 30000, (kind, k)
    last = fleet.progress().splitlines()[-1]
    assert re.search(r" delayed 0 hello ms p50 [\d.]+ p99 [\d.]+ max [\d.]+ report ms p50 [\d.]+ p99 [\d.]+ "
                     r"max [\d.]+$", last), last
    assert runtime_table_size(rdb) == 0
    offline = bus.session_events(timeout=1)
    assert sorted(a for a, t in offline if t == 0) == list(range(5000, 5200))


def test_each_behaviour_answers_a_notification_its_own_way(running, bus, fleets, tmp_path):
    catalogue = str(running.install / "config" / "plat_version.conf")
    # Current on every component, so the only notifications they get are the test's own.
    seed(running, running.db_name, "--agents", "5", "--first-id", "7100", "--behind", "none")
    fleet = fleets(running, tmp_path, "--agents", "5", "--first-id", "7100", "--catalogue", catalogue,
                   "--uri", running.mongo_uri, "--db", running.db_name,
                   "--mix", "1:success,1:error=7,1:delay,1:silent,1:garbage", "--upgrade-seconds", "0.3", "--events")
    assert wait_for(lambda: "online 5/5" in fleet.progress(), 10)
    for i, agent in enumerate(range(7100, 7105)):
        bus.request(addr("agt_upd", LOC_AGNT, agent), notification(agent, 2), 100 + i)
    replies = {agent: bus.reply_to(100 + i, 4) for i, agent in enumerate(range(7100, 7105))}

    for agent in (7100, 7101, 7102):
        assert replies[agent][:4] == b"3200" and pb_parse(replies[agent][20:])[2] == agent
    assert replies[7103] == -3  # silent: the broker answers TIMEOUT once the request's limit runs out
    garbage = replies[7104]       # an even id: a wrong version tag
    assert garbage and garbage[:4] != b"3200"

    assert wait_for(lambda: fleet.events(event="report", agent=7101, status=0), 10)
    statuses = {a: [(r["status"], r["error_msg"]) for r in fleet.events(event="report", agent=a)]
                for a in range(7100, 7105)}
    assert statuses[7100] == [(1, ""), (2, "")]
    assert statuses[7101] == [(1, ""), (0, "7")]
    assert statuses[7102] == [(3, "")]
    assert statuses[7103] == statuses[7104] == []

    rc, summary = fleet.interrupt()
    assert rc == 0
    assert summary["behaviours"] == {"success": 1, "error=7": 1, "delay": 1, "silent": 1, "garbage": 1}
    assert (summary["succeeded"], summary["failed"], summary["delayed"], summary["silent"]) == (1, 2, 1, 1)
    assert summary["reports_answered"] == 5


def test_garbage_from_an_odd_id_declares_more_bytes_than_it_sends(running, bus, fleets, tmp_path):
    catalogue = str(running.install / "config" / "plat_version.conf")
    fleet = fleets(running, tmp_path, "--agents", "1", "--first-id", "7201", "--catalogue", catalogue,
                   "--behaviour", "garbage")
    assert wait_for(lambda: "online 1/1" in fleet.progress(), 10)
    bus.request(addr("agt_upd", LOC_AGNT, 7201), notification(7201, 1), 300)
    reply = bus.reply_to(300, 4)
    assert reply[:4] == b"3200" and struct.unpack(">I", reply[16:20])[0] > len(reply) - 20


def test_a_mix_spreads_behaviours_by_weight_over_the_ids(running, fleets, tmp_path):
    catalogue = str(running.install / "config" / "plat_version.conf")
    fleet = fleets(running, tmp_path, "--agents", "200", "--first-id", "7300", "--catalogue", catalogue,
                   "--mix", "90:success,5:error=3,5:silent", "--duration", "1")
    assert fleet.proc.wait(30) == 0
    fleet.reader.join(5)
    assert fleet.lines[-1]["behaviours"] == {"success": 180, "error=3": 10, "silent": 10}


@pytest.mark.parametrize("args,message", [
    (["--agents", "0"], "bad value for --agents"),
    (["--agents", "2", "--mix", "50:success,50:explode"], "unknown behaviour 'explode'"),
    (["--agents", "2", "--platforms", "amiga"], "unknown platform 'amiga'"),
    (["--agents", "2", "--first-id", "4294967295"], "below 2^32"),
])
def test_fleet_refuses_bad_options(running, args, message):
    r = subprocess.run([str(BIN / "agentsim"), "--socket", running.socket, "fleet", *args], env=running.env,
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 2 and message in r.stderr


def test_agents_keep_saying_hello_until_the_service_is_there(stack_factory, fleets, tmp_path):
    s = stack_factory("late")
    s.start_bus()
    catalogue = str(s.install / "config" / "plat_version.conf")
    fleet = fleets(s, tmp_path, "--agents", "3", "--first-id", "7400", "--catalogue", catalogue)
    assert wait_for(lambda: "online 3/3 hellos 0 " in fleet.progress(), 10)
    s.start_service()
    assert wait_for(lambda: "hellos 3 " in fleet.progress(), 20), fleet.progress()[-300:]
    rc, summary = fleet.interrupt()
    assert rc == 0
    assert summary["hellos_answered"] == 3 and summary["hellos_failed"] >= 3 and summary["hello_retries"] >= 3
    # Hellos the bus refused at once (nobody held the service's address) are no reply times.
    assert summary["latency"]["hello"]["count"] == 3
