"""./run.sh start: the ready line, and nothing of the stack left behind however it ends."""
import os
import signal
import subprocess

from conftest import TOP, wait_for


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return None


def _parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stack_processes(state):
    """Every process whose command line names the state directory, and all their descendants
    (PostgreSQL's backends do not show the directory)."""
    pids = [int(p) for p in os.listdir("/proc") if p.isdigit()]
    found = {p for p in pids if state in (_cmdline(p) or "")}
    grew = True
    while grew:
        grew = False
        for p in pids:
            if p not in found and _parent(p) in found:
                found.add(p)
                grew = True
    # A short-lived child may be gone between the listing and the read of its command line.
    return {p: cmd for p in found if _alive(p) and (cmd := _cmdline(p)) is not None}


def _service_pid(procs, state):
    return next(p for p, cmd in procs.items() if cmd.startswith(f"{state}/install/bin/upgraded"))


# How the stack ends: the service stops or dies on its own, Ctrl-C in the terminal (SIGINT to the
# script's whole process group), or the script itself is killed (then its watchdog cleans up).
# The four stacks run side by side, which also shows that they do not get in each other's way.
CASES = [
    ("service-sigterm", "service", signal.SIGTERM),
    ("service-sigkill", "service", signal.SIGKILL),
    ("ctrl-c", "group", signal.SIGINT),
    ("script-sigkill", "script", signal.SIGKILL),
]
# The order the script stops what is still running: the service first, so that what it writes
# on its way out still reaches the database.
STOP_ORDER = ["upgraded", "P2PServer", "lumbusd", "ferretdb", "postgres"]


def stopped(text):
    return [line.split()[2] for line in text.splitlines() if line.startswith("stack: stopping ")]


def test_start_says_ready_and_leaves_nothing_running(tmp_path):
    runs = {}
    try:
        for name, _, _ in CASES:
            state = str(tmp_path / name)
            out_path = tmp_path / f"{name}.out"
            with open(out_path, "wb") as out:
                script = subprocess.Popen([str(TOP / "run.sh"), "start", "--no-build", "--dir", state], stdout=out,
                                          stderr=subprocess.STDOUT, start_new_session=True)
            runs[name] = (state, out_path, script)

        procs = {}
        for name, (state, out_path, script) in runs.items():
            assert wait_for(lambda: "ready: upgraded answers on the bus" in out_path.read_text() or
                            script.poll() is not None, 120), (name, out_path.read_text())
            assert script.poll() is None, (name, out_path.read_text())
            procs[name] = stack_processes(state)
            names = " ".join(procs[name].values())
            for part in ("postgres", "ferretdb", "lumbusd", "P2PServer/P2PServer", "install/bin/upgraded"):
                assert part in names, (name, part, procs[name])
            # The service answers once the line is out.
            env = dict(os.environ, LUM_BUS_SOCKET=f"{state}/run/bus.sock")
            ctl = subprocess.run([str(TOP / "build" / "bin" / "upgradectl"), "--timeout", "5", "send", "20"],
                                 env=env, capture_output=True, timeout=20)
            assert (ctl.returncode, ctl.stdout) == (0, b"OK"), name

        for name, target, sig in CASES:
            state, _, script = runs[name]
            if target == "group":
                os.killpg(script.pid, sig)
            else:
                os.kill(_service_pid(procs[name], state) if target == "service" else script.pid, sig)
        for name, target, _ in CASES:
            state, out_path, script = runs[name]
            script.wait(60)
            assert wait_for(lambda: not any(_alive(p) for p in procs[name]), 20), \
                (name, {p: c for p, c in procs[name].items() if _alive(p)})
            assert not stack_processes(state), name
            if target == "service":
                assert "upgraded exited with status" in out_path.read_text(), name
                assert stopped(out_path.read_text()) == STOP_ORDER[1:], name
            if target == "group":
                # Ctrl-C reaches only the script, which stops everything in order.
                assert stopped(out_path.read_text()) == STOP_ORDER, name
    finally:
        for state, _, script in runs.values():
            if script.poll() is None:
                os.killpg(script.pid, signal.SIGKILL)
                script.wait()
            subprocess.run(["bash", str(TOP / "scripts" / "stack.sh"), "db-stop", state], timeout=60)


def test_build_takes_its_job_count_from_cmake_build_parallel_level(tmp_path):
    """./run.sh build with stand-ins of cmake and ninja that note their arguments."""
    fake = tmp_path / "bin"
    fake.mkdir()
    calls = tmp_path / "calls"
    for tool in ("cmake", "ninja"):
        (fake / tool).write_text(f'#!/bin/sh\necho {tool} "$@" >> "{calls}"\n')
        (fake / tool).chmod(0o755)
    cores = int(subprocess.run(["nproc"], capture_output=True, text=True).stdout)
    for level, jobs in ((None, cores), ("3", 3), ("", cores), ("many", cores)):
        env = {k: v for k, v in os.environ.items() if k != "CMAKE_BUILD_PARALLEL_LEVEL"}
        env["PATH"] = f"{fake}:{env['PATH']}"
        if level is not None:
            env["CMAKE_BUILD_PARALLEL_LEVEL"] = level
        calls.write_text("")
        run = subprocess.run([str(TOP / "run.sh"), "build"], env=env, capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        ninja = [line for line in calls.read_text().splitlines() if line.startswith("ninja ")]
        assert ninja == [f"ninja -C {TOP}/build -j {jobs}"], (level, ninja)
