"""A control command is answered ahead of a backlog of agent frames: a fleet registers and says hello
all at once, and `upgradectl reload` sent behind those hellos is answered while most of them still
wait. Every hello is answered in the end, and each agent's session event and hello keep their order."""
import json
import re
import signal
import subprocess

import pymongo

from conftest import BIN, wait_for

AGENTS = 500
FIRST = 61001
STATES = ["agent_upgrade_state", "virus_upgrade_state", "patch_upgrade_state", "ioa_upgrade_state",
          "ioc_upgrade_state", "brand_upgrade_state", "app_upgrade_state"]
HELLO = re.compile(r"agentid (\d+) hello\.$", re.M)
ONLINE = re.compile(r"agent (\d+) online event\.$", re.M)


def test_reload_is_answered_ahead_of_a_fleets_hellos_which_are_all_answered_in_order(stack_factory, tmp_path):
    s = stack_factory()
    # Agents current on every component and stored as up to date: a hello reads and writes their
    # document and queues nothing.
    subprocess.run([str(BIN / "agentsim"), "seed", "--uri", s.mongo_uri, "--db", s.db_name, "--agents", str(AGENTS),
                    "--first-id", str(FIRST), "--behind", "none", "--catalogue",
                    str(s.install / "config" / "plat_version.conf")], env=s.env, check=True, capture_output=True,
                   timeout=120)
    pymongo.MongoClient(s.mongo_uri)[s.db_name]["agent_info"].update_many({}, {"$set": {k: 1 for k in STATES}})
    s.start_bus()
    s.start_service()
    assert s.ctl("send", "20", timeout=30).stdout == b"OK"

    err = open(tmp_path / "fleet.err", "w")
    fleet = subprocess.Popen([str(BIN / "agentsim"), "--socket", s.socket, "--timeout", "300", "fleet", "--agents",
                              str(AGENTS), "--first-id", str(FIRST), "--uri", s.mongo_uri, "--db", s.db_name,
                              "--window", str(AGENTS)], env=s.env, stdout=subprocess.PIPE, stderr=err, text=True)
    try:
        # Every agent registered: each registration was announced to the service and each agent's
        # hello sent right after, so the backlog stands in front of the reload.
        assert wait_for(lambda: f"online {AGENTS}/{AGENTS} " in (tmp_path / "fleet.err").read_text(), 60)
        r = s.ctl("send", "20", timeout=120)
        assert r.returncode == 0 and r.stdout == b"OK", r.stderr
        # Handled in the order of the log: the reload came behind the whole fleet, and most of
        # its hellos were still waiting when the reload was answered (in arrival order they
        # would all have come first).
        log = s.log()
        at = log.rfind("lua or php cmd:20.")
        assert at > 0
        before = len([1 for line in log[:at].splitlines() if HELLO.search(line)])
        assert before < AGENTS // 2, f"{before} of {AGENTS} hellos were handled before the reload"

        assert wait_for(lambda: len(HELLO.findall(s.log())) >= AGENTS, 300)
        fleet.send_signal(signal.SIGINT)
        summary = json.loads(fleet.communicate(timeout=60)[0].strip().splitlines()[-1])
    finally:
        if fleet.poll() is None:
            fleet.kill()
            fleet.wait()
        err.close()
    assert summary["hellos_answered"] == AGENTS and summary["hellos_failed"] == 0, summary

    # An agent's session event and its hello came through the broker in that order and were
    # handled in that order.
    seen_online = set()
    out_of_order = []
    for line in s.log().splitlines():
        m = ONLINE.search(line)
        if m:
            seen_online.add(int(m.group(1)))
            continue
        m = HELLO.search(line)
        if m and FIRST <= int(m.group(1)) < FIRST + AGENTS and int(m.group(1)) not in seen_online:
            out_of_order.append(int(m.group(1)))
    assert not out_of_order, f"hellos handled before their agent's online event: {out_of_order[:10]}"
