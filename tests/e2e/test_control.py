"""Control commands through upgradectl against the real stack (FerretDB, lumbusd, upgraded, agentsim):
the manager update bracket while a fleet upgrades, a new catalogue upgrading the whole fleet, the
other named commands and the dump, the manager's version and the vulnerability marks at start, and
the states a stop leaves behind."""
import json
import os
import signal
import stat
import subprocess
import time
from pathlib import Path

import pymongo

from conftest import TOP, wait_for
from test_fleet_tool import Fleet, seed

STATE = "agent_upgrade_state"


def db(stack):
    return pymongo.MongoClient(stack.mongo_uri)[stack.db_name]


def agent_states(stack, first, n):
    docs = db(stack)["agent_info"].find({"agent_id": {"$in": [str(first + i) for i in range(n)]}})
    counts = {}
    for d in docs:
        counts[d.get(STATE)] = counts.get(d.get(STATE), 0) + 1
    return counts


def settings(stack, conn_limit):
    """A new generation of the upgrade settings, read at start."""
    (stack.root / "cfgc" / "mgr_upgrade" / "local" / "agent_upgrade.conf").write_text(
        f"[/common]\nmagic = 2\nauto_update = 1\ngray_update = 0\nconn_limit = {conn_limit}\n"
        "docker_conn_limit_inner = 999999\n[/gray]\nsetting = 0\n[/gray/white_agent/]\n")


def seed_linux(stack, first, n, behind):
    seed(stack, stack.db_name, "--agents", str(n), "--first-id", str(first), "--mix", "linux64", "--behind", behind)


def start_fleet(stack, first, n, upgrade_seconds, online_timeout=20):
    """agentsim fleet of n agents that all succeed, once every one of them is online."""
    fleet = Fleet(stack, stack.root, "--agents", str(n), "--first-id", str(first), "--behaviour", "success",
                  "--upgrade-seconds", str(upgrade_seconds), "--uri", stack.mongo_uri, "--db", stack.db_name)
    assert wait_for(lambda: f"online {n}/{n}" in fleet.progress(), online_timeout), fleet.progress()
    return fleet


def stop_fleet(fleet):
    if fleet.proc.poll() is None:
        try:
            fleet.interrupt()
            return
        except subprocess.TimeoutExpired:
            pass
    fleet.kill()


def ctl(stack, *args):
    r = stack.ctl(*args, timeout=5)
    assert r.returncode == 0, (args, r.stderr)
    return r.stdout.decode()


def test_manager_update_bracket_while_the_fleet_upgrades_then_a_stop(stack_factory):
    s = stack_factory()
    settings(s, conn_limit=3)
    seed_linux(s, 5001, 8, "agent")
    s.start_bus()
    s.start_p2p()
    s.start_service()
    fleet = start_fleet(s, 5001, 8, upgrade_seconds=300)  # upgrades outlast the test
    try:
        # The agents come online and are queued; the next dispatch pass releases three. The
        # package set is published meanwhile.
        assert wait_for(lambda: agent_states(s, 5001, 8) == {2: 3, 3: 5}, 25), agent_states(s, 5001, 8)
        assert wait_for(lambda: "complete load all package:1\n" in ctl(s, "dump"), 30)
        passes = s.log().count("type 1 totally have")

        assert ctl(s, "manager-update", "begin") == ""
        assert s.wait_log("now manager updating, clear all agent update wait...")
        # The queue is emptied (its agents no longer waiting); the running upgrades go on.
        assert wait_for(lambda: agent_states(s, 5001, 8) == {2: 3, 0: 5}, 10), agent_states(s, 5001, 8)
        dump = ctl(s, "dump")
        assert "manager now update:1\n" in dump
        assert "current update agent count:3\n" in dump
        assert "waiting agent list:\n------update ctx list------\n" in dump
        assert "complete load all package:0\n" in dump  # the package set was dropped

        assert ctl(s, "manager-update", "end") == ""
        assert s.wait_log("now manager update done, begin load all online agent.")
        assert wait_for(lambda: agent_states(s, 5001, 8) == {2: 3, 3: 5}, 10), agent_states(s, 5001, 8)
        # The package set is read again from the manifests and complete again.
        dump = ctl(s, "dump")
        assert "manager now update:0\n" in dump and "complete load all package:1\n" in dump
        assert s.log().count("type 1 totally have") > passes

        # Stopping now: the running upgrades are recorded as failed, the queued ones as not upgrading.
        s.service.send_signal(signal.SIGTERM)
        assert s.service.wait(20) == 0
        assert agent_states(s, 5001, 8) == {4: 3, 0: 5}
    finally:
        stop_fleet(fleet)


def test_a_new_catalogue_upgrades_the_whole_fleet(stack_factory):
    s = stack_factory()
    settings(s, conn_limit=10)
    seed_linux(s, 6001, 6, "none")
    s.start_bus()
    s.start_service()
    fleet = start_fleet(s, 6001, 6, upgrade_seconds=1)
    try:
        assert wait_for(lambda: s.log().count("online event.") >= 6, 10)
        assert 3 not in agent_states(s, 6001, 6), "nothing is behind yet"

        # The manager was updated: it now offers 3.7.0 to 64-bit Linux agents.
        conf = s.install / "config" / "plat_version.conf"
        conf.write_text(conf.read_text().replace("agent = 3.6.1", "agent = 3.7.0"))
        ctl(s, "manager-update", "begin")
        ctl(s, "manager-update", "end")
        assert "agent linux64:3.7.0\n" in ctl(s, "dump")
        coll = db(s)["agent_info"]

        def upgraded():
            docs = list(coll.find({"agent_id": {"$in": [str(6001 + i) for i in range(6)]}}))
            return len(docs) == 6 and all(d["agent_version"] == "3.7.0" and d[STATE] == 1 for d in docs)

        # The next dispatch pass (every 15 s) releases all six; each reports success a second later.
        assert wait_for(upgraded, 40), [(d["agent_version"], d[STATE]) for d in coll.find()]
    finally:
        stop_fleet(fleet)


def test_named_commands_and_the_dump(stack_factory):
    s = stack_factory()
    s.start_bus()
    s.start_service()
    assert ctl(s, "reload") == "OK\n"
    assert ctl(s, "brand") == "OK\n"
    assert s.wait_log("start load brand update list")

    assert ctl(s, "rule-update", "start") == ""
    assert "manager now update:1\n" in ctl(s, "dump")
    assert ctl(s, "rule-update", "success") == ""
    dump = ctl(s, "dump")
    assert "manager now update:0\n" in dump
    assert dump.startswith("------upgrade info begin------\n------common------\nown ipc name:mgr_um\n")
    assert dump.endswith("delete list content:\n\n------upgrade info end------\n")
    # The P2P settings reader sets the directory as "@/.." (no final slash), the catalogue "@/../".
    assert f"manager install dir:{s.install.resolve()}/bin/.." in dump

    path = Path(s.env["UPGRADED_SYSROOT"]) / "tmp" / "upgraded_dump"
    assert stat.S_IMODE(path.lstat().st_mode) == 0o600
    assert path.read_text() == dump

    # A directory at the path (even one that looks new): the service cannot write the dump, and
    # upgradectl says so instead of printing nothing.
    path.unlink()
    path.mkdir()
    future = time.time() + 60
    os.utime(path, (future, future))
    r = s.ctl("dump")
    assert (r.returncode, r.stdout) == (1, b""), r
    assert b"is not a regular file" in r.stderr
    assert s.wait_log(f"cann't open file for dump:{path}")
    path.rmdir()

    ctl(s, "rule-update", "7")
    assert s.wait_log("unknow updstate: 7")
    r = s.ctl("rule-update", "sometime")
    assert r.returncode == 2


def test_manager_version_and_vulnerability_marks_at_start(stack_factory):
    s = stack_factory()
    # The installation carries the control script; the demo's device and vulnerability documents.
    machine_id = (s.install / "config" / "machine_id").read_text().strip()
    database = db(s)
    demo = TOP / "dist" / "demo"
    for name in ("device_registration", "patch_info_gch", "collect_agent_host_info", "vulner_info_log"):
        database[name].insert_many(json.loads((demo / f"{name}.json").read_text()))
    assert database["device_registration"].find_one({"device_id": machine_id})

    s.start_bus()
    s.start_service()
    assert s.wait_log("set system version: 3.6.0")
    assert database["device_registration"].find_one({"device_id": machine_id})["system_version"] == "3.6.0"
    expected = [("GCH-2024-0001", "4", True), ("GCH-2024-0001", "8", True), ("GCH-2024-0002", "12", False),
                ("GCH-2024-0003", "4", False)]

    def marked_now():
        return sorted((d["vulner_id"], d["agent_id"], d["is_restart"])
                      for d in database["vulner_info_log"].find({"state": 1, "is_support": True}))

    # The marks are written after the version line is logged: give the service a moment to finish.
    wait_for(lambda: marked_now() == expected)
    marked = marked_now()
    assert marked == [("GCH-2024-0001", "4", True), ("GCH-2024-0001", "8", True), ("GCH-2024-0002", "12", False),
                      ("GCH-2024-0003", "4", False)]
