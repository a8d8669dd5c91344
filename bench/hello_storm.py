#!/usr/bin/env python3
"""Hello storm: N seeded agents each say hello once, through the real broker and service, and the
service's rate of handled hellos is set against the floor of the same database operations issued
directly with the driver (bench_hello_storm) on the same documents, measured in turn with the
storms: floor, storm, floor, storm, ... floor.

  python3 bench/hello_storm.py --uri URI [--agents 1000,10000] [--rounds R] [--no-restart]
                               [--psql POSTGRES_URL] [--dir DIR] [--keep] [--attach CMD]

For each size: one installation (scripts/install_tree.sh) with a brand file naming the seeded
zones; `agentsim seed` writes agents current on every component (default platform mix), stored as
up to date, so a hello reads the document, writes its versions back and reads it again, and
queues and writes nothing else (the floor binary prints what the hello handler really sends).

Each storm starts lumbusd and brings the fleet online before the service exists: its hellos are
refused by the broker and repeated every 5 s, so once the service is up all N arrive together, and
no session event is mixed in. Two kinds of storm, R of each, alternating:

  hellos only   the fleet is stopped (SIGSTOP) once it is online, the service is started, and the
                fleet is let go (SIGCONT) once the service's three start-up walks have ended (the
                follow-up step of the last one logged it): the storm meets a service that does
                nothing but hellos, which is what the floor does.
  restart       the fleet keeps running, so its hellos come within 5 s of the service's start and
                meet the start-up walks (the realistic restart); the rate is also split at the end
                of the walks.

A storm's rate is taken from the service's log: (N - 1) / (last hello handled - first hello
handled), and its ratio is set against the floors measured just before and just after it (their
mean, and the better one). The summary gives the median of the rounds for each kind. A first floor
pass warms the freshly seeded documents up and is not counted.

The database is not started here (bench/README-scheduler.md). On FerretDB over PostgreSQL, pass
--psql with the cluster's URL: the agent_id lookups then get a GIN index on FerretDB's table (and
ANALYZE), without which every lookup scans the collection.
"""
import argparse
import glob
import json
import os
import resource
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime
from pathlib import Path

import pymongo

TOP = Path(__file__).resolve().parents[1]
STATES = ["agent_upgrade_state", "virus_upgrade_state", "patch_upgrade_state", "ioa_upgrade_state",
          "ioc_upgrade_state", "brand_upgrade_state", "app_upgrade_state"]
RECORD = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[\w+\] \S+ (.*)$")
HELLO = re.compile(r"^agentid (\d+) hello\.$")
# Logged when a walk's read has ended (its records are judged on the loop after it).
WALK_READ = "get agent_info collection agent count:"
# The follow-up step of the configuration timer's walk, the last of the three start-up walks; with
# the P2P switch off (this installation) it logs this at once.
WALKS_ENDED = "request body empty or send not dispatch agent ip to p2p2server failed"
START_WALKS = 3


def say(*a):
    print("hello_storm:", *a, file=sys.stderr, flush=True)


def install_tree(root, bin_dir, uri, db):
    """An installation in `root` (scripts/install_tree.sh) on database `db`; the environment that
    runs its programs (ours, with the tree's env file applied)."""
    subprocess.run([str(TOP / "scripts" / "install_tree.sh"), str(root), str(bin_dir), uri, db],
                   check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ)
    for line in (Path(root) / "env").read_text().splitlines():
        key, _, value = line.removeprefix("export ").partition("=")
        env[key] = value
    return env


def wait_until(pred, timeout, step=0.2):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


def log_records(log_dir):
    """(time, text) of every record of the service's log files, in time order."""
    out = []
    for f in glob.glob(str(log_dir / "*.log*")):
        for line in open(f, errors="replace"):
            m = RECORD.match(line.rstrip("\n"))
            if m:
                out.append((datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f"), m.group(2)))
    out.sort(key=lambda r: r[0])
    return out


def walks_ended_at(records):
    """Time of the end of the start-up walks, or None while they run."""
    reads = 0
    for t, text in records:
        if text.startswith(WALK_READ):
            reads += 1
        elif reads >= START_WALKS and text == WALKS_ENDED:
            return t
    return None


def cpu_seconds(pid):
    """User and system CPU seconds of a running process, all its threads."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def hello_phases(records):
    """Mean milliseconds per hello in each stretch of the hello path, from the service's records of
    each hello: "agentid N hello." (frame parsed), "agent N status 5, ..." (report made), the first
    "diff_version" record (document read and versions written back: find, update), the last record
    before the next hello (document read again and judged: find). Timestamps have 1 ms steps; the
    means over thousands of hellos do not."""
    sums = {"find_update": 0.0, "find_again": 0.0, "rest": 0.0}
    n = 0
    start = None
    marks = None
    for t, text in records + [(None, "agentid 0 hello.")]:
        if HELLO.match(text):
            if marks and all(marks):
                hello, status, judged, last = marks
                sums["find_update"] += (judged - status).total_seconds()
                sums["find_again"] += (last - judged).total_seconds()
                sums["rest"] += (status - hello).total_seconds() + ((t or last) - last).total_seconds()
                n += 1
            marks = [t, None, None, t]
            continue
        if not marks:
            continue
        if marks[1] is None and " status 5," in text:
            marks[1] = t
        elif marks[1] is not None and marks[2] is None and text.startswith("diff_version("):
            marks[2] = t
        marks[3] = t
    return {k: round(v * 1e3 / n, 3) for k, v in sums.items()} if n else None


def floor(bin_dir, uri, db, n, env, install=None):
    cmd = [str(bin_dir / "bench_hello_storm"), "--uri", uri, "--db", db, "--agents", str(n)]
    if install:
        cmd += ["--install", str(install)]
    load = os.getloadavg()[0]
    cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = subprocess.run(cmd, env=env, capture_output=True, text=True)
    cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        raise RuntimeError("bench_hello_storm failed:\n" + r.stderr[-2000:])
    lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    result = next(x["floor"] for x in lines if "floor" in x)
    result["load"] = round(load, 1)
    used = cpu_after.ru_utime + cpu_after.ru_stime - cpu.ru_utime - cpu.ru_stime
    result["cpu_ms_per_hello"] = round(used * 1e3 / n, 3)
    return [x["path"] for x in lines if "path" in x], result


def stop(proc, sig=signal.SIGTERM, timeout=30):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGCONT)  # a stopped process takes no other signal
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Installation:
    """One installation and database for all the rounds of one size."""

    def __init__(self, args, bin_dir, n):
        self.args, self.bin_dir, self.n = args, bin_dir, n
        if args.dir:
            Path(args.dir).mkdir(parents=True, exist_ok=True)
        self.root = Path(tempfile.mkdtemp(prefix=f"hello-storm-{n}-", dir=args.dir))
        self.db = f"bench_hello_{os.getpid()}_{n}"
        self.env = install_tree(self.root, bin_dir, args.uri, self.db)
        self.install = self.root / "install"
        self.log_dir = self.install / "var" / "log" / "upgrade"
        self.attached = 0
        brand_file = self.root / "root" / "data" / "download" / "product" / "edr" / "brand_res.json"
        brand_file.write_text(json.dumps({"brands": {f"zone-{z}_res": {"version": f"2.0.{z}"} for z in range(1, 5)}}))

    def seed(self):
        say(f"{self.n} agents: seeding {self.db}")
        subprocess.run([str(self.bin_dir / "agentsim"), "seed", "--uri", self.args.uri, "--db", self.db, "--agents",
                        str(self.n), "--behind", "none", "--catalogue",
                        str(self.install / "config" / "plat_version.conf")],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)
        with pymongo.MongoClient(self.args.uri) as client:
            client[self.db]["agent_info"].update_many({}, {"$set": {k: 1 for k in STATES}})
        if self.args.psql:
            # The GIN index on agent_id of FerretDB's table for the agent collection.
            subprocess.run(["bash", str(TOP / "scripts" / "pg_index.sh"), self.args.psql, self.db, "agent_info",
                            "agent_id"], check=True)

    def storm(self, kind):
        """One storm of the given kind ("hellos only" or "restart"): its figures."""
        n, env, procs = self.n, self.env, {}
        for f in glob.glob(str(self.log_dir / "*.log*")):
            os.unlink(f)
        Path(env["LUM_BUS_SOCKET"]).unlink(missing_ok=True)
        try:
            bus_log = open(self.root / "lumbusd.log", "ab")
            # A fleet held stopped while the service starts must not be dropped for a frame it
            # stopped in the middle of.
            procs["bus"] = subprocess.Popen([str(self.bin_dir / "lumbusd"), "--socket", env["LUM_BUS_SOCKET"], "--rdb",
                                             env["LUM_RDB_PATH"], "--hostid", "1", "--stall-timeout", "3600000"],
                                            env=env, stdout=bus_log, stderr=subprocess.STDOUT)
            if not wait_until(lambda: os.path.exists(env["LUM_BUS_SOCKET"]), 10):
                raise RuntimeError("lumbusd did not start")
            fleet_err_path = self.root / "fleet.err"
            fleet_err = open(fleet_err_path, "w")
            procs["fleet"] = subprocess.Popen([str(self.bin_dir / "agentsim"), "--socket", env["LUM_BUS_SOCKET"],
                                               "--timeout", "600", "fleet", "--agents", str(n), "--uri",
                                               self.args.uri, "--db", self.db],
                                              env=env, stdout=subprocess.PIPE, stderr=fleet_err, text=True)
            progress = lambda: fleet_err_path.read_text()
            if not wait_until(lambda: f"online {n}/{n} " in progress(), 120):
                raise RuntimeError("the fleet did not come online:\n" + progress()[-500:])
            held = kind == "hellos only"
            if held:
                time.sleep(1)  # the refusals of the first hellos are read
                procs["fleet"].send_signal(signal.SIGSTOP)
            started = time.time()
            procs["service"] = subprocess.Popen([str(self.install / "bin" / "upgraded")], env=env,
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            walks_end = None
            if held:
                if not wait_until(lambda: walks_ended_at(log_records(self.log_dir)) is not None, self.args.timeout, 0.2):
                    raise RuntimeError("the service's start-up walks did not end")
                time.sleep(0.5)
                walks_end = walks_ended_at(log_records(self.log_dir))
                load = os.getloadavg()[0]
                if self.args.attach:
                    self.attached += 1
                    cmd = self.args.attach.format(pid=procs["service"].pid, out=self.root / f"attach-{self.attached}")
                    procs["attach"] = subprocess.Popen(cmd, shell=True, start_new_session=True)
                    time.sleep(1)
                cpu = cpu_seconds(procs["service"].pid)
                procs["fleet"].send_signal(signal.SIGCONT)
            else:
                load = os.getloadavg()[0]
                cpu = None
            if not wait_until(lambda: f"hellos {n} notified" in progress(), self.args.timeout, 0.5):
                raise RuntimeError("not every hello was answered:\n" + progress()[-500:])
            if cpu is not None:
                cpu = cpu_seconds(procs["service"].pid) - cpu
            if "attach" in procs:
                try:
                    os.killpg(procs["attach"].pid, signal.SIGINT)
                except ProcessLookupError:
                    pass
                procs["attach"].wait(60)
            stop(procs["fleet"], signal.SIGINT)
            summary = json.loads(procs["fleet"].stdout.read().splitlines()[-1])
            stop(procs["service"])
            stop(procs["bus"])
        finally:
            for name in ("attach", "fleet", "service", "bus"):
                stop(procs.get(name))

        records = log_records(self.log_dir)
        hellos = [(int(m.group(1)), t) for t, m in ((t, HELLO.match(x)) for t, x in records) if m]
        if walks_end is None:
            walks_end = walks_ended_at(records)
        first, last = hellos[0][1], hellos[-1][1]
        span = (last - first).total_seconds()
        result = {
            "kind": kind, "agents": n, "hellos_handled": len(hellos), "distinct_agents": len({a for a, _ in hellos}),
            "hellos_answered": summary["hellos_answered"], "storm_seconds": round(span, 3),
            "per_second": round((len(hellos) - 1) / span, 1) if span > 0 else float("inf"),
            "load": round(load, 1),
            "walks_seconds": round((walks_end - records[0][0]).total_seconds(), 2) if walks_end else None,
        }
        if kind == "hellos only":
            # In a restart storm the walks' records and CPU are mixed in.
            result["cpu_ms_per_hello"] = round(cpu * 1e3 / n, 3)
            result["phases_ms"] = hello_phases(records)
        if kind == "restart" and walks_end and first < walks_end < last:
            during = [t for _, t in hellos if t <= walks_end]
            after = [t for _, t in hellos if t > walks_end]
            d = (during[-1] - first).total_seconds()
            a = (last - after[0]).total_seconds()
            result["during_walks"] = {"hellos": len(during), "seconds": round(d, 2),
                                      "per_second": round((len(during) - 1) / d, 1) if d > 0 else None}
            result["after_walks"] = {"hellos": len(after), "seconds": round(a, 2),
                                     "per_second": round((len(after) - 1) / a, 1) if a > 0 else None}
        return result

    def drop(self):
        if self.args.keep:
            say(f"kept {self.root} and database {self.db}")
            return
        with pymongo.MongoClient(self.args.uri) as client:
            client.drop_database(self.db)
        shutil.rmtree(self.root, ignore_errors=True)


def run_size(args, bin_dir, n):
    inst = Installation(args, bin_dir, n)
    try:
        inst.seed()
        kinds = ["hellos only"] + ([] if args.no_restart else ["restart"])
        plan = [k for _ in range(args.rounds) for k in kinds]
        # The first pass over freshly seeded documents is slower than every later one (about 150
        # against 200 hellos/s at 10,000 agents here), which would favour the first storm.
        say(f"{n} agents: warm-up floor, not counted")
        path, warm = floor(bin_dir, args.uri, inst.db, n, inst.env, inst.root)
        say(f"{n} agents: floor 1 of {len(plan) + 1}")
        _, f = floor(bin_dir, args.uri, inst.db, n, inst.env)
        floors, storms = [f], []
        for i, kind in enumerate(plan):
            say(f"{n} agents: storm {i + 1} of {len(plan)} ({kind})")
            s = inst.storm(kind)
            say(f"{n} agents: floor {i + 2} of {len(plan) + 1}")
            _, f = floor(bin_dir, args.uri, inst.db, n, inst.env)
            floors.append(f)
            before, after = floors[-2]["per_second"], f["per_second"]
            s["floors"] = [before, after]
            s["ratio"] = round(s["per_second"] * 2 / (before + after), 3)
            s["ratio_to_better_floor"] = round(s["per_second"] / max(before, after), 3)
            storms.append(s)
            print(json.dumps({"storm": s}), flush=True)
            print(f"{n:>6} hellos, {kind:<11}: service {s['per_second']:7.1f}/s over {s['storm_seconds']:.2f} s, "
                  f"floors {before:.1f} / {after:.1f}/s: ratio {s['ratio']:.3f} to their mean, "
                  f"{s['ratio_to_better_floor']:.3f} to the better (load {s['load']})", flush=True)
            if "phases_ms" in s and s["phases_ms"]:
                p, fb, fa = s["phases_ms"], floors[-2], floors[-1]
                per_op = lambda k: (fb[k] + fa[k]) / 2
                print(f"{'':>6}   ms per hello: service find+update {p['find_update']:.3f}, find {p['find_again']:.3f}, "
                      f"rest {p['rest']:.3f}, CPU {s['cpu_ms_per_hello']:.3f}; floor find+update "
                      f"{per_op('find_ms') + per_op('update_ms'):.3f}, find {per_op('find_again_ms'):.3f}, "
                      f"CPU {(fb['cpu_ms_per_hello'] + fa['cpu_ms_per_hello']) / 2:.3f}", flush=True)
        summary = {"agents": n, "rounds": args.rounds, "hello_path": path, "warm_up_floor": warm["per_second"],
                   "floors_per_second": [x["per_second"] for x in floors], "floor_loads": [x["load"] for x in floors]}
        for kind in kinds:
            mine = [s for s in storms if s["kind"] == kind]
            summary[kind.replace(" ", "_")] = {
                "per_second": [s["per_second"] for s in mine],
                "ratios": [s["ratio"] for s in mine],
                "median_ratio": statistics.median(s["ratio"] for s in mine),
                "median_ratio_to_better_floor": statistics.median(s["ratio_to_better_floor"] for s in mine),
            }
            print(f"{n:>6} hellos, {kind:<11}: median ratio {summary[kind.replace(' ', '_')]['median_ratio']:.3f} "
                  f"to the adjacent floors' mean over {len(mine)} rounds", flush=True)
        print(json.dumps({"summary": summary}), flush=True)
        ok = all(s["hellos_handled"] == n and s["hellos_answered"] == n for s in storms)
        return ok
    finally:
        inst.drop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--uri", default=os.environ.get("UPGRADED_BENCH_MONGO_URI") or os.environ.get("UPGRADED_TEST_MONGO_URI"),
                    help="database server (default: UPGRADED_BENCH_MONGO_URI, else UPGRADED_TEST_MONGO_URI)")
    ap.add_argument("--agents", default="1000,10000", help="comma-separated fleet sizes (default 1000,10000)")
    ap.add_argument("--rounds", type=int, default=3, help="storms of each kind per size (default 3)")
    ap.add_argument("--no-restart", action="store_true", help="only the storms that meet a service doing hellos")
    ap.add_argument("--psql", help="PostgreSQL URL of the cluster behind FerretDB, for the agent_id index")
    ap.add_argument("--bin", default=os.environ.get("UPGRADED_BIN_DIR", str(TOP / "build" / "bin")))
    ap.add_argument("--dir", help="parent directory of the installations (default: the system's temporary one)")
    ap.add_argument("--timeout", type=float, default=1800, help="seconds a storm may take (default 1800)")
    ap.add_argument("--keep", action="store_true", help="keep the installations and databases")
    ap.add_argument("--attach", help="for profiling: a shell command started on the service of each hellos-only "
                    "storm just before its fleet is let go, and stopped with SIGINT after the last hello; {pid} is "
                    "the service's pid, {out} a path prefix in the installation (use with --keep). Its figures "
                    "then include the tool's cost")
    args = ap.parse_args()
    if not args.uri:
        ap.error("no database: pass --uri (bench/README-scheduler.md says how to start one)")
    if args.rounds < 1:
        ap.error("--rounds takes 1 or more")
    bin_dir = Path(args.bin)
    ok = True
    for n in (int(x) for x in args.agents.split(",")):
        ok = run_size(args, bin_dir, n) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
