"""./run.sh demo: a small fleet settles and nothing of the stack is left; the stack keeps its P2P
server running."""
import os
import re
import signal
import subprocess
from datetime import datetime

from conftest import TOP, wait_for
from test_run_script import STOP_ORDER, _alive, stack_processes, stopped

COMPONENTS = ["agent", "virus", "patch", "IOA", "IOC", "brand", "app rules"]


def final_table(text):
    """{component: [NULL, WAITING, ING, ED, FAILED, missing, other]} of the last table printed."""
    rows = {}
    for line in text.splitlines():
        m = re.match(r"^(agent|virus|patch|IOA|IOC|brand|app rules)\s+((?:\d+\s*){7})$", line)
        if m:
            rows[m.group(1)] = [int(v) for v in m.group(2).split()]
    return rows


def test_demo_settles_every_agent_and_stops_everything(tmp_path):
    state = str(tmp_path / "demo")
    seen = {}
    with subprocess.Popen([str(TOP / "run.sh"), "demo", "--agents", "6", "--no-build", "--dir", state],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True) as script:
        try:
            # What runs while the fleet is out: the whole stack with the P2P server, the fleet and the watch.
            def running():
                seen.update(stack_processes(state))
                return "agentsim" in " ".join(seen.values())
            assert wait_for(running, 60)
            out, _ = script.communicate(timeout=420)
        finally:
            if script.poll() is None:
                os.killpg(script.pid, signal.SIGKILL)
                script.wait()
                subprocess.run(["bash", str(TOP / "scripts" / "stack.sh"), "db-stop", state], timeout=60)
    text = out.decode(errors="replace")
    assert script.returncode == 0, text
    assert "every agent settled after" in text, text
    names = " ".join(seen.values())
    # The watch (upgradectl) may start a moment after the fleet; the tables below show it ran.
    for part in ("postgres", "ferretdb", "lumbusd", "P2PServer/P2PServer", "install/bin/upgraded"):
        assert part in names, (part, seen)

    # The last table: all six agents, nothing queued or upgrading, every agent up to date on the
    # agent program it was behind on (all six succeed in a fleet this small).
    rows = final_table(text)
    assert sorted(rows) == sorted(COMPONENTS), text
    for comp, counts in rows.items():
        assert sum(counts) == 6, (comp, counts)
        assert counts[1] == counts[2] == 0, (comp, counts)
    assert rows["agent"][3] == 6, text
    assert re.search(r"^reports +: 6 upgrades succeeded", text, re.M), text

    # The banner says how many agents a pass notifies, and the first pass notified that many.
    per_pass = int(re.search(r"the service notifies (\d+) agents per 15-second pass", text).group(1))
    log = (tmp_path / "demo" / "install" / "var" / "log" / "upgrade" / "upgraded.log").read_text()
    told = [datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f") for line in log.splitlines()
            if re.search(r"notify agent \d+ to update OK", line)]
    first_pass = [t for t in told if (t - told[0]).total_seconds() < 5]  # passes are 15 s apart
    assert len(first_pass) == per_pass, (per_pass, told)

    # The fleet and the watch are stopped before the stack, the service first of the stack.
    order = stopped(text)
    assert order[-len(STOP_ORDER):] == STOP_ORDER, order
    assert wait_for(lambda: not any(_alive(p) for p in seen), 20), {p: c for p, c in seen.items() if _alive(p)}
    assert not stack_processes(state)


def _p2p_pid(state):
    return next((p for p, cmd in stack_processes(state).items() if cmd.startswith(f"{state}/P2PServer/P2PServer")),
                None)


def test_stack_starts_its_p2p_server_again_when_it_exits(tmp_path):
    state = str(tmp_path / "stack")
    out_path = tmp_path / "start.out"
    with open(out_path, "wb") as out:
        script = subprocess.Popen([str(TOP / "run.sh"), "start", "--no-build", "--dir", state], stdout=out,
                                  stderr=subprocess.STDOUT, start_new_session=True)
    procs = {}
    try:
        assert wait_for(lambda: "ready: upgraded answers on the bus" in out_path.read_text() or
                        script.poll() is not None, 120), out_path.read_text()
        first = _p2p_pid(state)
        assert first is not None
        # As when the service stops it; a second time to show that the supervision goes on.
        for _ in range(2):
            old = _p2p_pid(state)
            os.kill(old, signal.SIGTERM)
            assert wait_for(lambda: _p2p_pid(state) not in (None, old), 20), out_path.read_text()
        new = _p2p_pid(state)
        port = re.findall(r"P2PServer listening on 127.0.0.1:(\d+)", (tmp_path / "stack/P2PServer/log/p2pserver.out")
                          .read_text())
        assert port, "no listening line from the restarted server"
        assert "starting it again" in out_path.read_text()
        procs = stack_processes(state)

        os.killpg(script.pid, signal.SIGINT)
        script.wait(60)
        # The restarted server keeps its place in the stop order, after the service.
        assert stopped(out_path.read_text())[-len(STOP_ORDER):] == STOP_ORDER, out_path.read_text()
        assert wait_for(lambda: not any(_alive(p) for p in procs), 20)
        assert not _alive(new) and not stack_processes(state)
    finally:
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()
        subprocess.run(["bash", str(TOP / "scripts" / "stack.sh"), "db-stop", state], timeout=60)
