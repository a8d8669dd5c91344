"""One agent through the whole upgrade cycle with the real stack: online and hello, queued,
notified, progress and success reports, up to date in the database."""
import json
import subprocess
import time

import pymongo

from conftest import BIN, wait_for

AGENT = 31001
# The sample catalogue (dist/config/plat_version.conf) offers 3.6.1 to 64-bit Linux agents and
# virus database 20261201; this agent is behind on both and current on everything else.
OLD = {"component": "3.5.0", "virsudb": "20250101", "patchdb": "20261201", "ioadb": "100", "iocdb": "1.0"}
NEW = dict(OLD, component="3.6.1", virsudb="20261201")
STATES = ["agent_upgrade_state", "virus_upgrade_state", "patch_upgrade_state", "ioa_upgrade_state",
          "ioc_upgrade_state", "brand_upgrade_state", "app_upgrade_state"]


def agents_collection(stack):
    return pymongo.MongoClient(stack.mongo_uri)[stack.db_name]["agent_info"]


def states(coll):
    doc = coll.find_one({"agent_id": str(AGENT)}) or {}
    return [doc.get(k) for k in STATES]


def test_behind_agent_is_queued_notified_and_ends_up_to_date(stack_factory):
    s = stack_factory()
    coll = agents_collection(s)
    coll.insert_one({"agent_id": str(AGENT), "host_plat": 4, "host_type": 1, "deleted": 0, "zone_id": "",
                     "sys_version": "", "sys_machine": "x86_64", "agent_version": OLD["component"],
                     "virus_db_version": OLD["virsudb"], "patch_db_version": OLD["patchdb"],
                     "ioa_db_version": OLD["ioadb"], "ioc_db_version": OLD["iocdb"], "brand_db_version": "",
                     "app_db_version": ""})
    s.start_bus()
    s.start_service()

    # The agent connects (online event) and says hello, then stays on the bus for the notification.
    sim = subprocess.Popen([str(BIN / "agentsim"), "--socket", s.socket, "--linger", "40000", "hello",
                            "--agent", str(AGENT), "--os", "3", "--versions", json.dumps(OLD)],
                           env=s.env, stdout=subprocess.PIPE, text=True)
    try:
        hello = json.loads(sim.stdout.readline())
        assert hello["agent_id"] == AGENT
        assert wait_for(lambda: states(coll)[:2] == [3, 3], 10), states(coll)

        # The next dispatch pass (every 15 s) tells the agent what to take.
        deadline = time.time() + 30
        notification = None
        while notification is None and time.time() < deadline:
            line = sim.stdout.readline()
            if not line:
                break
            notification = json.loads(line).get("notification")
        assert notification, s.log()[-3000:]
        assert notification["cmd"] == 1 and notification["ver_type"] == 3 and notification["os"] == 3
        assert notification["version"]["component"] == "3.6.1"
        assert notification["version"]["virsudb"] == "20261201"
        assert notification["zone_id"] == "default"
        assert wait_for(lambda: states(coll)[:2] == [2, 2], 10), states(coll)
    finally:
        sim.terminate()
        sim.wait(10)
    assert s.wait_log(f"agent {AGENT} offline event.")

    # Progress, then success with the versions offered.
    r = s.agent("status", "--agent", str(AGENT), "--os", "3", "--ver-type", "3", "--status", "1",
                "--versions", json.dumps(OLD))
    assert r.returncode == 0, r.stderr
    assert s.wait_log(f"update agent {AGENT} updating time")
    assert states(coll)[:2] == [2, 2]
    r = s.agent("status", "--agent", str(AGENT), "--os", "3", "--ver-type", "3", "--status", "2",
                "--versions", json.dumps(NEW))
    assert r.returncode == 0, r.stderr
    assert wait_for(lambda: states(coll) == [1] * 7, 10), states(coll)
    doc = coll.find_one({"agent_id": str(AGENT)})
    assert (doc["agent_version"], doc["virus_db_version"]) == ("3.6.1", "20261201")
    assert f"agent {AGENT}, upgrade_flag 3 is not exists, need insert" in s.log()
    assert f"notify agent {AGENT} to update OK" in s.log()
