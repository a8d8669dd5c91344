"""The service outlives its broker: lumbusd killed and started again on the same socket."""
import json
import signal

from conftest import wait_for


def restart_bus(stack, sig=signal.SIGKILL):
    stack.bus.send_signal(sig)
    stack.bus.wait(10)
    stack.bus_log.close()
    stack.start_bus()


def hello_answered(stack, agent):
    r = stack.agent("hello", "--agent", str(agent), "--os", "3", timeout=2)
    if r.returncode != 0:
        return None
    return json.loads(r.stdout.splitlines()[-1])


def test_service_answers_again_after_the_broker_restarts(stack_factory):
    s = stack_factory()
    s.start_bus()
    proc = s.start_service()
    assert s.ctl("send", "20").stdout == b"OK"

    for sig in (signal.SIGKILL, signal.SIGTERM):
        lost = s.log().count("bus connection lost")
        back = s.log().count("bus connection back")
        restart_bus(s, sig)
        # Within seconds, with no restart of its own: control commands and agents' hellos.
        assert wait_for(lambda: s.ctl("send", "20", timeout=1).stdout == b"OK", 10), s.log()[-2000:]
        reply = wait_for(lambda: hello_answered(s, 4711), 10)
        assert reply and reply["agent_id"] == 4711 and reply["mgr_id"] == 1, reply
        assert proc.poll() is None
        log = s.log()
        assert log.count("bus connection lost") == lost + 1
        assert log.count("bus connection back") == back + 1
        assert log.rfind("bus connection lost") < log.rfind("bus connection back")

    proc.send_signal(signal.SIGTERM)
    assert proc.wait(20) == 0
