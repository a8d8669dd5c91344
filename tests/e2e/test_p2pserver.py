"""The P2PServer stand-in over plain HTTP: the API the service speaks, the preparation bound, deletion,
the state file across restarts, scripted faults, refused addresses and the client count."""
import json
import os
import signal
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest

from conftest import BIN, free_port, start_p2pserver, wait_for

API = "/api/v1/ostfget/"


class P2P:
    """One P2PServer with its own config, state file and log in a temporary directory."""

    def __init__(self, root, concurrency=16, prepare_ms=300):
        self.root = root
        self.config = root / "conf" / "config.json"
        self.state = root / "data" / "state.json"
        self.log = root / "p2pserver.log"
        self.config_port = free_port()
        self.prepare_ms = prepare_ms
        self.proc = None
        self.config.parent.mkdir(parents=True, exist_ok=True)
        self.config.write_text(json.dumps(
            {"master_server": {"inner_port": self.config_port, "sever_concurrency": concurrency}}))

    def start(self, *extra, prepare_ms=None):
        ms = self.prepare_ms if prepare_ms is None else prepare_ms
        self.proc, self.port, line = start_p2pserver(
            [str(BIN / "P2PServer"), "--config", str(self.config), "--state", str(self.state),
             "--prepare-ms", str(ms), "--log", str(self.log), *extra])
        assert self.port, line + self.log_text()
        return self

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        rc = self.proc.wait(15)
        self.proc.stdout.close()
        return rc

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def raw(self, path, body=None, method="POST", timeout=10):
        """(HTTP status, reply text) of one request; body is a dict (sent as JSON) or bytes."""
        data = body if isinstance(body, bytes) or body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def call(self, path, body=None, method="POST"):
        status, text = self.raw(path, body if body is not None else {}, method)
        assert status == 200, (status, text)
        return json.loads(text)

    def api(self, endpoint, **members):
        return self.call(API + endpoint, {"client_ip": "127.0.0.1", **members})

    def register(self, name, version="1.0.0"):
        return self.api("p2ptask/register", file_url=f"http://127.0.0.1:853/packages/{name}",
                        hash_value="d41d8cd98f00b204e9800998ecf8427e", hash_type=1, version=version)

    def task_ids(self):
        return [t["taskId"] for t in self.api("p2ptask/queryalltasks")["data"]["infos"]]

    def clients(self):
        return self.api("p2ptask/statisticsconnection")["data"]["client_count"]


@pytest.fixture
def p2p(tmp_path):
    servers = []

    def make(**kw):
        s = P2P(tmp_path / f"p2p{len(servers)}", **kw)
        servers.append(s)
        return s

    yield make
    for s in servers:
        if s.proc and s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()


def test_register_query_and_task_list(p2p):
    s = p2p(prepare_ms=400).start()
    assert s.port == s.config_port
    # A second server on the same port gives up at once.
    other = subprocess.run([str(BIN / "P2PServer"), "--config", str(s.config), "--state", str(s.root / "other.json")],
                           capture_output=True, text=True, timeout=15)
    assert other.returncode == 1 and "cannot listen" in other.stderr
    first = s.register("agent/win64/setup.exe", version='7.1 "beta" \\ x')
    second = s.register("virus/virus.zip")
    assert first["code"] == 1 and second["code"] == 1
    a, b = first["data"]["task_id"], second["data"]["task_id"]
    assert a and b and a != b

    # Being prepared is neither success nor "unknown"; after the delay it is success.
    assert s.api("p2ptask/query", task_id=a)["code"] not in (1, 516)
    assert wait_for(lambda: s.api("p2ptask/query", task_id=a)["code"] == 1, 5)
    assert s.api("p2ptask/query", task_id="no-such-task")["code"] == 516

    infos = s.api("p2ptask/queryalltasks")["data"]["infos"]
    assert [i["taskId"] for i in infos] == [a, b]  # registration order
    assert infos[0]["file_url"] == "http://127.0.0.1:853/packages/agent/win64/setup.exe"
    assert infos[0]["version"] == '7.1 "beta" \\ x'
    assert infos[0]["hash_value"] == "d41d8cd98f00b204e9800998ecf8427e" and infos[0]["hash_type"] == 1

    # Requests the server cannot use: HTTP 400 for a body that is not JSON, code 2 for a missing member.
    assert s.raw(API + "p2ptask/register", b'{"file_url":"x", "version":"a"b"}')[0] == 400
    for endpoint, body in [("p2ptask/register", {"hash_value": "h", "hash_type": 1, "version": "1"}),
                           ("p2ptask/register", {"file_url": "u", "hash_value": "h", "hash_type": "1", "version": "1"}),
                           ("p2ptask/query", {}),
                           ("blackips/set", {"black_ips": "10.0.0.1"}),
                           ("p2ptask/deletetasks", {"taskids": "x"})]:
        assert s.api(endpoint, **body)["code"] == 2, (endpoint, body)
    assert s.task_ids() == [a, b]
    assert s.raw(API + "p2ptask/nothing", {})[0] == 404

    assert s.stop() == 0
    registers = [l for l in s.log_text().splitlines() if "POST /api/v1/ostfget/p2ptask/register " in l]
    assert len(registers) == 5 and "task_id=" + a in registers[0]


def test_registrations_beyond_the_concurrency_get_514_until_one_is_prepared(p2p):
    s = p2p(concurrency=2, prepare_ms=700).start()
    a = s.register("a")["data"]["task_id"]
    s.register("b")
    busy = s.register("c")
    # The task id member is there (empty), so the service reads the code as 514 and stops its pass.
    assert busy["code"] == 514 and busy["data"]["task_id"] == ""
    assert len(s.task_ids()) == 2
    assert wait_for(lambda: s.api("p2ptask/query", task_id=a)["code"] == 1, 5)
    assert s.register("c")["code"] == 1
    assert len(s.task_ids()) == 3


def test_deletion_confirms_each_id_and_reports_unknown_ones(p2p):
    s = p2p(prepare_ms=0).start()
    a = s.register("a")["data"]["task_id"]
    b = s.register("b")["data"]["task_id"]
    reply = s.api("p2ptask/deletetasks", taskids=[a, "unknown", a, ""])
    gone = {"bsuccess": False, "msg": "no rows in result set"}
    assert reply["code"] == 1
    assert reply["data"]["infos"] == [{"taskid": a, "bsuccess": True, "msg": "success"},
                                      {"taskid": "unknown", **gone}, {"taskid": a, **gone}, {"taskid": "", **gone}]
    assert s.task_ids() == [b]
    # A list with a non-text id deletes nothing.
    bad = s.api("p2ptask/deletetasks", taskids=[b, 7])
    assert bad["code"] == 2 and "data" not in bad
    assert s.task_ids() == [b]

    # A long list posted with the form content type (as libcurl and urllib do by default).
    many = [f"{n:032x}" for n in range(400)] + [b]
    body = json.dumps({"client_ip": "127.0.0.1", "taskids": many}).encode()
    assert len(body) > 8192
    status, text = s.raw(API + "p2ptask/deletetasks", body)
    assert status == 200
    assert [i["bsuccess"] for i in json.loads(text)["data"]["infos"]] == [False] * 400 + [True]
    assert s.task_ids() == []


def test_state_file_keeps_tasks_across_a_restart_and_forget_drops_them(p2p):
    s = p2p(prepare_ms=200).start()
    ready = s.register("ready")["data"]["task_id"]
    assert wait_for(lambda: s.api("p2ptask/query", task_id=ready)["code"] == 1, 5)
    deleted = s.register("deleted")["data"]["task_id"]
    s.api("p2ptask/deletetasks", taskids=[deleted])
    pending = s.register("pending")["data"]["task_id"]
    assert s.api("blackips/set", black_ips=["10.1.1.1"])["code"] == 1
    assert s.stop(signal.SIGINT) == 0
    assert json.loads(s.state.read_text())["tasks"]
    assert sorted(os.listdir(s.state.parent)) == ["state.json"]  # no temp file left behind

    # A prepared task stays prepared; one still being prepared starts its preparation again.
    s.start(prepare_ms=60000)
    assert s.task_ids() == [ready, pending]
    assert s.api("p2ptask/query", task_id=ready)["code"] == 1
    assert s.api("p2ptask/query", task_id=pending)["code"] == 515
    assert s.raw("/client/connect", {"agent": 1, "ip": "10.1.1.1"})[0] == 403
    assert s.stop() == 0

    s.start("--forget")
    assert s.task_ids() == []
    assert s.raw("/client/connect", {"agent": 1, "ip": "10.1.1.1"})[0] == 200
    assert s.stop() == 0
    s.start()  # forgotten stays forgotten
    assert s.task_ids() == []
    assert s.stop() == 0

    # A damaged state file stops the start instead of being replaced by an empty one.
    s.state.write_text('{"tasks": [')
    proc = subprocess.run([str(BIN / "P2PServer"), "--config", str(s.config), "--state", str(s.state),
                           "--log", str(s.log)], capture_output=True, timeout=15)
    assert proc.returncode == 1 and s.state.read_text() == '{"tasks": ['
    assert "--forget" in s.log_text()


def _json(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


FAULTS = [
    # (fault, endpoint, check of (HTTP status, reply text), why)
    ({"endpoint": "register", "http_status": 500}, "p2ptask/register",
     lambda st, t: st == 500, "a bare HTTP error"),
    ({"endpoint": "queryalltasks", "reply": "malformed"}, "p2ptask/queryalltasks",
     lambda st, t: st == 200 and _json(t) is None, "not JSON at all"),
    ({"endpoint": "queryalltasks", "reply": "truncated"}, "p2ptask/queryalltasks",
     lambda st, t: st == 200 and _json(t) is None and t.startswith('{"code":1'), "the first half of the reply"),
    ({"endpoint": "all", "reply": "empty"}, "p2ptask/statisticsconnection",
     lambda st, t: st == 200 and t == "", "an empty 2xx body"),
    ({"endpoint": "statisticsconnection", "reply": "nodata"}, "p2ptask/statisticsconnection",
     lambda st, t: _json(t) == {"code": 1, "msg": "success"}, "no data member"),
    ({"endpoint": "queryalltasks", "reply": "noinfos"}, "p2ptask/queryalltasks",
     lambda st, t: _json(t)["code"] == 1 and _json(t)["data"] == {}, "code 1 without the task list"),
    ({"endpoint": "queryalltasks", "reply": "notaskid"}, "p2ptask/queryalltasks",
     lambda st, t: [("taskId" in i) for i in _json(t)["data"]["infos"]] == [True, False], "last element lacks taskId"),
    ({"endpoint": "statisticsconnection", "code": 2}, "p2ptask/statisticsconnection",
     lambda st, t: _json(t)["code"] == 2 and _json(t)["data"]["client_count"] == 0, "failure code, count still there"),
    ({"endpoint": "query", "code": 516}, "p2ptask/query",
     lambda st, t: _json(t)["code"] == 516, "a known task reported unknown"),
]


@pytest.mark.parametrize("fault,endpoint,check,why", FAULTS, ids=[f[3] for f in FAULTS])
def test_a_fault_spoils_the_next_reply_only(p2p, fault, endpoint, check, why):
    s = p2p(prepare_ms=0).start()
    known = s.register("one")["data"]["task_id"]
    s.register("two")
    # One body that every endpoint can take: each reads its own members.
    body = {"client_ip": "127.0.0.1", "task_id": known, "file_url": "http://127.0.0.1:853/x", "hash_value": "h",
            "hash_type": 1, "version": "1"}
    assert s.call("/admin/fault", {**fault, "count": 1})["code"] == 1
    assert check(*s.raw(API + endpoint, body)), why
    status, text = s.raw(API + endpoint, body)
    assert status == 200 and _json(text)["code"] == 1


def test_injected_register_codes_and_delays(p2p):
    s = p2p(concurrency=1, prepare_ms=60000).start()
    s.call("/admin/fault", {"endpoint": "register", "code": 513, "count": 2})
    # Accepting codes create the task, even past the preparation bound.
    r1, r2 = s.register("a"), s.register("b")
    assert (r1["code"], r2["code"]) == (513, 513)
    assert s.task_ids() == [r1["data"]["task_id"], r2["data"]["task_id"]]
    assert s.register("c")["code"] == 514  # the fault is used up; the bound applies again
    s.call("/admin/fault", {"endpoint": "register", "code": 512})
    assert s.register("d")["code"] == 512
    assert s.register("e")["code"] == 512  # without a count it stays until reset
    s.call("/admin/fault", {"endpoint": "register", "code": 3})
    r = s.register("f")
    assert r["code"] == 3 and r["data"]["task_id"] == "" and len(s.task_ids()) == 4

    s.call("/admin/reset")
    s.call("/admin/fault", {"endpoint": "query", "delay_ms": 400})
    t0 = time.monotonic()
    assert s.api("p2ptask/query", task_id="x")["code"] == 516
    assert time.monotonic() - t0 >= 0.4
    state = s.call("/admin/state", method="GET")
    assert state["faults"] == {"query": {"delay_ms": 400}} and state["requests"]["register"] == 6

    for bad in [{"endpoint": "nowhere", "code": 1}, {"endpoint": "query"}, {"endpoint": "query", "reply": "odd"},
                {"endpoint": "query", "http_status": 99}, {"endpoint": "query", "colour": 1}]:
        assert s.raw("/admin/fault", bad)[0] == 400, bad


def test_refusing_connections_for_a_while_and_stopping_promptly(p2p):
    s = p2p().start()
    assert s.call("/admin/refuse", {"ms": 800})["code"] == 1
    with pytest.raises(urllib.error.URLError):
        s.raw(API + "p2ptask/statisticsconnection", {})
    assert wait_for(lambda: _reachable(s), 10)
    assert "listening again" in s.log_text()

    # A stop signal ends a refusal window and a delayed reply at once, and the state is saved.
    s.register("kept")
    s.call("/admin/fault", {"endpoint": "query", "delay_ms": 600000})
    slow = threading.Thread(target=lambda: _reachable(s, "p2ptask/query"), daemon=True)
    slow.start()
    assert wait_for(lambda: s.call("/admin/state", method="GET")["requests"].get("query"), 5)
    t0 = time.monotonic()
    assert s.stop() == 0
    assert time.monotonic() - t0 < 10
    slow.join(10)
    assert len(json.loads(s.state.read_text())["tasks"]) == 1

    s.start()
    s.call("/admin/refuse", {"ms": 600000})
    t0 = time.monotonic()
    assert s.stop(signal.SIGINT) == 0 and time.monotonic() - t0 < 10


def _reachable(s, endpoint="p2ptask/statisticsconnection"):
    try:
        s.raw(API + endpoint, {"task_id": "x"}, timeout=30)
        return True
    except (urllib.error.URLError, ConnectionError):
        return False


def test_refused_addresses_and_the_client_count(p2p):
    s = p2p(prepare_ms=0).start()
    task = s.register("agent.exe")["data"]["task_id"]
    for agent, ip in [(1, "10.0.0.1"), (2, "10.0.0.2"), (1, "10.0.0.1"), ("win-7", "fd00::0002")]:
        assert s.call("/client/connect", {"agent": agent, "ip": ip})["code"] == 1
    assert s.clients() == 3  # one connection per agent

    assert s.api("blackips/set", black_ips=["10.0.0.2", "fd00::2"])["code"] == 1
    assert s.clients() == 1  # refused agents are dropped
    assert s.raw("/client/connect", {"agent": 3, "ip": "10.0.0.2"})[0] == 403
    assert s.raw(f"/file/{task}?ip=10.0.0.2", method="GET")[0] == 403
    status, text = s.raw(f"/file/{task}?ip=10.0.0.1", method="GET")
    assert status == 200 and json.loads(text)["data"]["taskId"] == task
    assert s.raw("/file/unknown?ip=10.0.0.1", method="GET")[0] == 404

    # A list holding something that is not an address changes nothing.
    assert s.api("blackips/set", black_ips=["10.0.0.1", "10.0.0.300"])["code"] == 2
    assert s.raw("/client/connect", {"agent": 3, "ip": "10.0.0.2"})[0] == 403

    # A client that never says goodbye can be given a lifetime.
    s.call("/client/connect", {"agent": 4, "ip": "10.0.0.4", "ttl_ms": 300})
    assert s.clients() == 2
    assert wait_for(lambda: s.clients() == 1, 5)
    assert s.call("/client/disconnect", {"agent": 1})["data"]["client_count"] == 0

    assert s.api("blackips/set", black_ips=[])["code"] == 1
    assert s.call("/client/connect", {"agent": 3, "ip": "10.0.0.2"})["data"]["client_count"] == 1
    s.call("/admin/reset")
    assert s.clients() == 0
