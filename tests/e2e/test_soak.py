"""A short soak: 300 agents for two simulated hours at x48, one fault of each kind, a fixed seed."""
import os
import subprocess
import sys

import pytest

from conftest import BIN, TOP

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


@pytest.mark.skipif(not os.path.exists(FAKETIME), reason="libfaketime is not installed (scripts/bootstrap.sh)")
def test_two_simulated_hours_under_one_fault_of_each_kind(tmp_path):
    env = dict(os.environ, UPGRADED_BIN_DIR=str(BIN))
    r = subprocess.run([sys.executable, str(TOP / "scripts" / "soak.py"), "--agents", "300", "--hours", "2",
                        "--faults-each", "--seed", "1812", "--dir", str(tmp_path / "soak")],
                       env=env, capture_output=True, text=True, timeout=900)
    table = r.stdout[r.stdout.find("\nsoak: "):]
    assert r.returncode == 0, table + "\n" + r.stderr[-4000:]
    assert "every invariant held (seed 1812)" in r.stdout
    faults = [line for line in r.stdout.splitlines() if line.split()[:1] and line.split()[0].startswith(("kill-", "stop-", "term-"))]
    assert len(faults) == 8, table
    # The agreement check ran after every fault and at the end, and found its canary each time.
    canary = [line for line in r.stdout.splitlines() if line.startswith("the agreement check finds")]
    assert canary and canary[0].split()[-2:] == ["9", "0"], table
