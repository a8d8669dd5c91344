"""PostgreSQL behind FerretDB dies while the service is busy and comes back: the states the
service recorded meanwhile reach the database, so the stored states match the scheduler's own view
(the debug dump's queue and running lists) again, without any reload.

The database of this test is its own (durable settings: an acknowledged write survives the kill).
The fleet comes online and is queued (WAITING stored); PostgreSQL is killed before the next dispatch
pass; that pass cannot read the agents' documents, so it drops the agents it takes (NULL, neither
queued nor running); PostgreSQL comes back a moment later, at least 7 s after the kill."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pymongo
import pytest

from conftest import TOP, Stack, free_port, wait_for
from test_control import settings
from test_fleet_tool import Fleet, seed

STATES = ["agent_upgrade_state", "virus_upgrade_state", "patch_upgrade_state", "ioa_upgrade_state",
          "ioc_upgrade_state", "brand_upgrade_state", "app_upgrade_state"]
ING, WAITING = 2, 3
FIRST, AGENTS, LIMIT = 8001, 120, 40  # LIMIT: concurrent upgrades


def stack_sh(*args):
    return subprocess.run(["bash", str(TOP / "scripts" / "stack.sh"), *args], check=True, capture_output=True,
                          text=True, timeout=120).stdout


@pytest.fixture
def own_db():
    """(directory, port, uri) of a database of this test's own, stopped and removed at the end."""
    state = Path(tempfile.mkdtemp(prefix="e2e-outage-db-"))
    port = free_port()
    try:
        stack_sh("db-start", str(state), "--port", str(port), "--owner", str(os.getpid()))
        yield state, port, f"mongodb://127.0.0.1:{port}/"
    finally:
        subprocess.run(["bash", str(TOP / "scripts" / "stack.sh"), "db-stop", str(state)], timeout=120)
        shutil.rmtree(state, ignore_errors=True)


def postgres_pid(state):
    """The PostgreSQL server's pid from the stack's bookkeeping (DIR/pids/NN-postgres.pid)."""
    for f in sorted((state / "pids").glob("[0-9]*-postgres.pid")):
        pid, name = f.read_text().split()
        if Path(f"/proc/{pid}/comm").read_text().strip() == name:
            return int(pid)
    return None


def scheduler_view(dump):
    """{agent: (where, flag)} for every agent in the dump's running and waiting lists."""
    view, section = {}, None
    for line in dump.splitlines():
        if line.startswith("running agent list:"):
            section = "running"
        elif line.startswith("waiting agent list:"):
            section = "waiting"
        elif line.startswith("------"):
            section = None
        elif section == "running" and line.strip().startswith("agent:"):
            fields = dict(f.split(":", 1) for f in line.split())
            view[int(fields["agent"])] = ("running", int(fields["update_flag"]))
        elif section == "waiting" and ":" in line:
            agent, flag = line.split(":")
            view[int(agent)] = ("waiting", int(flag))
    return view


def mismatches(coll, view):
    """Agents whose stored states disagree with the scheduler: running ones not ING on their flag,
    queued ones not WAITING on theirs, any other one stored WAITING or ING."""
    bad = {}
    for doc in coll.find({"agent_id": {"$in": [str(a) for a in range(FIRST, FIRST + AGENTS)]}}, {"_id": 0}):
        agent = int(doc["agent_id"])
        states = [doc.get(k) for k in STATES]
        where, flag = view.get(agent, (None, 0))
        want = {"running": ING, "waiting": WAITING}.get(where)
        for bit, state in enumerate(states):
            if flag & (1 << bit):
                if state != want:
                    bad[agent] = (where, flag, states)
            elif where is None and state in (ING, WAITING):
                bad[agent] = (where, flag, states)
    return bad


def test_states_recorded_while_postgresql_is_down_reach_the_database(own_db, tmp_path):
    state, port, uri = own_db
    s = Stack(tmp_path / "inst", uri)
    settings(s, conn_limit=LIMIT)
    seed(s, s.db_name, "--agents", str(AGENTS), "--first-id", str(FIRST), "--mix", "linux64", "--behind", "agent,virus")
    coll = pymongo.MongoClient(uri, serverSelectionTimeoutMS=2000)[s.db_name]["agent_info"]
    fleet = None
    try:
        s.start_bus()
        s.start_service()
        # Upgrades outlast the test: whoever is told stays running.
        fleet = Fleet(s, tmp_path, "--agents", str(AGENTS), "--first-id", str(FIRST), "--behaviour", "success",
                      "--upgrade-seconds", "600", "--uri", uri, "--db", s.db_name)
        assert wait_for(lambda: coll.count_documents({"agent_upgrade_state": WAITING}) == AGENTS, 20)
        assert "to update OK" not in s.log() and "to update failed" not in s.log()

        pg = postgres_pid(state)
        assert pg
        killed = time.time()
        os.kill(pg, signal.SIGKILL)
        # The next pass takes its agents and cannot read their documents: they leave the queue.
        assert wait_for(lambda: "to update failed" in s.log(), 30), s.log()[-3000:]
        time.sleep(max(1.0, 7 - (time.time() - killed)))
        stack_sh("db-start", str(state), "--port", str(port), "--owner", str(os.getpid()))
        outage = time.time() - killed
        assert s.wait_log("db_set_upgrade_state_exec_submit ok again", 90), s.log()[-3000:]

        def settled():
            before = scheduler_view(s.ctl("dump", timeout=5).stdout.decode())
            time.sleep(2.5)  # one batch period
            bad = mismatches(coll, before)
            after = scheduler_view(s.ctl("dump", timeout=5).stdout.decode())
            return (before == after and not bad), before, bad

        ok, view, bad = False, {}, {}
        deadline = time.time() + 60
        while time.time() < deadline and not ok:
            ok, view, bad = settled()
        assert ok, (f"outage {outage:.1f} s", bad)
        # The pass during the outage dropped its agents; the rest stay queued or were told later.
        log = s.log()
        assert len(view) == AGENTS - log.count("to update failed")
        assert log.count("db_set_upgrade_state_exec_submit failed, states kept") == 1
        assert log.count("db_set_upgrade_state_exec_submit ok again") == 1
        assert "last error after retry" not in log
    finally:
        if fleet:
            fleet.kill()
        s.stop()
