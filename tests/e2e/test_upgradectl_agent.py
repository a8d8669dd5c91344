"""upgradectl agent (one agent: document, catalogue, the scheduler's view through control command 22) and the
forecast line of upgradectl status, against a real FerretDB, lumbusd and upgraded with a simulated fleet."""
import configparser
import json
import math
import subprocess
import time

import pymongo

from conftest import BIN, wait_for
from test_fleet_tool import Fleet, seed

AGENTS, FIRST = 12, 7000


def ctl(stack, *args, timeout=5):
    return subprocess.run([str(BIN / "upgradectl"), "--socket", stack.socket, "--timeout", "3", *args,
                           "--config", str(stack.install / "config" / "mongodb.ini")],
                          env=stack.env, capture_output=True, text=True, timeout=timeout + 10)


def agent_json(stack, agent):
    r = ctl(stack, "agent", str(agent), "--json")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_one_agent_and_the_forecast_while_a_fleet_upgrades(running, tmp_path):
    # Behind on the agent program and the virus database; upgrades that take ten minutes, so the
    # service's five running slots stay full and the rest stay queued.
    seed(running, running.db_name, "--agents", str(AGENTS), "--first-id", str(FIRST), "--mix", "win64,linux64",
         "--behind", "agent,virus")
    fleet = Fleet(running, tmp_path, "--agents", str(AGENTS), "--first-id", str(FIRST), "--uri", running.mongo_uri,
                  "--db", running.db_name, "--upgrade-seconds", "600")
    try:
        col = pymongo.MongoClient(running.mongo_uri)[running.db_name]["agent_info"]
        ing = lambda: col.count_documents({"agent_upgrade_state": 2})
        assert wait_for(lambda: ing() == 5, 60), ing()
        time.sleep(3)  # the batch writer's 2 s
        views = {a: agent_json(running, a) for a in range(FIRST, FIRST + AGENTS)}

        catalogue = configparser.ConfigParser()
        catalogue.read(running.install / "config" / "plat_version.conf")
        waiting = sorted((v["scheduler"]["position"], a) for a, v in views.items() if "waiting" in v["scheduler"])
        runs = [a for a, v in views.items() if "running" in v["scheduler"]]
        assert len(runs) == 5 and len(waiting) == AGENTS - 5
        # Places in the dispatch order: 1 .. n, each once.
        assert [p for p, _ in waiting] == list(range(1, len(waiting) + 1))
        now = time.time()
        for a, v in views.items():
            sched, comps = v["scheduler"], v["components"]
            plat = "agent_win" if v["host_plat"] == 2 else "agent"
            assert comps["agent"]["manager"] == catalogue["local"][plat] != comps["agent"]["version"]
            assert comps["virus"]["manager"] == catalogue["local"]["virus"]
            assert sched["count"] == 1 and abs(sched["queued"] - now) < 120
            if a in runs:
                assert sched["running"] == 3 and abs(sched["since"] - now) < 120
                assert comps["agent"]["state"] == 2 and comps["agent"]["running"] and not comps["agent"]["waiting"]
            else:
                assert sched["waiting"] == 3 and comps["virus"]["state"] == 3 and comps["virus"]["waiting"]
            assert comps["ioc"]["waiting"] is False and comps["ioc"]["state"] == 1

        # The table: one line per component, the scheduler's cell in words.
        first = waiting[0][1]
        text = ctl(running, "agent", str(first)).stdout
        assert "queued #1 since" in text.splitlines()[2] and "frequency: queued 1 time " in text
        text = ctl(running, "agent", str(runs[0])).stdout
        assert "running since" in text and "sent flag 3" in text

        # The forecast: queued and running agents from the states; 5 at once, 6 a pass, every 15 s.
        r = subprocess.run([str(BIN / "upgradectl"), "status", "--config",
                            str(running.install / "config" / "mongodb.ini"), "--json"],
                           env=running.env, capture_output=True, text=True, timeout=30)
        f = json.loads(r.stdout)["forecast"]
        assert (f["queued"], f["running"], f["concurrency"], f["per_pass"], f["interval_s"]) == (7, 5, 5, 6, 15)
        assert f["limits_from"] == "agent_upgrade.conf" and f["p2p"] is False
        assert f["eta_s"] == math.ceil(7 / 5) * 15 and f["allowed_per_min"] == 20
    finally:
        fleet.kill()


def test_agent_without_document_or_service(running, tmp_path):
    # No document: the scheduler's part still comes, the exit status says the agent is unknown.
    r = ctl(running, "agent", "999999")
    assert r.returncode == 1 and "no document" in r.stdout
    # No service on the socket: the document's part is printed with "?" for the scheduler.
    seed(running, running.db_name, "--agents", "1", "--first-id", "8000")
    r = subprocess.run([str(BIN / "upgradectl"), "--socket", str(tmp_path / "nobody.sock"), "agent", "8000",
                        "--config", str(running.install / "config" / "mongodb.ini")],
                       env=running.env, capture_output=True, text=True, timeout=20)
    assert r.returncode == 1 and "scheduler: no reply from the service" in r.stdout
    assert r.stdout.splitlines()[2].split()[:2] == ["agent", "3.6.0"]
    # A body that is no agent id gets an empty reply.
    assert running.ctl("send", "22", "12x").stdout == b""
    assert running.ctl("send", "22", "8000").stdout == b'{"agent":8000}'
