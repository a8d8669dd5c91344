"""A stop signal during a walk over a few thousand agents: the service exits, with the running
upgrades recorded as failed and every other agent's state written as not upgrading. (How fast is
the benchmark's business; here the final states are written without an index on agent_id.)"""
import signal
import time

from conftest import wait_for

from test_control import agent_states, seed_linux, settings, start_fleet, stop_fleet

AGENTS = 2000
FIRST = 70001


def ctl(stack, *args):
    """A control command; its answer may wait behind the fleet's first hellos, each a few
    database round trips, on a loaded machine."""
    r = stack.ctl(*args, timeout=60)
    assert r.returncode == 0, (args, r.stderr)
    return r.stdout.decode()


def test_sigterm_during_the_full_load_after_a_manager_update(stack_factory):
    s = stack_factory()
    settings(s, conn_limit=3)
    seed_linux(s, FIRST, AGENTS, "agent")
    s.start_bus()
    s.start_service()
    fleet = start_fleet(s, FIRST, AGENTS, upgrade_seconds=300, online_timeout=90)
    try:
        # Online and behind: queued, and the first dispatch pass releases three.
        assert wait_for(lambda: s.log().count("online, need update") >= AGENTS, 300)
        assert s.wait_log("insert agent[", 30)
        ctl(s, "manager-update", "begin")
        assert s.wait_log("now manager updating, clear all agent update wait...")
        # The end starts the full load over every agent; the stop comes while it is in flight.
        ctl(s, "manager-update", "end")
        t0 = time.monotonic()
        s.service.send_signal(signal.SIGTERM)
        assert s.service.wait(60) == 0
        print(f"exit {time.monotonic() - t0:.1f} s after SIGTERM")
        states = agent_states(s, FIRST, AGENTS)
        assert states == {4: 3, 0: AGENTS - 3}, states
    finally:
        stop_fleet(fleet)
