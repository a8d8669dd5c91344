"""Start-up, signals and shutdown of the real service."""
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import wait_for


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT], ids=lambda s: s.name)
def test_each_stop_signal_ends_the_service_with_status_0(stack_factory, sig):
    s = stack_factory()
    s.start_bus()
    proc = s.start_service()
    proc.send_signal(sig)
    assert proc.wait(20) == 0
    assert "upgrade will exit" in s.log()


def test_missing_i18n_configuration_stops_start_up_with_255(stack_factory):
    s = stack_factory()
    s.start_bus()
    (s.install / "config" / "i18n.ini").unlink()
    proc = s.start_service(wait=False)
    assert proc.wait(20) == 255
    log = s.log()
    first = log.find("fail to init i18n:")
    assert first >= 0, log
    assert log.find("init osti18n fail, will exit", first) > first
    # Nothing after the catalogue was attempted: no database, no bus.
    assert "reconnect mongodb" not in log


def test_missing_runtime_table_stops_start_up_with_255(stack_factory):
    s = stack_factory()  # no lumbusd: the runtime agent table does not exist
    proc = s.start_service(wait=False)
    assert proc.wait(20) == 255
    assert "init rdb fail, will exit" in s.log()


def test_parent_death_stops_the_service(stack_factory):
    s = stack_factory()
    s.start_bus()
    # A parent that starts the service, reports its pid and then waits to be killed.
    launcher = ("import subprocess,sys,time\n"
                "p=subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
                "print(p.pid, flush=True)\n"
                "time.sleep(600)\n")
    parent = subprocess.Popen([sys.executable, "-c", launcher, *s.service_cmd()], env=s.env, stdout=subprocess.PIPE,
                              text=True)
    pid = int(parent.stdout.readline())
    try:
        assert wait_for(lambda: "upgrade service begin run." in s.log(), 30), s.log()[-2000:]
        parent.kill()
        parent.wait()
        assert wait_for(lambda: "upgrade will exit" in s.log(), 20)
        assert wait_for(lambda: not os.path.exists(f"/proc/{pid}") or
                        open(f"/proc/{pid}/stat").read().split()[2] == "Z", 10)
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
