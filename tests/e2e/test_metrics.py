"""The metrics file in the Prometheus text format, read with the Prometheus client library's own
parser while a simulated fleet upgrades: the counters move with what the service does, the file is
replaced whole, and upgradectl prints it."""
import os
import stat
import time

import pymongo
from prometheus_client.parser import text_string_to_metric_families

from conftest import wait_for
from test_fleet_tool import Fleet, seed

AGENTS = 6
FIRST = 700
ED = 1


def enable_metrics(stack, path):
    ini = stack.install / "config" / "upgrade.ini"
    ini.write_text(ini.read_text() + f"\n[metrics]\nfile = {path}\n")


def parse(text):
    """{(sample name, sorted labels): value}, and the families' types by name."""
    samples, types = {}, {}
    for family in text_string_to_metric_families(text):
        types[family.name] = family.type
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples, types


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0)


def total(samples, name, **labels):
    """Sum over every sample of `name` whose labels include `labels`."""
    return sum(v for (n, ls), v in samples.items() if n == name and set(labels.items()) <= set(ls))


def test_counters_move_with_a_fleet_and_the_file_is_replaced_whole(stack_factory, tmp_path):
    s = stack_factory()
    prom_dir = tmp_path / "textfile"
    prom_dir.mkdir()
    prom = prom_dir / "upgraded.prom"
    enable_metrics(s, prom)
    seed(s, s.db_name, "--agents", str(AGENTS), "--first-id", str(FIRST), "--mix", "linux64",
         "--behind", "agent,virus")
    coll = pymongo.MongoClient(s.mongo_uri)[s.db_name]["agent_info"]

    s.start_bus()
    s.start_service()
    assert wait_for(prom.exists, 10), s.log()[-2000:]
    before, types = parse(prom.read_text())
    # Names and kinds as the naming conventions want them (the parser drops the _total of counters).
    assert types["upgraded_notifications_sent"] == "counter"
    assert types["upgraded_db_operation_duration_seconds"] == "histogram"
    assert types["upgraded_queued_agents"] == "gauge"
    assert stat.S_IMODE(prom.stat().st_mode) == 0o644

    fleet = Fleet(s, tmp_path, "--agents", str(AGENTS), "--first-id", str(FIRST), "--behaviour", "success",
                  "--upgrade-seconds", "1", "--uri", s.mongo_uri, "--db", s.db_name)
    try:
        # While the agents wait for the next dispatch pass, a write shows them queued.
        queued = 0
        inode = prom.stat().st_ino
        replaced = False
        deadline = time.time() + 90
        while time.time() < deadline:
            snap, _ = parse(prom.read_text())
            queued = max(queued, value(snap, "upgraded_queued_agents", component="virus"))
            replaced = replaced or prom.stat().st_ino != inode
            done = coll.count_documents({"agent_id": {"$in": [str(FIRST + i) for i in range(AGENTS)]},
                                         "agent_upgrade_state": ED, "virus_upgrade_state": ED})
            if done == AGENTS and value(snap, "upgraded_reports_total", status="success") >= AGENTS:
                break
            time.sleep(0.5)
        after, _ = parse(prom.read_text())
    finally:
        fleet.kill()

    assert queued == AGENTS, s.log()[-3000:]
    # Each write is a new file renamed over the old one, and no temporary file stays behind.
    assert replaced
    assert [p.name for p in prom_dir.iterdir()] == ["upgraded.prom"]

    moved = lambda name, **labels: value(after, name, **labels) - value(before, name, **labels)
    assert moved("upgraded_notifications_sent_total") == AGENTS
    assert moved("upgraded_reports_total", status="hello") == AGENTS
    assert moved("upgraded_reports_total", status="success") == AGENTS
    for component in ("agent", "virus"):
        assert moved("upgraded_upgrades_settled_total", component=component, outcome="ed", by="report") == AGENTS
    assert value(after, "upgraded_upgrades_running") == 0
    assert value(after, "upgraded_queue_length") == 0

    # Every database command lands in the histogram once; the finds of the reports among them.
    ops = total(after, "upgraded_db_operations_total")
    assert ops > total(before, "upgraded_db_operations_total")
    assert value(after, "upgraded_db_operation_duration_seconds_count") == ops
    assert value(after, "upgraded_db_operation_duration_seconds_bucket", le="+Inf") == ops
    assert moved("upgraded_db_operations_total", command="find", result="ok") >= 2 * AGENTS
    assert moved("upgraded_db_operations_total", command="update", result="ok") > 0

    # No P2P server runs: every pass's connection count request fails in the transport.
    endpoint = "p2ptask/statisticsconnection"
    assert moved("upgraded_p2p_requests_total", endpoint=endpoint, result="transport") > 0
    assert value(after, "upgraded_p2p_request_duration_seconds_count", endpoint=endpoint) == \
        total(after, "upgraded_p2p_requests_total", endpoint=endpoint)
    assert value(after, "upgraded_loop_busy_seconds_total") > 0
    assert value(after, "upgraded_brake_limit_ratio") == 0

    # upgradectl finds the file through the installation's upgrade.ini.
    r = s.ctl("metrics", "--config", str(s.install / "config" / "upgrade.ini"))
    assert r.returncode == 0, r.stderr
    printed, _ = parse(r.stdout.decode())
    assert value(printed, "upgraded_notifications_sent_total") >= AGENTS


def test_no_file_and_upgradectl_says_so_while_the_setting_is_unset(stack_factory):
    s = stack_factory()
    s.start_bus()
    s.start_service()
    r = s.ctl("metrics", "--config", str(s.install / "config" / "upgrade.ini"))
    assert r.returncode == 1 and b"metrics are off" in r.stderr
    assert "metrics written to" not in s.log()
    assert not any(p.suffix == ".prom" for p in s.root.rglob("*.prom"))
