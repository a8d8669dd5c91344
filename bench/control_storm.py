#!/usr/bin/env python3
"""Control commands behind a hello storm: after a broker restart every agent of the fleet
registers and says hello again at once; how long `upgradectl reload` (command 20) and `upgradectl
dump` (command 100) wait for their answers meanwhile, and how long the storm lasts.

  python3 bench/control_storm.py --uri URI [--psql POSTGRES_URL] [--agents 2000,10000] [--fleets 4]
                                 [--bin DIR] [--keep]

For each size: one installation (scripts/install_tree.sh) with lumbusd, its own P2PServer and
upgraded; `agentsim seed` writes the agents (current on every component, stored as up to date, as
in hello_storm.py), and `--fleets` agentsim fleets (default window of 256 hellos in flight each)
bring them online: every registration is announced to the service as a session event, and every
agent says hello once. Once all hellos are answered and the start walks are over, lumbusd is
killed (SIGKILL) and started again on the same socket; the fleets lose the bus and are started
again, as scripts/soak.py does. From one second later until every agent's hello is answered again,
command 100 is sent every 5 s and command 20 every 10 s, on that schedule whether the earlier ones
were answered or not (a request waits up to 120 s). Reported per command: its first, median and longest round
trip during the storm, and the storm's length (fleets started to the last hello answered). Each
reload also starts a walk over the agents, so the storm lasts longer the faster the reloads come.

The database is not started here (bench/README-scheduler.md). On FerretDB over PostgreSQL pass
--psql, as for hello_storm.py, for the GIN index on agent_id.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

from hello_latency import Bench
from hello_storm import TOP, stop, wait_until


def say(*a):
    print("control_storm:", *a, file=sys.stderr, flush=True)


class Storm(Bench):
    def __init__(self, args, agents):
        self.agents = agents
        super().__init__(args)
        self.fleets = []

    def start(self):
        say(f"seeding {self.agents} agents into {self.db}")
        self.args.agents, self.args.probe = self.agents, 0
        self.start_stack(self.agents, 0)
        self.start_service()
        self.start_fleets()
        if not self.wait_hellos(600):
            raise RuntimeError("the first hellos were not all answered")
        rc, walk_s = self.reload_walk()
        say(f"fleets online, first reload answered (rc {rc}), its walk ended after {walk_s:.1f} s")
        time.sleep(3)

    def start_fleets(self):
        n, k = self.agents, self.args.fleets
        per = n // k
        self.fleets = []
        for i in range(k):
            first = 1 + i * per
            count = per if i < k - 1 else n - first + 1
            err = self.root / f"fleet{i}.err"
            err.write_text("")
            p = subprocess.Popen([str(self.bin / "agentsim"), "--socket", self.env["LUM_BUS_SOCKET"], "--timeout", "240",
                                  "fleet", "--agents", str(count), "--first-id", str(first), "--uri", self.args.uri,
                                  "--db", self.db], env=self.env, stdout=subprocess.DEVNULL,
                                 stderr=open(err, "w"))
            self.fleets.append((p, err, count))

    def hellos_answered(self):
        total = 0
        for _, err, _ in self.fleets:
            lines = [l for l in err.read_text(errors="replace").splitlines() if " hellos " in l]
            if lines:
                total += int(lines[-1].split(" hellos ")[1].split()[0])
        return total

    def wait_hellos(self, timeout):
        return wait_until(lambda: self.hellos_answered() >= self.agents, timeout, 0.2)

    def send(self, cmd):
        t = time.time()
        r = self.ctl("send", str(cmd), timeout=120)
        return r.returncode, time.time() - t

    def restart(self):
        say("broker killed and started again; fleets started again")
        self.procs["bus"].send_signal(signal.SIGKILL)
        self.procs["bus"].wait(10)
        for p, _, _ in self.fleets:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                stop(p, signal.SIGKILL)
        self.start_bus()
        t0 = time.time()
        self.start_fleets()
        time.sleep(1)
        # On a fixed schedule, whether the last ones were answered or not: command 100 every 5 s,
        # command 20 every 10 s (each reload starts a walk over the agents).
        waits = {100: [], 20: []}
        threads = []

        def probe(c, k):
            rc, dt = self.send(c)
            waits[c].append((k, dt if rc == 0 else float("inf")))

        k = 0
        while self.hellos_answered() < self.agents and time.time() - t0 < 900:
            for c in ((100, 20) if k % 2 == 0 else (100,)):
                threads.append(threading.Thread(target=probe, args=(c, k)))
                threads[-1].start()
            k += 1
            wait_until(lambda: self.hellos_answered() >= self.agents, 1 + 5 * k - (time.time() - t0), 0.2)
        for th in threads:
            th.join()
        self.wait_hellos(60)
        storm_s = time.time() - t0
        r = {"agents": self.agents, "fleets": self.args.fleets, "storm_s": round(storm_s, 1),
             "hellos_answered": self.hellos_answered()}
        for c, name in ((100, "dump"), (20, "reload")):
            w = [dt for _, dt in sorted(waits[c])]
            r[f"{name}_probes"] = len(w)
            r[f"{name}_first_s"] = round(w[0], 2)
            r[f"{name}_median_s"] = round(statistics.median(w), 2)
            r[f"{name}_max_s"] = round(max(w), 2)
            r[f"{name}_unanswered"] = sum(1 for x in w if x == float("inf"))
            r[f"{name}_waits_s"] = [round(x, 2) if x != float("inf") else None for x in w]
        print(json.dumps(r), flush=True)
        return r

    def close(self):
        for p, _, _ in self.fleets:
            stop(p, signal.SIGINT, 30)
        super().close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--uri", default=os.environ.get("UPGRADED_BENCH_MONGO_URI") or os.environ.get("UPGRADED_TEST_MONGO_URI"))
    ap.add_argument("--psql", help="PostgreSQL URL of the cluster behind FerretDB, for the agent_id index")
    ap.add_argument("--agents", default="2000,10000", help="fleet sizes, one run each (default 2000,10000)")
    ap.add_argument("--fleets", type=int, default=4, help="agentsim fleets sharing the agents (default 4)")
    ap.add_argument("--bin", default=os.environ.get("UPGRADED_BIN_DIR", str(TOP / "build" / "bin")))
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    if not args.uri:
        ap.error("no database: pass --uri (bench/README-scheduler.md says how to start one)")
    results = []
    for n in [int(x) for x in args.agents.split(",")]:
        b = Storm(args, n)
        try:
            b.start()
            results.append(b.restart())
        finally:
            b.close()
    for r in results:
        print(f"{r['agents']:6d} agents, storm {r['storm_s']} s: {r['dump_probes']} dumps, first {r['dump_first_s']} s "
              f"median {r['dump_median_s']} s max {r['dump_max_s']} s ({r['dump_unanswered']} unanswered in 120 s); "
              f"{r['reload_probes']} reloads, first {r['reload_first_s']} s median {r['reload_median_s']} s max "
              f"{r['reload_max_s']} s ({r['reload_unanswered']} unanswered)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
