#!/usr/bin/env python3
"""Hello storm: N seeded agents each say hello once, through the real broker and service, and the
service's rate of handled hellos is set against the floor of the same database operations issued
directly with the driver (bench_hello_storm) on the same documents, before and after the storm.

  python3 bench/hello_storm.py --uri URI [--agents 1000,10000] [--psql POSTGRES_URL] [--keep]

For each size: a fresh installation (scripts/install_tree.sh) with a brand file naming the seeded
zones; `agentsim seed` writes agents current on every component (default platform mix), stored as
up to date, so a hello reads the document, writes its versions back and reads it again, and
queues and writes nothing else (the floor binary prints what the hello handler really sends). The
fleet comes online before the service exists: its hellos are refused by the broker and repeated
every 5 s, so once the service is up all N arrive together, and no session event is mixed in.
The rate is taken from the service's log: (N - 1) / (last hello handled - first hello handled).

The database is not started here (bench/README-scheduler.md). On FerretDB over PostgreSQL, pass
--psql with the cluster's URL: the agent_id lookups then get a GIN index on FerretDB's table (and
ANALYZE), without which every lookup scans the collection.
"""
import argparse
import glob
import json
import os
import re
import shutil
import signal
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
HELLO = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[\w+\] \S+ agentid (\d+) hello\.$")


def say(*a):
    print("hello_storm:", *a, file=sys.stderr, flush=True)


def wait_until(pred, timeout, step=0.2):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


def hello_times(log_dir):
    """(agent, time) of every "agentid N hello." record of the service's log files."""
    out = []
    for f in glob.glob(str(log_dir / "*.log*")):
        for line in open(f, errors="replace"):
            m = HELLO.match(line.rstrip("\n"))
            if m:
                out.append((int(m.group(2)), datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f")))
    return out


def floor(bin_dir, uri, db, n, env, install=None):
    cmd = [str(bin_dir / "bench_hello_storm"), "--uri", uri, "--db", db, "--agents", str(n)]
    if install:
        cmd += ["--install", str(install)]
    r = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("bench_hello_storm failed:\n" + r.stderr[-2000:])
    lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    return [x["path"] for x in lines if "path" in x], next(x["floor"] for x in lines if "floor" in x)


def stop(proc, sig=signal.SIGTERM, timeout=30):
    if proc and proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def storm(args, bin_dir, n):
    root = Path(tempfile.mkdtemp(prefix=f"hello-storm-{n}-"))
    db = f"bench_hello_{os.getpid()}_{n}"
    subprocess.run([str(TOP / "scripts" / "install_tree.sh"), str(root), str(bin_dir), args.uri, db], check=True,
                   stdout=subprocess.DEVNULL)
    env = dict(os.environ)
    for line in (root / "env").read_text().splitlines():
        key, _, value = line.removeprefix("export ").partition("=")
        env[key] = value
    install = root / "install"
    brand_file = root / "root" / "data" / "download" / "product" / "edr" / "brand_res.json"
    brand_file.write_text(json.dumps({"brands": {f"zone-{z}_res": {"version": f"2.0.{z}"} for z in range(1, 5)}}))

    client = pymongo.MongoClient(args.uri)
    procs = {}
    try:
        say(f"{n} agents: seeding {db}")
        subprocess.run([str(bin_dir / "agentsim"), "seed", "--uri", args.uri, "--db", db, "--agents", str(n),
                        "--behind", "none", "--catalogue", str(install / "config" / "plat_version.conf")],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        client[db]["agent_info"].update_many({}, {"$set": {k: 1 for k in STATES}})
        if args.psql:
            # The GIN index on agent_id of FerretDB's table for the agent collection.
            subprocess.run(["bash", str(TOP / "scripts" / "pg_index.sh"), args.psql, db, "agent_info", "agent_id"],
                           check=True)

        say(f"{n} agents: floor before the storm")
        path, floor_before = floor(bin_dir, args.uri, db, n, env, root)

        say(f"{n} agents: fleet online, then the service")
        bus_log = open(root / "lumbusd.log", "wb")
        procs["bus"] = subprocess.Popen([str(bin_dir / "lumbusd"), "--socket", env["LUM_BUS_SOCKET"], "--rdb",
                                         env["LUM_RDB_PATH"], "--hostid", "1"], env=env, stdout=bus_log,
                                        stderr=subprocess.STDOUT)
        if not wait_until(lambda: os.path.exists(env["LUM_BUS_SOCKET"]), 10):
            raise RuntimeError("lumbusd did not start")
        fleet_err = open(root / "fleet.err", "w")
        procs["fleet"] = subprocess.Popen([str(bin_dir / "agentsim"), "--socket", env["LUM_BUS_SOCKET"], "--timeout",
                                           "120", "fleet", "--agents", str(n), "--uri", args.uri, "--db", db],
                                          env=env, stdout=subprocess.PIPE, stderr=fleet_err, text=True)
        progress = lambda: (root / "fleet.err").read_text()
        if not wait_until(lambda: f"online {n}/{n} " in progress(), 120):
            raise RuntimeError("the fleet did not come online:\n" + progress()[-500:])
        procs["service"] = subprocess.Popen([str(install / "bin" / "upgraded")], env=env, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
        if not wait_until(lambda: f"hellos {n} notified" in progress(), args.timeout, 0.5):
            raise RuntimeError("not every hello was answered:\n" + progress()[-500:])
        stop(procs["fleet"], signal.SIGINT)
        summary = json.loads(procs["fleet"].stdout.read().splitlines()[-1])
        stop(procs["service"])
        stop(procs["bus"])

        times = hello_times(install / "var" / "log" / "upgrade")
        first, last = min(t for _, t in times), max(t for _, t in times)
        span = (last - first).total_seconds()
        service_rate = (len(times) - 1) / span if span > 0 else float("inf")

        say(f"{n} agents: floor after the storm")
        _, floor_after = floor(bin_dir, args.uri, db, n, env)
        floors = [floor_before["per_second"], floor_after["per_second"]]
        result = {
            "agents": n, "hellos_handled": len(times), "distinct_agents": len({a for a, _ in times}),
            "hellos_answered": summary["hellos_answered"], "storm_seconds": round(span, 3),
            "service_per_second": round(service_rate, 1), "floor_per_second": floors,
            "ratio": round(service_rate / max(floors), 3), "ratio_to_mean_floor": round(service_rate * 2 / sum(floors), 3),
            "hello_path": path,
        }
        print(json.dumps(result), flush=True)
        print(f"{n:>6} hellos: service {service_rate:8.1f}/s over {span:.2f} s; floor {floors[0]:.1f}/s before, "
              f"{floors[1]:.1f}/s after; ratio {result['ratio']:.2f} to the better floor "
              f"({result['ratio_to_mean_floor']:.2f} to their mean)", flush=True)
        return result
    finally:
        for name in ("fleet", "service", "bus"):
            stop(procs.get(name))
        if not args.keep:
            client.drop_database(db)
            shutil.rmtree(root, ignore_errors=True)
        else:
            say(f"kept {root} and database {db}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--uri", default=os.environ.get("UPGRADED_BENCH_MONGO_URI") or os.environ.get("UPGRADED_TEST_MONGO_URI"),
                    help="database server (default: UPGRADED_BENCH_MONGO_URI, else UPGRADED_TEST_MONGO_URI)")
    ap.add_argument("--agents", default="1000,10000", help="comma-separated fleet sizes (default 1000,10000)")
    ap.add_argument("--psql", help="PostgreSQL URL of the cluster behind FerretDB, for the agent_id index")
    ap.add_argument("--bin", default=os.environ.get("UPGRADED_BIN_DIR", str(TOP / "build" / "bin")))
    ap.add_argument("--timeout", type=float, default=1800, help="seconds the storm may take (default 1800)")
    ap.add_argument("--keep", action="store_true", help="keep the installations and databases")
    args = ap.parse_args()
    if not args.uri:
        ap.error("no database: pass --uri (bench/README-scheduler.md says how to start one)")
    bin_dir = Path(args.bin)
    ok = True
    for n in (int(x) for x in args.agents.split(",")):
        r = storm(args, bin_dir, n)
        ok = ok and r["hellos_handled"] == n and r["hellos_answered"] == n
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
