"""The service under valgrind for one short life: start, a fleet of 20 agents upgrading, a
configuration reload, a dump, SIGTERM. No memory error, no block definitely lost, and the loop
closes with no handle left open. Skipped where valgrind is not installed."""
import re
import shutil
import signal

import pytest

from conftest import Stack, wait_for
from test_fleet_tool import Fleet, seed

VALGRIND = shutil.which("valgrind")
# Everything is slower under valgrind: the start (with its 5 s pause) and each dispatch pass.
START_S, SETTLE_S, EXIT_S = 120, 120, 120


@pytest.mark.skipif(VALGRIND is None, reason="valgrind is not installed")
def test_one_life_under_valgrind_has_no_error_and_loses_nothing(mongo_uri, tmp_path):
    s = Stack(tmp_path / "inst", mongo_uri)
    vg_log = tmp_path / "valgrind.log"
    plain = s.service_cmd()
    s.service_cmd = lambda: [VALGRIND, "--leak-check=full", "--show-leak-kinds=definite",
                             "--errors-for-leak-kinds=definite", "--num-callers=30", f"--log-file={vg_log}", *plain]
    seed(s, s.db_name, "--agents", "20", "--first-id", "300", "--mix", "win64", "--behind", "agent,virus")
    fleet = None
    try:
        s.start_bus()
        s.start_service(wait=False)
        assert wait_for(lambda: "upgrade service begin run." in s.log() or s.service.poll() is not None, START_S), \
            s.log()[-3000:]
        assert s.service.poll() is None, vg_log.read_text()[-5000:]
        fleet = Fleet(s, tmp_path, "--agents", "20", "--first-id", "300", "--uri", s.mongo_uri, "--db", s.db_name,
                      "--behaviour", "success", "--upgrade-seconds", "0.5")
        # Two dispatch passes: agents told, upgrading and reporting while the rest wait.
        assert wait_for(lambda: s.log().count("to update OK") >= 12, SETTLE_S, 0.5), s.log()[-3000:]
        assert s.ctl("send", "20", timeout=30).stdout == b"OK"
        dump = s.ctl("dump", timeout=30)
        assert dump.returncode == 0 and b"upgrade info" in dump.stdout, dump
        s.service.send_signal(signal.SIGTERM)
        rc = s.service.wait(EXIT_S)
    finally:
        if fleet:
            fleet.kill()
        s.stop()
    report = vg_log.read_text()
    assert rc == 0, report[-5000:]
    assert "upgrade will exit" in s.log()
    assert "was left open at shutdown" not in s.log(), s.log()[-3000:]
    assert re.search(r"ERROR SUMMARY: 0 errors", report), report[-5000:]
    lost = re.search(r"definitely lost: ([\d,]+) bytes", report)
    assert (lost and lost.group(1) == "0") or "no leaks are possible" in report, report[-5000:]
    print("\n" + "\n".join(l for l in report.splitlines() if "SUMMARY" in l or "lost:" in l or "reachable:" in l))
