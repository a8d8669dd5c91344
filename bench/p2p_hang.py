#!/usr/bin/env python3
"""P2P server hang: how long a hello and control command 20 take while the P2P server is stopped
(SIGSTOP) for a while, against the same installation with the server running.

  python3 bench/p2p_hang.py --uri MONGO_URI [--service PATH] [--hang 60] [--agents 200]

One installation (scripts/install_tree.sh) with the build's bus, P2P server and tools; the service
binary is the build's, or --service (for instance one built from an older commit, to compare).
Once the sample packages are published, the idle phase sends 20 hellos one after another and 3
command 20s; then the P2P server is stopped for --hang seconds while a hello starts every 0.5 s and
a command 20 every 5 s (each its own process, 120 s limit, so none gives up), and it is continued
again. Every latency is the wall time of one agentsim / upgradectl process (start, bus connect,
request, reply), the same in both phases. Prints one JSON line per phase.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(Path(__file__).resolve().parent))
from hello_storm import wait_until  # noqa: E402


def say(*a):
    print("p2p_hang:", *a, file=sys.stderr, flush=True)


def stats(xs):
    if not xs:
        return {"n": 0}
    xs = sorted(xs)
    pick = lambda q: xs[min(len(xs) - 1, int(q * len(xs)))]
    return {"n": len(xs), "p50_ms": round(pick(0.5), 1), "p99_ms": round(pick(0.99), 1), "max_ms": round(xs[-1], 1)}


class Installation:
    def __init__(self, args):
        self.bin = Path(args.bin)
        self.root = Path(tempfile.mkdtemp(prefix="p2p-hang-"))
        self.db = f"bench_p2p_hang_{os.getpid()}"
        subprocess.run([str(TOP / "scripts" / "install_tree.sh"), str(self.root), str(self.bin), args.uri, self.db],
                       check=True, stdout=subprocess.DEVNULL)
        if args.service:
            subprocess.run(["install", "-m", "0755", args.service, str(self.root / "install" / "bin" / "upgraded")],
                           check=True)
        self.env = dict(os.environ)
        for line in (self.root / "env").read_text().splitlines():
            key, _, value = line.removeprefix("export ").partition("=")
            self.env[key] = value
        self.socket = self.env["LUM_BUS_SOCKET"]
        self.procs = []
        subprocess.run([str(self.bin / "agentsim"), "seed", "--uri", args.uri, "--db", self.db, "--agents",
                        str(args.agents), "--catalogue", str(self.root / "install" / "config" / "plat_version.conf")],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)

    def spawn(self, argv, log):
        p = subprocess.Popen(argv, env=self.env, stdout=open(self.root / log, "wb"), stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def log(self):
        d = self.root / "install" / "var" / "log" / "upgrade"
        return "".join(f.read_text(errors="replace") for f in sorted(d.glob("*.log*"))) if d.exists() else ""

    def start(self):
        self.spawn([str(self.bin / "lumbusd"), "--socket", self.socket, "--rdb", self.env["LUM_RDB_PATH"],
                    "--hostid", "1"], "lumbusd.log")
        if not wait_until(lambda: os.path.exists(self.socket), 10):
            raise RuntimeError("lumbusd did not start")
        p2p = self.root / "P2PServer"
        self.p2p = subprocess.Popen([str(p2p / "P2PServer"), "--prepare-ms", "300", "--log",
                                     str(p2p / "log" / "p2pserver.log")], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        self.procs.append(self.p2p)
        time.sleep(0.5)
        self.spawn([str(self.root / "install" / "bin" / "upgraded"), "--log-level", "3"], "upgraded.out")
        if not wait_until(lambda: "upgrade service begin run." in self.log(), 60):
            raise RuntimeError("upgraded did not start")
        marker = self.root / "root" / "tmp" / "p2p_load_complet_flag"
        if not wait_until(marker.exists, 60):
            raise RuntimeError("the sample packages were not published")

    def timed(self, argv):
        t0 = time.monotonic()
        r = subprocess.run(argv, env=self.env, capture_output=True, timeout=180)
        ms = (time.monotonic() - t0) * 1000
        return ms if r.returncode == 0 else None

    def hello(self, agent):
        return self.timed([str(self.bin / "agentsim"), "--socket", self.socket, "--timeout", "120", "hello",
                           "--agent", str(agent), "--os", "3"])

    def command_20(self):
        return self.timed([str(self.bin / "upgradectl"), "--socket", self.socket, "--timeout", "120", "send", "20"])

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGCONT)
                p.terminate()
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def phase(inst, hang_s):
    hellos, commands, failed = [], [], [0]
    lock = threading.Lock()

    def run(fn, out, *a):
        ms = fn(*a)
        with lock:
            if ms is None:
                failed[0] += 1
            else:
                out.append(ms)

    if hang_s == 0:
        for i in range(20):
            run(inst.hello, hellos, 1 + i)
        for _ in range(3):
            run(inst.command_20, commands)
    else:
        threads = []
        os.kill(inst.p2p.pid, signal.SIGSTOP)
        t0 = time.monotonic()
        i = 0
        while time.monotonic() - t0 < hang_s:
            starting = [threading.Thread(target=run, args=(inst.hello, hellos, 1 + i % 200))]
            if i % 10 == 0:
                starting.append(threading.Thread(target=run, args=(inst.command_20, commands)))
            for t in starting:
                t.start()
            threads += starting
            i += 1
            time.sleep(0.5)
        os.kill(inst.p2p.pid, signal.SIGCONT)
        for t in threads:
            t.join()
    return {"hang_s": hang_s, "hello": stats(hellos), "command_20": stats(commands), "failed": failed[0]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--uri", required=True)
    ap.add_argument("--bin", default=str(TOP / "build" / "bin"))
    ap.add_argument("--service", help="the upgraded binary to measure (default: the build's)")
    ap.add_argument("--hang", type=int, default=60)
    ap.add_argument("--agents", type=int, default=200)
    args = ap.parse_args()
    inst = Installation(args)
    try:
        say("starting in", inst.root)
        inst.start()
        say("idle")
        print(json.dumps({"service": args.service or "build", "phase": "idle", **phase(inst, 0)}), flush=True)
        say(f"P2P server stopped for {args.hang} s")
        print(json.dumps({"service": args.service or "build", "phase": "p2p stopped", **phase(inst, args.hang)}),
              flush=True)
    finally:
        inst.stop()


if __name__ == "__main__":
    main()
