"""The rollout brake with the real stack: a fleet whose agents all fail the virus database trips it,
dispatch stops telling agents about that component, the log, upgradectl status and the metrics say
so, and upgradectl resume lets the rollout go on."""
import re

from prometheus_client.parser import text_string_to_metric_families

from conftest import wait_for
from test_fleet_tool import Fleet, seed

AGENTS = 8
FIRST = 800
# Logged by every dispatch pass while no P2P server runs (the connection count cannot be had).
PASS = "OstHttpPosts connect statistics failed to get response data"
TRIP = "rollout brake: virus held, 4 of the last 4 settled upgrades failed (limit 50%)"


def brake_settings(stack):
    (stack.root / "cfgc" / "mgr_upgrade" / "local" / "agent_upgrade.conf").write_text(
        "[/common]\nmagic = 2\nauto_update = 1\ngray_update = 0\nconn_limit = 5\n"
        "docker_conn_limit_inner = 999999\nbrake_fail_percent = 50\nbrake_window = 4\n")


def held(prom):
    for family in text_string_to_metric_families(prom.read_text()):
        if family.name == "upgraded_brake_held":
            return {s.labels["component"]: s.value for s in family.samples}
    return {}


def notified(stack):
    return len(re.findall(r"notify agent \d+ to update OK", stack.log()))


def test_a_failing_component_is_held_until_resumed(stack_factory, tmp_path):
    s = stack_factory()
    brake_settings(s)
    prom = tmp_path / "upgraded.prom"
    ini = s.install / "config" / "upgrade.ini"
    ini.write_text(ini.read_text() + f"\n[metrics]\nfile = {prom}\n")
    seed(s, s.db_name, "--agents", str(AGENTS), "--first-id", str(FIRST), "--mix", "linux64", "--behind", "virus")
    s.start_bus()
    s.start_service()
    assert "rollout brake on: 50% of the last 4 settled upgrades" in s.log()
    fleet = Fleet(s, tmp_path, "--agents", str(AGENTS), "--first-id", str(FIRST), "--behaviour", "error=3",
                  "--upgrade-seconds", "1", "--uri", s.mongo_uri, "--db", s.db_name)
    try:
        # The first pass tells five (the concurrency limit); their errors trip the brake.
        assert wait_for(lambda: TRIP in s.log(), 60), s.log()[-3000:]
        told = notified(s)
        assert told == 5
        # The next pass finds every queued agent waiting for the held component only: nobody is told.
        passes = s.log().count(PASS)
        assert wait_for(lambda: s.log().count(PASS) >= passes + 2, 40), s.log()[-3000:]
        assert notified(s) == told, s.log()[-3000:]
        assert s.log().count("rollout brake: virus held") == 1
        assert re.search(r"\[error\] upgrade_brake\.cpp:\d+ " + re.escape(TRIP), s.log())

        r = s.ctl("status")
        assert b"rollout brake: on 50% of 4; held: virus 4/4" in r.stdout, r.stdout + r.stderr
        assert wait_for(lambda: held(prom).get("virus") == 1, 15)
        assert held(prom)["agent"] == 0

        r = s.ctl("resume", "ioc")
        assert r.returncode == 0 and r.stdout.strip() == b"not held"
        assert s.ctl("resume", "nonsense").returncode == 2
        r = s.ctl("resume", "virus")
        assert r.returncode == 0 and r.stdout.strip() == b"OK", r.stderr
        assert s.wait_log("rollout brake: virus released")
        # Released: the next pass tells the queued agents again.
        assert wait_for(lambda: notified(s) > told, 20), s.log()[-3000:]
        assert wait_for(lambda: held(prom).get("virus") == 0, 15)
    finally:
        fleet.kill()
