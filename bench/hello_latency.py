#!/usr/bin/env python3
"""Hello latency: how long agents wait for the answer to a hello while the service is idle, while
the P2P server hangs, during a full pass over the agent collection, and how long the service takes
to stop when SIGTERM comes during such a pass.

  python3 bench/hello_latency.py --uri URI [--psql POSTGRES_URL] [--agents 10000] [--probe 200]
                                 [--hang 60] [--idle 30] [--behind 2000] [--keep]

One installation (scripts/install_tree.sh) with lumbusd, its own P2PServer and upgraded; `agentsim
seed` writes the agents of the full pass (current on every component, stored as up to date, as in
hello_storm.py) and the probe agents. The probe is `agentsim fleet --hello-every 1`: each of its
agents says hello again one second after every answer, and the fleet's summary gives the reply
latency of those hellos (p50, p99, max; a hello waits up to 120 s before it counts as timed out).

Situations, one probe fleet each:
  idle       the service has nothing else to do (--idle seconds)
  p2p-hang   the P2P server this benchmark started is stopped (SIGSTOP on its pid) for --hang
             seconds, then continued; the probe runs 5 s before and 10 s after
  full-pass  `upgradectl reload` (command 20: the settings reread and every agent re-evaluated);
             its round trip and the end of its walk (the refused addresses it then sends to the P2P
             server, in that server's log) are reported with the latency, which is measured until
             3 s after the walk
  sigterm    --behind agents behind on the agent program come online (queued; those notified
             take an hour to upgrade, so they are running), then SIGTERM to the service 2 s into the same pass:
             the time until it has exited (it is killed after 60 s), and the states of the behind
             agents afterwards (each must be NULL or FAILED: nothing pending lost)

The database is not started here (bench/README-scheduler.md). On FerretDB over PostgreSQL pass
--psql, as for hello_storm.py, for the GIN index on agent_id.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pymongo

from hello_storm import STATES, TOP, install_tree, stop, wait_until
PROBE_FIRST = 900001
BEHIND_FIRST = 800001


def say(*a):
    print("hello_latency:", *a, file=sys.stderr, flush=True)


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = Path(args.bin)
        self.root = Path(tempfile.mkdtemp(prefix="hello-latency-"))
        self.db = f"bench_latency_{os.getpid()}"
        self.env = install_tree(self.root, self.bin, args.uri, self.db)
        self.install = self.root / "install"
        self.procs = {}

    def seed(self, first, n):
        subprocess.run([str(self.bin / "agentsim"), "seed", "--uri", self.args.uri, "--db", self.db, "--agents", str(n),
                        "--first-id", str(first), "--behind", "none",
                        "--catalogue", str(self.install / "config" / "plat_version.conf")],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)

    def start_bus(self):
        """lumbusd on the installation's socket (a stale one removed first), its log appended to."""
        try:
            os.unlink(self.env["LUM_BUS_SOCKET"])
        except OSError:
            pass
        self.bus_log = open(self.root / "lumbusd.log", "ab")
        self.procs["bus"] = subprocess.Popen([str(self.bin / "lumbusd"), "--socket", self.env["LUM_BUS_SOCKET"], "--rdb",
                                              self.env["LUM_RDB_PATH"], "--hostid", "1"], env=self.env,
                                             stdout=self.bus_log, stderr=subprocess.STDOUT)
        if not wait_until(lambda: os.path.exists(self.env["LUM_BUS_SOCKET"]), 10):
            raise RuntimeError("lumbusd did not start")

    def start_stack(self, agents, probes):
        """Seeds the fleet (and the probe agents) current and stored as up to date, indexes them,
        and starts the broker and the P2P server."""
        self.seed(1, agents)
        if probes:
            self.seed(PROBE_FIRST, probes)
        pymongo.MongoClient(self.args.uri)[self.db]["agent_info"].update_many({}, {"$set": {k: 1 for k in STATES}})
        if self.args.psql:
            subprocess.run(["bash", str(TOP / "scripts" / "pg_index.sh"), self.args.psql, self.db, "agent_info",
                            "agent_id"], check=True)
        self.start_bus()
        p2p_dir = self.root / "P2PServer"
        self.procs["p2p"] = subprocess.Popen([str(p2p_dir / "P2PServer"), "--prepare-ms", "300", "--forget", "--log",
                                              str(p2p_dir / "log" / "p2pserver.log")], env=self.env,
                                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.procs["p2p"].stdout.readline()
        if "listening" not in line:
            raise RuntimeError("P2PServer did not start: " + line)

    def start(self):
        say(f"seeding {self.args.agents} agents and {self.args.probe} probe agents into {self.db}")
        self.start_stack(self.args.agents, self.args.probe)
        self.start_service()
        # The first full load and the repair of stored states walk the collection once; a first
        # reload walks behind them, so once it has ended the situations start on an idle service.
        t0 = time.time()
        rc, walk_s = self.reload_walk()
        say(f"service up; first reload answered (rc {rc}), its walk ended after {walk_s:.1f} s")
        time.sleep(3)

    def start_service(self):
        self.procs["service"] = subprocess.Popen([str(self.install / "bin" / "upgraded")], env=self.env,
                                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = self.install / "var" / "log" / "upgrade"
        ok = wait_until(lambda: any("upgrade service begin run." in f.read_text(errors="replace")
                                    for f in log.glob("*.log*")), 60)
        if not ok:
            raise RuntimeError("upgraded did not start")

    def black_ips_posts(self):
        """The reload (command 20) sends the refused addresses to the P2P server once its walk over
        the agents has ended: the requests that server logged, and (with the P2P switch off, when
        there is nothing to send) the service's warning that it sent none."""
        f = self.root / "P2PServer" / "log" / "p2pserver.log"
        n = f.read_text(errors="replace").count("blackips/set") if f.exists() else 0
        log = self.install / "var" / "log" / "upgrade"
        return n + sum(g.read_text(errors="replace").count("send not dispatch agent ip to p2p2server")
                       for g in log.glob("*.log*"))

    def reload_walk(self, timeout=1800):
        """Command 20, then the end of its walk: (return code, seconds from the request to the end)."""
        before = self.black_ips_posts()
        t0 = time.time()
        rc = self.ctl("reload", timeout=900).returncode
        self.command20_s = time.time() - t0
        if not wait_until(lambda: self.black_ips_posts() > before, timeout, 0.05):
            say("the reload's walk did not end in time")
        return rc, time.time() - t0

    def ctl(self, *args, timeout=600):
        return subprocess.run([str(self.bin / "upgradectl"), "--socket", self.env["LUM_BUS_SOCKET"], "--timeout",
                               str(timeout), *args], env=self.env, capture_output=True, timeout=timeout + 30)

    def probe(self):
        err = open(self.root / "probe.err", "w")
        return subprocess.Popen([str(self.bin / "agentsim"), "--socket", self.env["LUM_BUS_SOCKET"], "--timeout", "120",
                                 "fleet", "--agents", str(self.args.probe), "--first-id", str(PROBE_FIRST), "--uri",
                                 self.args.uri, "--db", self.db, "--hello-every", "1"],
                                env=self.env, stdout=subprocess.PIPE, stderr=err, text=True)

    def probe_online(self):
        n = self.args.probe
        return wait_until(lambda: f" hellos {n} " in (self.root / "probe.err").read_text() or
                          f"online {n}/{n} " in (self.root / "probe.err").read_text(), 60)

    @staticmethod
    def summary(fleet):
        stop(fleet, signal.SIGINT, 200)
        return json.loads(fleet.stdout.read().strip().splitlines()[-1])

    def result(self, name, fleet, **extra):
        s = self.summary(fleet)
        h = s["latency"]["hello"]
        r = {"situation": name, "hellos": h["count"], "p50_ms": h["p50_ms"], "p99_ms": h["p99_ms"],
             "max_ms": h["max_ms"], "hellos_failed": s["hellos_failed"], **extra}
        print(json.dumps(r), flush=True)
        return r

    def idle(self):
        fleet = self.probe()
        self.probe_online()
        time.sleep(self.args.idle)
        return self.result("idle", fleet)

    def p2p_hang(self):
        fleet = self.probe()
        self.probe_online()
        time.sleep(5)
        pid = self.procs["p2p"].pid
        os.kill(pid, signal.SIGSTOP)
        say(f"P2PServer {pid} stopped for {self.args.hang} s")
        time.sleep(self.args.hang)
        os.kill(pid, signal.SIGCONT)
        time.sleep(10)
        return self.result("p2p-hang", fleet, hang_s=self.args.hang)

    def full_pass(self):
        fleet = self.probe()
        self.probe_online()
        time.sleep(3)
        rc, walk_s = self.reload_walk()
        time.sleep(3)
        return self.result("full-pass", fleet, command20_s=round(self.command20_s, 2), command20_rc=rc,
                           walk_s=round(walk_s, 2), agents=self.args.agents)

    def sigterm(self):
        # Agents behind on the agent program, online, slow to upgrade: queued, the first ones
        # notified and running, so the stop has states to write (running FAILED, queued NULL).
        n = self.args.behind
        if n:
            subprocess.run([str(self.bin / "agentsim"), "seed", "--uri", self.args.uri, "--db", self.db, "--agents",
                            str(n), "--first-id", str(BEHIND_FIRST), "--mix", "linux64", "--behind", "agent",
                            "--catalogue", str(self.install / "config" / "plat_version.conf")],
                           env=self.env, check=True, stdout=subprocess.DEVNULL)
            behind = subprocess.Popen([str(self.bin / "agentsim"), "--socket", self.env["LUM_BUS_SOCKET"], "fleet",
                                       "--agents", str(n), "--first-id", str(BEHIND_FIRST), "--uri", self.args.uri,
                                       "--db", self.db, "--upgrade-seconds", "3600"], env=self.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs["behind"] = behind
            log = self.install / "var" / "log" / "upgrade"
            queued = lambda: sum(f.read_text(errors="replace").count("online, need update") for f in log.glob("*.log*"))
            if not wait_until(lambda: queued() >= n, 300):
                say(f"only {queued()} of {n} behind agents queued")
            running = lambda: sum(f.read_text(errors="replace").count("into s_running_map") for f in log.glob("*.log*"))
            if not wait_until(lambda: running() > 0, 120):
                say("no behind agent was told to upgrade")
        th = threading.Thread(target=lambda: self.ctl("reload", timeout=900), daemon=True)
        th.start()
        time.sleep(2)
        svc = self.procs["service"]
        t0 = time.time()
        svc.send_signal(signal.SIGTERM)
        killed = False
        try:
            svc.wait(60)
        except subprocess.TimeoutExpired:
            svc.kill()
            svc.wait()
            killed = True
        r = {"situation": "sigterm", "exit_s": round(time.time() - t0, 2), "killed": killed,
             "agents": self.args.agents}
        if n:
            # Nothing pending lost: every behind agent ends not upgrading or failed, none still
            # waiting or upgrading in the database.
            coll = pymongo.MongoClient(self.args.uri)[self.db]["agent_info"]
            ids = [str(BEHIND_FIRST + i) for i in range(n)]
            counts = {}
            for d in coll.find({"agent_id": {"$in": ids}}, {"agent_upgrade_state": 1}):
                v = d.get("agent_upgrade_state")
                counts[v] = counts.get(v, 0) + 1
            r["behind"] = n
            r["states_after"] = {str(k): v for k, v in sorted(counts.items(), key=lambda kv: str(kv[0]))}
            r["states_ok"] = set(counts) <= {0, 4} and sum(counts.values()) == n
        print(json.dumps(r), flush=True)
        return r

    def close(self):
        for name in ("behind", "service", "p2p", "bus"):
            p = self.procs.get(name)
            if name == "p2p" and p and p.poll() is None:
                os.kill(p.pid, signal.SIGCONT)
            stop(p)
        if not self.args.keep:
            pymongo.MongoClient(self.args.uri).drop_database(self.db)
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            say(f"kept {self.root} and database {self.db}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--uri", default=os.environ.get("UPGRADED_BENCH_MONGO_URI") or os.environ.get("UPGRADED_TEST_MONGO_URI"))
    ap.add_argument("--psql", help="PostgreSQL URL of the cluster behind FerretDB, for the agent_id index")
    ap.add_argument("--agents", type=int, default=10000, help="agents of the full pass (default 10000)")
    ap.add_argument("--probe", type=int, default=200, help="probe agents saying hello every second (default 200)")
    ap.add_argument("--behind", type=int, default=2000,
                    help="agents behind, online, upgrading for an hour once told: queued or running when SIGTERM comes (default 2000)")
    ap.add_argument("--hang", type=float, default=60, help="seconds the P2P server is stopped (default 60)")
    ap.add_argument("--idle", type=float, default=30, help="seconds of the idle probe (default 30)")
    ap.add_argument("--only", default="idle,p2p-hang,full-pass,sigterm", help="situations to run, in this order")
    ap.add_argument("--bin", default=os.environ.get("UPGRADED_BIN_DIR", str(TOP / "build" / "bin")))
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    if not args.uri:
        ap.error("no database: pass --uri (bench/README-scheduler.md says how to start one)")
    b = Bench(args)
    steps = {"idle": b.idle, "p2p-hang": b.p2p_hang, "full-pass": b.full_pass, "sigterm": b.sigterm}
    results = []
    try:
        b.start()
        for name in args.only.split(","):
            results.append(steps[name]())
    finally:
        b.close()
    for r in results:
        if "p99_ms" in r:
            print(f"{r['situation']:>10}: {r['hellos']:6d} hellos  p50 {r['p50_ms']:9.1f} ms  p99 {r['p99_ms']:9.1f} ms  "
                  f"max {r['max_ms']:9.1f} ms" + (f"  (command 20 answered after {r['command20_s']} s, its walk ended "
                                                  f"after {r['walk_s']} s)" if "command20_s" in r else ""))
        else:
            print(f"{r['situation']:>10}: exit {r['exit_s']} s after SIGTERM" + (" (killed)" if r["killed"] else "") +
                  (f"; states of {r['behind']} behind agents after: {r['states_after']}"
                   f" ({'nothing pending lost' if r['states_ok'] else 'STATES LEFT WAITING OR RUNNING'})"
                   if "behind" in r else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
