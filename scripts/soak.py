#!/usr/bin/env python3
"""A simulated day under faults.

Starts the stack with the service, lumbusd, the P2P server and the fleets under libfaketime at
--speed (the database, FerretDB and PostgreSQL at real speed), seeds the agents, changes the
catalogue now and then, injects faults chosen from --seed, checks the invariants as it goes and
prints a table of them at the end. Exit status 0 only when every invariant held.

Every process it starts carries SOAK_RUN=<id> in its environment; only pids it started are ever
signalled, and at the end every process with that mark must be gone.
"""
import argparse
import datetime
import json
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import time
import uuid
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "tests" / "e2e"))
from conftest import Stack, free_port, wait_for  # noqa: E402

import pymongo  # noqa: E402

FAKETIME_LIB = os.environ.get("SOAK_FAKETIME_LIB", "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1")
COMPONENTS = [("agent", 1), ("virus", 2), ("patch", 4), ("ioa", 8), ("ioc", 16), ("brand", 32), ("app", 64)]
STATE_FIELD = {c: f"{c}_upgrade_state" for c, _ in COMPONENTS}
NULL, ED, ING, WAITING, FAILED = 0, 1, 2, 3, 4
UPGRADE_TIMEOUT = 3600
TIMEOUT_PASS = 60
FLEET_REQUEST_LIMIT = 240  # simulated seconds the fleet waits for an answer (its --timeout)
PROBE_AGENT = 990001  # says hello for the latency probe; has no document
CANARY_AGENT = 990002  # a deleted document no pass reads: a state written into it is one the service never holds
FREQ_LIMIT = 11  # the eleventh queueing inside the window is still accepted
FAULT_KINDS = ["kill-ferretdb", "kill-postgres", "kill-broker", "kill-p2p", "kill-service",
               "stop-p2p", "stop-ferretdb", "term-service"]


def say(msg):
    print(f"soak: {msg}", file=sys.stderr, flush=True)


def rss_kb(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return None


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except (OSError, IndexError):
        return False


def marked_pids(run_id):
    """Pids of every process whose environment carries this run's mark."""
    mark = f"SOAK_RUN={run_id}".encode()
    found = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit() or int(d.name) == os.getpid():
            continue
        try:
            env = (d / "environ").read_bytes()
        except OSError:
            continue
        if mark in env.split(b"\0") and alive(int(d.name)):
            found.append(int(d.name))
    return found


class Invariants:
    def __init__(self):
        self.rows = {}

    def check(self, name, ok, evidence=""):
        row = self.rows.setdefault(name, {"checked": 0, "failed": 0, "evidence": []})
        row["checked"] += 1
        if not ok:
            row["failed"] += 1
            if len(row["evidence"]) < 5:
                row["evidence"].append(evidence)
        return ok

    def all_held(self):
        return all(r["failed"] == 0 for r in self.rows.values())


class Proc:
    """A process this soak started (or took over from the stack script), restartable with the same
    command line."""

    def __init__(self, soak, name, argv, cwd, log, faked, env=None, pid=None, as_uid=None):
        self.soak, self.name, self.argv, self.cwd, self.log, self.faked = soak, name, argv, cwd, log, faked
        self.env = env or soak.env
        self.popen = None
        self.pid = pid
        self.as_uid = as_uid
        self.stopped = False

    def start(self):
        env = dict(self.env)
        env["SOAK_RUN"] = self.soak.run_id
        if self.faked:
            env.update(self.soak.faketime_env())
        argv = list(self.argv)
        if self.as_uid is not None and self.as_uid != os.getuid():
            argv = ["setpriv", f"--reuid={self.as_uid}", f"--regid={self.as_uid}", "--init-groups", "--"] + argv
        out = open(self.log, "ab")
        self.popen = subprocess.Popen(argv, cwd=self.cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.STDOUT, start_new_session=True)
        out.close()
        self.pid = self.popen.pid
        self.stopped = False
        return self

    def running(self):
        if self.popen is not None:
            return self.popen.poll() is None
        return self.pid is not None and alive(self.pid)

    def send(self, sig):
        if self.running():
            os.kill(self.pid, sig)

    def wait(self, timeout):
        if self.popen is not None:
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        else:
            wait_for(lambda: not alive(self.pid), timeout, 0.05)
        return not self.running()

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if not self.running():
            return
        if self.stopped:
            self.send(signal.SIGCONT)
        self.send(sig)
        if not self.wait(timeout):
            self.send(signal.SIGKILL)
            self.wait(5)

    @staticmethod
    def adopt(soak, name, pid, log):
        """A process started by the stack script, restartable from what /proc says of it."""
        argv = Path(f"/proc/{pid}/cmdline").read_bytes().rstrip(b"\0").split(b"\0")
        argv = [a.decode() for a in argv]
        cwd = os.readlink(f"/proc/{pid}/cwd")
        uid = os.stat(f"/proc/{pid}").st_uid
        return Proc(soak, name, argv, cwd, log, False, pid=pid, as_uid=uid)


class Soak:
    def __init__(self, a):
        self.a = a
        self.rng = random.Random(a.seed)
        self.run_id = uuid.uuid4().hex[:12]
        self.dir = Path(a.dir).resolve()
        self.inv = Invariants()
        self.fleets = []
        self.faults_done = []
        self.recovery = {}  # kind -> [real seconds]
        self.service_start_sim = None
        self.rss_base = None
        self.hello_idle = []
        self.hello_all = []
        # Probes sent while the service works through a restart's storm (every agent's hello and
        # session event after a start or a broker restart), and how long each storm lasted.
        self.hello_storm = []
        self.storms = []
        self.storm_since = None  # real time a storm began; None when none is on
        self.hello_failed = 0
        self.hello_slow = []
        self.dump_seconds = []
        self.last_fault_end = 0.0
        self.cmd20 = []
        self.ing_since = {}
        # (agent, component) -> simulated time by which the agent's last progress report was
        # handled at the latest: the service restarts its upgrade clock at each one.
        self.progress_by = {}
        self.reports = {}  # (agent, bit) -> (kind, real time, error text)
        self.last_catalogue_change = 0.0
        self.last_disturbance = 0.0  # real time of the last fault's recovery or catalogue change
        self.events_pos = {}
        self.service_generation = 0
        self.down_since = None  # real time the service or its database stopped answering

    # ---- time ----
    def sim(self, t=None):
        return self.real0 + ((time.time() if t is None else t) - self.real0) * self.a.speed

    def sim_elapsed(self):
        return self.sim() - self.real0

    def faked_env(self):
        env = dict(self.env)
        env.update(self.faketime_env())
        return env

    def faketime_env(self):
        """Offset that puts a process started now on the shared simulated clock."""
        off = int(round((time.time() - self.real0) * (self.a.speed - 1)))
        return {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": f"+{off} x{self.a.speed:g}"}

    # ---- set-up ----
    def setup(self):
        if self.dir.exists():
            subprocess.run(["rm", "-rf", str(self.dir)], check=True)
        self.dir.mkdir(parents=True)
        self.env = dict(os.environ)
        self.env["SOAK_RUN"] = self.run_id
        port = free_port()
        out = subprocess.run(["bash", str(TOP / "scripts" / "stack.sh"), "db-start", str(self.dir / "dbstate"),
                              "--port", str(port), "--crash-safe"], env=self.env, check=True, capture_output=True,
                             text=True, timeout=180).stdout
        vals = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self.mongo_uri = vals["mongo_uri"]
        pids = {}
        for f in (self.dir / "dbstate" / "pids").glob("[0-9]*.pid"):
            pid, name = f.read_text().split()
            pids[name] = int(pid)
        db = self.dir / "dbstate" / "db"
        self.postgres = Proc.adopt(self, "postgres", pids["postgres"], db / "postgres.log")
        self.ferretdb = Proc.adopt(self, "ferretdb", pids["ferretdb"], db / "ferretdb.log")
        self.pg_sock = self.postgres.argv[self.postgres.argv.index("-k") + 1]
        self.pg_bin = Path(self.postgres.argv[0]).parent

        self.stack = Stack(self.dir / "inst", self.mongo_uri)
        self.env.update({k: v for k, v in self.stack.env.items() if k.startswith(("LUM_", "UPGRADED_"))})
        self.db = pymongo.MongoClient(self.mongo_uri, serverSelectionTimeoutMS=3000)[self.stack.db_name]
        self.coll = self.db["agent_info"]
        self.catalogue = self.stack.install / "config" / "plat_version.conf"
        bin_dir = Path(os.environ.get("UPGRADED_BIN_DIR", TOP / "build" / "bin"))
        self.bin = bin_dir
        subprocess.run(["bash", str(TOP / "scripts" / "pg_index.sh"), "--mongo", self.mongo_uri, vals["pg_url"],
                        self.stack.db_name], check=True, capture_output=True, timeout=120)
        self.load_samples()
        self.metrics = self.dir / "metrics.prom"
        ini = self.stack.install / "config" / "upgrade.ini"
        ini.write_text(ini.read_text() + f"\n[metrics]\nfile = {self.metrics}\n")
        seed = subprocess.run([str(bin_dir / "agentsim"), "seed", "--uri", self.mongo_uri, "--db", self.stack.db_name,
                               "--agents", str(self.a.agents), "--behind", "agent,virus,patch,ioa,app",
                               "--catalogue", str(self.catalogue)], env=self.env, check=True, capture_output=True,
                              text=True, timeout=600)
        say(f"seeded: {seed.stdout.strip()}")
        doc = self.coll.find_one({"agent_id": "1"}, {"_id": 0})
        doc.update({"agent_id": str(CANARY_AGENT), "deleted": 1, **{STATE_FIELD[c]: NULL for c, _ in COMPONENTS}})
        self.coll.insert_one(doc)
        if self.a.p2p:
            self.switch_p2p_on()
        self.set_conn_limit()

        self.real0 = time.time()
        logs = self.dir / "logs"
        logs.mkdir()
        self.logs = logs
        self.broker = Proc(self, "lumbusd", [str(bin_dir / "lumbusd"), "--socket", self.env["LUM_BUS_SOCKET"],
                                             "--rdb", self.env["LUM_RDB_PATH"], "--hostid", "1"],
                           str(self.dir), logs / "lumbusd.log", True)
        self.start_broker()
        p2p_dir = self.stack.p2p_dir
        (p2p_dir / "log").mkdir(parents=True, exist_ok=True)
        self.p2p = Proc(self, "P2PServer", [str(p2p_dir / "P2PServer"), "--log", str(p2p_dir / "log" / "p2pserver.log")],
                        str(p2p_dir), logs / "p2pserver.out", True)
        self.p2p.start()
        self.service = Proc(self, "upgraded", self.stack.service_cmd()[:1] + ["--log-level", str(self.a.log_level), "--log-files", str(self.a.log_files)], str(self.dir), logs / "upgraded.out", True)
        self.start_service()
        n = self.a.fleets
        per = self.a.agents // n
        for k in range(n):
            first = 1 + k * per
            count = per if k < n - 1 else self.a.agents - first + 1
            argv = [str(bin_dir / "agentsim"), "--socket", self.env["LUM_BUS_SOCKET"], "--timeout", str(FLEET_REQUEST_LIMIT), "fleet",
                    "--agents", str(count), "--first-id", str(first), "--uri", self.mongo_uri, "--db",
                    self.stack.db_name, "--mix", self.a.mix, "--upgrade-seconds", str(self.a.upgrade_seconds),
                    "--events"]
            self.fleets.append(Proc(self, f"fleet{k}", argv, str(self.dir), logs / f"fleet{k}.out", True))
        for f in self.fleets:
            f.start()
            f.offline = False

    def load_samples(self):
        db = self.db
        for f in sorted((TOP / "dist" / "demo").glob("*.json")):
            if db[f.stem].find_one() is None:
                db[f.stem].insert_many(json.loads(f.read_text()))

    def set_conn_limit(self):
        """Enough concurrent upgrades for the fleet to move in a simulated day."""
        path = Path(self.env["LUM_CFGC_ROOT"]) / "mgr_upgrade" / "local" / "agent_upgrade.conf"
        text = re.sub(r"^conn_limit = \d+$", f"conn_limit = {self.a.conn_limit}", path.read_text(), flags=re.M)
        path.write_text(text)

    def switch_p2p_on(self):
        path = self.stack.install / "config" / "p2p_config.json"
        conf = json.loads(path.read_text())
        conf.setdefault("p2p_config", {})["p2p_switch"] = True
        path.write_text(json.dumps(conf, indent=2) + "\n")
        say("P2P distribution switched on")

    def start_broker(self):
        try:
            os.unlink(self.env["LUM_BUS_SOCKET"])
        except OSError:
            pass
        self.broker.start()
        if not wait_for(lambda: os.path.exists(self.env["LUM_BUS_SOCKET"]), 10):
            raise RuntimeError("lumbusd did not create its socket")

    def start_service(self):
        self.service.start()
        self.service_generation += 1
        self.service_start_sim = self.sim()
        self.rss_base = None

    # ---- probes ----
    def ctl(self, *args, timeout=5):
        # The broker's deadlines run on the simulated clock: the tool runs on it too, with its
        # limit scaled, so that it waits `timeout` real seconds.
        t = time.time()
        try:
            r = subprocess.run([str(self.bin / "upgradectl"), "--socket", self.env["LUM_BUS_SOCKET"], "--timeout",
                                str(int(timeout * self.a.speed)), *args], env=self.faked_env(), capture_output=True,
                               text=True, timeout=timeout + 10)
            return r.returncode, r.stdout, time.time() - t
        except subprocess.TimeoutExpired:
            return -1, "", time.time() - t

    def answers(self, timeout=1):
        return self.ctl("send", "20", timeout=timeout)[0] == 0

    def db_ok(self):
        try:
            self.db.command("ping")
            self.coll.find_one({}, {"_id": 1})
            return True
        except pymongo.errors.PyMongoError:
            return False

    def hello_probe(self):
        t = time.time()
        r = subprocess.run([str(self.bin / "agentsim"), "--socket", self.env["LUM_BUS_SOCKET"], "--timeout",
                            str(int(10 * self.a.speed)), "hello", "--agent", str(PROBE_AGENT), "--os", "3"],
                           env=self.faked_env(), capture_output=True, timeout=20)
        if r.returncode == 0:
            return time.time() - t
        self.hello_failed += 1
        return None

    def storm_begins(self):
        self.storm_since = time.time()

    def storm_on(self):
        """True while the service is still working through the storm begun at storm_since: it
        ends with the first metrics file written a second or more after it began that shows the
        intake queue empty (the fleets have said hello again by then)."""
        if self.storm_since is None:
            return False
        try:
            if self.metrics.stat().st_mtime > self.storm_since + 1.0:
                m = re.search(r"^upgraded_intake_queued (\d+)", self.metrics.read_text(), re.M)
                if m and int(m.group(1)) == 0:
                    self.storms.append(time.time() - self.storm_since)
                    self.storm_since = None
                    return False
        except OSError:
            pass
        return True

    def dump(self, timeout=10):
        # Command 100, then the file itself: `upgradectl dump` compares the file's time (the
        # kernel's, real) with its own request's (simulated) and would refuse it.
        path = Path(self.env["UPGRADED_SYSROOT"]) / "tmp" / "upgraded_dump"
        rc, _, dt = self.ctl("send", "100", timeout=timeout)
        self.dump_seconds.append(dt)
        if rc != 0:
            return None
        try:
            out = path.read_text(errors="replace")
        except OSError:
            return None
        running, waiting, ctx, queued = {}, {}, {}, {}
        section = None
        for line in out.splitlines():
            if line.startswith("------"):
                section = line.strip("-")
                continue
            m = re.match(r"\s*agent:(\d+) uptime:\d+ update_flag:(\d+)", line)
            if section == "running update agent" and m:
                running[int(m.group(1))] = int(m.group(2))
                continue
            m = re.match(r"\s*(\d+)\s*:\s*(\d+)\s*$", line)
            if section == "waiting update list" and m:
                waiting[int(m.group(1))] = int(m.group(2))
                continue
            m = re.match(r"\s*(\d+)\s*:\s*(\d+)\s+(\d+)\s*$", line)
            if section == "update ctx list" and m:
                ctx[int(m.group(1))] = int(m.group(2))
                queued[int(m.group(1))] = (int(m.group(2)), int(m.group(3)))
        # queued: agent -> (times queued in the window, last queueing time): a new queueing of
        # the agent changes it.
        return running, waiting, ctx, queued

    def pending_states(self):
        """(agent, component) -> state for every WAITING or ING state of a live agent."""
        q = {"$or": [{STATE_FIELD[c]: {"$in": [ING, WAITING]}} for c, _ in COMPONENTS]}
        proj = {"agent_id": 1, "_id": 0, **{STATE_FIELD[c]: 1 for c, _ in COMPONENTS}}
        out = {}
        for d in self.coll.find(q, proj):
            for c, _ in COMPONENTS:
                s = d.get(STATE_FIELD[c])
                if s in (ING, WAITING):
                    out[(int(d["agent_id"]), c)] = s
        return out

    def writer_counts(self, after):
        """(pending agents, acknowledged bulks) of the batch writer from a metrics file written
        after the real time `after` (the service writes it every 10 simulated seconds), or None."""
        end = time.time() + 10
        while time.time() < end:
            try:
                # File times come from the kernel's coarse clock: a file stamped after `after`
                # was written after it.
                if self.metrics.stat().st_mtime > after:
                    text = self.metrics.read_text()
                    p = re.search(r"^upgraded_batch_pending_agents (\d+)", text, re.M)
                    w = re.search(r"^upgraded_batch_writes_total (\d+)", text, re.M)
                    if p and w:
                        return int(p.group(1)), int(w.group(1))
            except OSError:
                pass
            time.sleep(0.05)
        return None

    def compare(self):
        """The database's pending states against the service's lists: {key: (db, service, the
        agent's queueing counter)} for every state that disagrees, keys whose database value
        changed between the two reads around the dump apart, with the real time of the dump's
        answer; None and the reason when there is nothing to compare."""
        try:
            before = self.pending_states()
            # The service answers in turn: after a broker restart every agent says hello again
            # first (about 200 hellos a second on this database, so 10 s at 2,000 agents).
            d = self.dump(timeout=60)
            t = time.time()
            after = self.pending_states()
        except pymongo.errors.PyMongoError as e:
            return None, f"database: {e}", 0.0, set()
        if d is None:
            return None, "no dump", 0.0, set()
        running, waiting, _, queued = d
        expected = {}
        for lst, st in ((waiting, WAITING), (running, ING)):
            for agent, flag in lst.items():
                for c, bit in COMPONENTS:
                    if flag & bit:
                        expected[(agent, c)] = st
        # The probe agent has no document: whatever the service does with its hellos cannot agree.
        keys = {k for k in set(before) | set(after) | set(expected) if k[0] != PROBE_AGENT}
        moving = {k for k in keys if before.get(k) != after.get(k)}
        bad = {k: (after.get(k), expected.get(k), queued.get(k[0])) for k in keys - moving
               if after.get(k) != expected.get(k)}
        return bad, "", t, moving

    def consistent(self, rounds=3, limit=120.0):
        """Whether the database agrees with the service once the batch writer has written what it
        held: (ok, evidence, keys that stayed wrong).

        The database runs at real speed, so at x48 a state the service recorded a few simulated
        seconds ago may still be pending in the writer, or in the bulk in flight. A state that
        disagrees is therefore looked at again after the writer has acknowledged every bulk it
        needs for what it held then (its pending agents P from the metrics file: the bulk in flight
        plus ceil(P / 500)), or until it reports nothing pending. It is wrong when it still disagrees with the same service view, the
        same database value and the same queueing counter of the agent: the writer wrote
        everything it held and this state was not among it (lost, or overwritten by an older one).
        A state whose view, stored value or counter moved meanwhile (an agent whose notification
        goes unanswered cycles between the queue and the running set within a few simulated
        seconds, a fraction of a real one) is looked at again, up to `rounds` times; one still
        moving then is counted, not judged.
        Returns (keys that stayed wrong, evidence, why the comparison could not be made or None)."""
        bad, why, t, _ = self.compare()
        if bad is None:
            return set(), why, why
        first = len(bad)
        follow = dict(bad)
        trace = sorted(k for k in bad if k[0] != CANARY_AGENT)[:6] if os.environ.get("SOAK_TRACE") else []
        if trace:
            say(f"trace: dump answered at real {t:.3f}: " + "; ".join(f"{k[0]}/{k[1]} db {bad[k][0]} service {bad[k][1]}"
                                                                 for k in trace))
        wrong = {}
        waited = []
        for _ in range(rounds):
            if not follow:
                break
            counts = self.writer_counts(t)
            if counts is None:
                why = f"{len(follow)} disagree and the metrics file was not written again"
                return set(follow), why, why
            pending, written = counts
            target = written + (pending + 499) // 500 + 1
            t0 = time.time()
            now = counts
            # Done once those bulks are acknowledged, or once nothing is pending at all.
            while now is not None and now[1] < target and now[0] > 0 and time.time() - t0 < limit:
                now = self.writer_counts(time.time())
            if now is None or (now[1] < target and now[0] > 0):
                why = (f"{len(follow)} disagree and the writer acknowledged {(now or counts)[1] - written} of "
                       f"{target - written} bulks in {limit:.0f} s real")
                return set(follow), why, why
            waited.append(f"{time.time() - t0:.2f} s for {target - written} bulks, {pending} agents pending")
            again, why, t, moving = self.compare()
            if again is None:
                return set(follow), why, why
            if trace:
                say(f"trace: after {target - written} bulks, dump at real {t:.3f}: " + "; ".join(
                    f"{k[0]}/{k[1]} " + ("agrees" if k not in again and k not in moving else
                                         f"db {again[k][0]} service {again[k][1]}" if k in again else "moving")
                    for k in trace))
            nxt = {}
            for k, seen in follow.items():
                if k in moving:
                    nxt[k] = seen
                elif k in again:
                    if again[k] == seen:
                        wrong[k] = seen
                    else:
                        nxt[k] = again[k]
            follow = nxt
        # Last, each document that stayed wrong is read once more on its own: on the full days the
        # read of every pending state showed states (ING after an ED the writer had acknowledged)
        # that the document's own read a moment later did not.
        late = 0
        for agent in {k[0] for k in wrong}:
            try:
                doc = self.coll.find_one({"agent_id": str(agent)}, {"_id": 0, **{STATE_FIELD[c]: 1 for c, _ in COMPONENTS}})
            except pymongo.errors.PyMongoError:
                continue
            for k in [k for k in wrong if k[0] == agent]:
                st = (doc or {}).get(STATE_FIELD[k[1]])
                if (st if st in (ING, WAITING) else None) == wrong[k][1]:
                    del wrong[k]
                    late += 1
        if late:
            waited.append(f"{late} agreed at a read of their own document")
        ev = "; ".join(f"agent {k[0]} {k[1]}: db {v} service {e} queued {q}"
                       for k, (v, e, q) in sorted(wrong.items())[:7] if k[0] != CANARY_AGENT)
        for agent in sorted({k[0] for k in wrong if k[0] != CANARY_AGENT})[:3]:
            try:
                doc = self.coll.find_one({"agent_id": str(agent)}, {"_id": 0, **{STATE_FIELD[c]: 1 for c, _ in COMPONENTS}})
                ev += f" | agent {agent} stored: {doc}"
            except pymongo.errors.PyMongoError:
                pass
        return (set(wrong), f"{first} disagreed at first, {len(wrong)} still once the writer had written what it held "
                f"({len(follow)} still moving; waited {', '.join(waited) or 'not'}): {ev}", None)

    def checked_consistent(self):
        """consistent(), with a canary: a WAITING written behind the service's back into a
        document no pass reads, which the check must find (a check that cannot catch a state the
        service does not hold proves nothing)."""
        key = (CANARY_AGENT, "virus")
        try:
            self.coll.update_one({"agent_id": str(CANARY_AGENT)}, {"$set": {STATE_FIELD["virus"]: WAITING}})
        except pymongo.errors.PyMongoError as e:
            return False, f"canary: database: {e}"
        wrong, ev, trouble = self.consistent()
        try:
            self.coll.update_one({"agent_id": str(CANARY_AGENT)}, {"$set": {STATE_FIELD["virus"]: NULL}})
        except pymongo.errors.PyMongoError:
            pass
        say(f"agreement at sim {self.sim_elapsed() / 3600:.2f} h: {ev}")
        self.inv.check("the agreement check finds a state the service does not hold (canary)", key in wrong,
                       f"seed {self.a.seed}: canary not found: {ev}")
        wrong.discard(key)
        return not wrong and trouble is None, ev

    # ---- fleet events ----
    def read_events(self):
        now = time.time()
        up = self.down_since is None
        for f in self.fleets:
            pos = self.events_pos.get(f.name, 0)
            try:
                with open(f.log, "rb") as fh:
                    fh.seek(pos)
                    data = fh.read()
            except OSError:
                continue
            end = data.rfind(b"\n") + 1
            self.events_pos[f.name] = pos + end
            for line in data[:end].splitlines():
                if not line.startswith(b"{"):
                    continue
                try:
                    ev = json.loads(line)
                except ValueError:
                    continue
                if "registered" in ev:
                    f.summaries = getattr(f, "summaries", []) + [ev]
                    continue
                agent = ev.get("agent")
                vt = ev.get("ver_type", 0)
                if agent is None:
                    continue
                final = "status" in ev and ev["status"] in (0, 2)
                progress = ev.get("status") == 1
                for c, bit in COMPONENTS:
                    if vt & bit:
                        if progress:
                            # Handled when it arrived, or never once the fleet's time limit passed.
                            self.progress_by[(agent, c)] = self.sim(now) + FLEET_REQUEST_LIMIT
                        if final:
                            self.reports[(agent, c)] = ("ED" if ev["status"] == 2 else "FAILED", now, up)
                        elif "answer" in ev or "status" in ev:
                            self.reports.pop((agent, c), None)

    def stop_record(self):
        """What the service logged of its last stop, from "upgrade will exit" on: the intake's drop, the
        batch writer's flush and any slow step (their times are simulated)."""
        log = self.dir / "inst" / "mgr/upgrade/var/log/upgrade/upgraded.log"
        try:
            with open(log, "rb") as f:
                f.seek(max(0, log.stat().st_size - (1 << 20)))
                lines = f.read().decode("utf-8", "replace").splitlines()
        except OSError:
            return "no service log"
        start = max((i for i, line in enumerate(lines) if "upgrade will exit" in line), default=None)
        if start is None:
            return "no stop in the service log"
        keep = [line.split("] ", 1)[-1].split(" ", 1)[-1] for line in lines[start + 1:]
                if " at stop" in line or " stop: " in line]

        def stamp(line):
            try:
                return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f").timestamp()
            except ValueError:
                return None
        first, last = stamp(lines[start]), stamp(lines[-1])
        if first is not None and last is not None:
            keep.append(f"{(last - first) / self.a.speed:.2f} s real from its \"upgrade will exit\" to its last line")
        return "; ".join(keep) or "nothing logged at stop"

    # ---- faults ----
    def inject(self, kind):
        say(f"fault {kind} at sim {self.sim_elapsed() / 3600:.2f} h")
        hold = self.rng.uniform(1.0, 4.0)
        t0 = time.time()
        svc_down = kind in ("kill-service", "term-service")
        if kind in ("kill-ferretdb", "kill-postgres", "stop-ferretdb") or svc_down:
            self.down_since = t0
        if kind == "kill-ferretdb":
            self.ferretdb.send(signal.SIGKILL)
            self.ferretdb.wait(5)
            time.sleep(hold)
            self.restart_until(self.ferretdb, self.db_ok)
        elif kind == "kill-postgres":
            self.postgres.send(signal.SIGKILL)
            self.postgres.wait(5)
            # Its backends leave once they notice; the cluster starts again only after them.
            wait_for(lambda: not [p for p in marked_pids(self.run_id) if Path(f"/proc/{p}/comm").read_text().strip()
                                  .startswith("postgres")], 30, 0.1)
            time.sleep(hold)
            # The killed postmaster may linger as a zombie until init reaps it: its lock file then
            # still names a live pid and the new one refuses to start. Start it again until it runs.
            self.restart_until(self.postgres, lambda: subprocess.run(
                [str(self.pg_bin / "pg_isready"), "-q", "-h", self.pg_sock, "-p", "5432"]).returncode == 0)
        elif kind == "kill-broker":
            self.broker.send(signal.SIGKILL)
            self.broker.wait(5)
            time.sleep(hold)
            self.start_broker()
        elif kind == "kill-p2p":
            self.p2p.send(signal.SIGKILL)
            self.p2p.wait(5)
            time.sleep(hold)
            self.p2p.start()
        elif kind == "kill-service":
            self.service.send(signal.SIGKILL)
            self.service.wait(5)
            time.sleep(hold)
            self.start_service()
        elif kind == "term-service":
            self.service.send(signal.SIGTERM)
            t = time.time()
            exited = self.service.wait(20)
            took = time.time() - t
            stop = self.stop_record()
            say(f"term-service: exit {took:.2f} s real (exited: {exited}); {stop}")
            self.inv.check("service exits on SIGTERM under load within 2 s (real)", exited and took <= 2.0,
                           f"seed {self.a.seed}: exit took {took:.1f} s (exited: {exited}); {stop}")
            if not exited:
                self.service.stop(signal.SIGKILL)
            self.start_service()
        elif kind in ("stop-p2p", "stop-ferretdb"):
            p = self.p2p if kind == "stop-p2p" else self.ferretdb
            p.send(signal.SIGSTOP)
            p.stopped = True
            self.hold_checks(hold * 3)
            p.send(signal.SIGCONT)
            p.stopped = False
        t1 = time.time()
        # Fleets that lost the broker come back first: recovery includes their hellos.
        self.restart_fleets()
        ok = wait_for(lambda: self.service.running() and self.answers(30) and self.db_ok(), 120, 0.2)
        rec = time.time() - t1
        self.recovery.setdefault(kind, []).append(rec)
        self.faults_done.append((kind, self.sim_elapsed(), rec))
        self.inv.check("service answers again after each fault (within 120 s real)", ok,
                       f"seed {self.a.seed}: {kind}: no answer after {rec:.0f} s")
        self.down_since = None
        self.last_disturbance = self.last_fault_end = time.time()
        if svc_down or kind == "kill-broker":
            self.storm_begins()
        self.restart_fleets()
        # Given one simulated minute, the database must agree with the service (no reload), once
        # the batch writer has written what it held then.
        time.sleep(60 / self.a.speed)
        ok, ev = self.checked_consistent()
        self.inv.check("database agrees with the service 1 simulated minute after recovery", ok,
                       f"seed {self.a.seed}: after {kind} at sim {self.sim_elapsed() / 3600:.2f} h: {ev}")

    def restart_until(self, proc, ready, limit=90):
        end = time.time() + limit
        while time.time() < end:
            proc.start()
            if wait_for(lambda: ready() or not proc.running(), 15, 0.2) and proc.running():
                return True
            if proc.running():
                proc.stop(signal.SIGKILL)
            time.sleep(0.5)
        raise RuntimeError(f"{proc.name} does not start again")

    def hold_checks(self, seconds):
        """While a peer is stopped: command 20 must still be answered within 5 s."""
        end = time.time() + seconds
        while time.time() < end:
            self.check_cmd20("(peer stopped)")
            time.sleep(1.0)

    def restart_fleets(self):
        for f in self.fleets:
            if not f.offline and not f.running():
                f.start()

    # ---- catalogue ----
    def bump_virus(self):
        text = self.catalogue.read_text()
        m = re.search(r"^virus = (\d+)$", text, re.M)
        new = str(int(m.group(1)) + 1)
        self.catalogue.write_text(text[:m.start(1)] + new + text[m.end(1):])
        say(f"catalogue: virus {new}, manager update bracket")
        self.ctl("manager-update", "begin", timeout=30)
        time.sleep(self.rng.uniform(0.5, 2.0))
        self.ctl("manager-update", "end", timeout=30)
        self.last_catalogue_change = self.last_disturbance = time.time()

    def rule_update(self):
        say("catalogue: rule update (command 15)")
        self.ctl("rule-update", "start", timeout=10)
        time.sleep(self.rng.uniform(0.5, 2.0))
        self.ctl("rule-update", "success", timeout=10)
        self.last_catalogue_change = self.last_disturbance = time.time()

    def future_versions(self):
        """A few agents now run a virus version the manager does not offer yet (written into their
        documents: the fleet cannot be told to upgrade past the catalogue)."""
        ids = [str(i) for i in self.rng.sample(range(1, self.a.agents + 1), min(5, self.a.agents))]
        self.coll.update_many({"agent_id": {"$in": ids}}, {"$set": {"virus_db_version": "29991231"}})
        say(f"catalogue: agents {','.join(ids)} run a virus version not offered yet")

    def fleet_offline(self):
        f = self.rng.choice(self.fleets)
        say(f"{f.name} goes offline")
        f.offline = True
        f.stop(signal.SIGTERM, 20)
        return f

    # ---- periodic checks ----
    def check_cmd20(self, note=""):
        if not self.service.running() or self.down_since is not None:
            return
        rc, _, dt = self.ctl("reload", timeout=5)
        self.cmd20.append(dt)
        self.inv.check("command 20 answered within 5 s (real) while the service is up", rc == 0 and dt <= 5.0,
                       f"seed {self.a.seed}: sim {self.sim_elapsed() / 3600:.2f} h {note}: rc {rc} after {dt:.1f} s")

    def check_ing(self):
        if self.down_since is not None or not self.service.running():
            return
        try:
            pend = self.pending_states()
        except pymongo.errors.PyMongoError:
            return
        now = self.sim()
        ing = {k for k, v in pend.items() if v == ING}
        for k in list(self.ing_since):
            if k not in ing:
                del self.ing_since[k]
        since_ok = max(self.service_start_sim, self.sim(self.last_disturbance) if self.last_disturbance else 0)
        slack = self.a.sample * self.a.speed + 30
        for k in ing:
            t0 = self.ing_since.setdefault(k, now)
            held = now - max(t0, since_ok, self.progress_by.get(k, 0))
            if held > UPGRADE_TIMEOUT + TIMEOUT_PASS + slack:
                self.inv.check("no component ING longer than 3600 s + one 60 s pass (simulated)", False,
                               f"seed {self.a.seed}: agent {k[0]} {k[1]} ING for {held:.0f} s simulated")
                self.ing_since[k] = now  # report each stretch once
        self.inv.check("no component ING longer than 3600 s + one 60 s pass (simulated)", True)

    def check_frequency(self):
        if not self.service.running() or self.down_since is not None:
            return
        d = self.dump()
        if d is None:
            return
        worst = max(d[2].items(), key=lambda kv: kv[1], default=(0, 0))
        self.inv.check(f"no agent queued more than {FREQ_LIMIT} times in a 3630 s chain (dump counters)",
                       worst[1] <= FREQ_LIMIT, f"seed {self.a.seed}: agent {worst[0]} count {worst[1]}")

    def check_rss(self):
        if not self.service.running():
            return
        kb = rss_kb(self.service.pid)
        if kb is None:
            return
        if self.sim() - self.service_start_sim < 3600:
            return
        if self.rss_base is None:
            self.rss_base = kb
            return
        self.inv.check("service RSS within 1.5x of its level after its first simulated hour", kb <= 1.5 * self.rss_base,
                       f"seed {self.a.seed}: {kb} kB against {self.rss_base} kB")

    def progress(self):
        try:
            counts = {}
            for d in self.coll.aggregate([{"$group": {"_id": "$virus_upgrade_state", "n": {"$sum": 1}}}]):
                counts[d["_id"]] = d["n"]
        except pymongo.errors.PyMongoError:
            counts = "database unreachable"
        kb = rss_kb(self.service.pid) if self.service.running() else None
        p99 = percentile(self.hello_all, 99)
        say(f"sim {self.sim_elapsed() / 3600:5.2f} h real {time.time() - self.real0:6.0f} s faults "
            f"{len(self.faults_done)} virus states {counts} rss {kb} kB hello p99 "
            f"{p99 * 1000 if p99 else 0:.0f} ms fleets up {sum(f.running() for f in self.fleets)}/{len(self.fleets)}")

    # ---- the run ----
    def plan(self):
        total = self.a.hours * 3600
        quiet_end = total * 0.85
        events = []
        if self.a.faults_each:
            kinds = list(FAULT_KINDS)
            self.rng.shuffle(kinds)
            span = (quiet_end - 1800) / len(kinds)
            for i, k in enumerate(kinds):
                events.append((1800 + i * span + self.rng.uniform(0, span * 0.5), "fault", k))
        else:
            t = 1800.0
            while True:
                t += self.rng.expovariate(1 / self.a.fault_every)
                if t >= quiet_end:
                    break
                events.append((t, "fault", self.rng.choice(FAULT_KINDS)))
        for frac, what in ((0.3, "virus"), (0.55, "rules"), (0.4, "offline"), (0.2, "future")):
            events.append((total * frac, what, None))
        if self.a.hours > 4:
            for h in range(6, int(self.a.hours * 0.85), 6):
                events.append((h * 3600 + self.rng.uniform(0, 1800), "virus", None))
                events.append((h * 3600 + 2400 + self.rng.uniform(0, 1800), "rules", None))
                events.append((h * 3600 - 1800 + self.rng.uniform(0, 900), "offline", None))
        return sorted(events)

    def run(self):
        self.setup()
        events = self.plan()
        total = self.a.hours * 3600
        t = time.time()
        # Command 20 is itself a full pass: a short limit would pile request on request.
        ok = wait_for(lambda: self.answers(60), 900, 0.5)
        self.first_answer = time.time() - t
        say(f"service answers command 20 {self.first_answer:.0f} s (real) after its start")
        self.inv.check("service answers after start", ok, f"seed {self.a.seed}: no answer 900 s after start")
        self.storm_begins()
        # The plan's times count from the service's first answer: its start pass (the whole fleet
        # read and judged while the database runs at real speed) takes simulated hours at 2,000 agents.
        self.ready_el = self.sim_elapsed()
        next_progress = next_sample = next_minor = next_probe = next_cmd20 = 0.0
        offline = None
        while self.sim_elapsed() - self.ready_el < total:
            el = self.sim_elapsed() - self.ready_el
            if events and events[0][0] <= el:
                _, what, kind = events.pop(0)
                if what == "fault":
                    self.inject(kind)
                elif what == "virus":
                    self.bump_virus()
                elif what == "rules":
                    self.rule_update()
                elif what == "future":
                    self.future_versions()
                elif what == "offline":
                    offline = (self.fleet_offline(), el + self.rng.uniform(600, 2400))
            if offline and el >= offline[1]:
                say(f"{offline[0].name} comes back")
                offline[0].offline = False
                offline[0].start()
                offline = None
                # A quarter of the fleet registers and says hello at once: a storm like a broker's.
                self.storm_begins()
            self.read_events()
            if self.down_since is None:
                self.restart_fleets()
            if el >= next_probe:
                storm = self.storm_on()
                h = self.hello_probe() if self.service.running() else None
                if h is not None and storm:
                    self.hello_storm.append(h)
                elif h is not None:
                    self.hello_all.append(h)
                    last = self.faults_done[-1] if self.faults_done else None
                    ctx = (f"{time.time() - self.last_fault_end:.1f} s real after {last[0]}" if last
                           else "before any fault")
                    self.hello_slow.append((h, f"sim {self.sim_elapsed() / 3600:.2f} h, {ctx}"))
                    self.hello_slow = sorted(self.hello_slow, reverse=True)[:5]
                    # The reference: the fleet and the passes running, no fault yet, the start
                    # (the first load, every agent's first hello) 15 simulated minutes behind.
                    if not self.faults_done and el >= 900:
                        self.hello_idle.append(h)
                next_probe = el + self.a.probe * self.a.speed
            if el >= next_sample:
                self.check_ing()
                next_sample = el + self.a.sample * self.a.speed
            if el >= next_minor:
                self.check_frequency()
                self.check_rss()
                next_minor = el + 300
            if el >= next_cmd20:
                self.check_cmd20()
                next_cmd20 = el + self.a.cmd20_every
            if el >= next_progress:
                self.progress()
                next_progress = el + 600
            time.sleep(0.2)
        self.progress()
        self.finish()

    def finish(self):
        self.read_events()
        ok, ev = self.checked_consistent()
        self.inv.check("database agrees with the service at the end", ok, f"seed {self.a.seed}: {ev}")
        self.check_reports()
        self.check_hello()
        for f in self.fleets:
            f.stop(signal.SIGTERM, 30)
        self.read_events()

    def check_reports(self):
        """A final report sent while the service and its database were up, after the last
        catalogue change: the component ends ED, or FAILED with an error text."""
        docs = {}
        proj = {"agent_id": 1, "error_msg": 1, "_id": 0, **{STATE_FIELD[c]: 1 for c, _ in COMPONENTS}}
        for d in self.coll.find({}, proj):
            docs[int(d["agent_id"])] = d
        checked = superseded = 0
        for (agent, c), (want, t, up) in sorted(self.reports.items()):
            if not up or t < self.last_disturbance + 1:
                continue
            d = docs.get(agent, {})
            st = d.get(STATE_FIELD[c])
            if st in (WAITING, ING):
                superseded += 1
                continue
            checked += 1
            good = st == ED if want == "ED" else (st == FAILED and bool(d.get("error_msg")))
            self.inv.check("an acknowledged final report is never lost", good,
                           f"seed {self.a.seed}: agent {agent} {c}: reported {want}, database state {st} "
                           f"error_msg {d.get('error_msg')!r}")
        say(f"final reports checked: {checked} (re-queued since: {superseded})")

    def check_hello(self):
        idle = percentile(self.hello_idle, 99) or 0
        p99 = percentile(self.hello_all, 99)
        bound = max(1.0, 2 * idle)
        # A probe sent while the service still works through a restart's storm waits behind every
        # agent's hello: it is reported on its own, not held to the bound of a service at work.
        self.inv.check(f"hello p99 within max(1 s, 2x idle p99) outside restart storms (one-shot probes)",
                       p99 is not None and p99 <= bound,
                       f"seed {self.a.seed}: p99 {p99 or 0:.3f} s, bound {bound:.3f} s, {len(self.hello_all)} probes; "
                       "slowest: " + "; ".join(f"{h:.3f} s at {c}" for h, c in self.hello_slow[:3]))

    def teardown(self):
        for p in reversed([*self.fleets, getattr(self, "service", None), getattr(self, "p2p", None),
                           getattr(self, "broker", None)]):
            if p is not None:
                p.stop(signal.SIGTERM, 20)
        for p in (getattr(self, "ferretdb", None), getattr(self, "postgres", None)):
            if p is not None:
                p.stop(signal.SIGINT if p.name == "postgres" else signal.SIGTERM, 30)
        left = wait_for(lambda: not marked_pids(self.run_id), 30, 0.2)
        rest = marked_pids(self.run_id)
        self.inv.check("nothing the soak started is left running", left,
                       "still running: " + ", ".join(f"{p} {Path(f'/proc/{p}/comm').read_text().strip()}" for p in rest))
        for p in rest:  # only what carries this run's mark
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass

    def report(self):
        print(f"\nsoak: {self.a.agents} agents, {self.a.hours:g} simulated hours at x{self.a.speed:g}, "
              f"seed {self.a.seed}, {len(self.faults_done)} faults, real {time.time() - self.real0:.0f} s")
        print(f"{'invariant':<78} {'checked':>8} {'failed':>7}")
        for name, r in self.inv.rows.items():
            print(f"{name:<78} {r['checked']:>8} {r['failed']:>7}")
        print(f"\n{'fault':<16} {'count':>5} {'recovery median s':>18} {'max s':>7}")
        for k in FAULT_KINDS:
            v = self.recovery.get(k, [])
            if v:
                print(f"{k:<16} {len(v):>5} {statistics.median(v):>18.2f} {max(v):>7.2f}")
        p99 = percentile(self.hello_all, 99)
        c99 = percentile(self.cmd20, 99)
        print(f"\nhello (one-shot probe, real time): {len(self.hello_all)} probes, p50 "
              f"{(percentile(self.hello_all, 50) or 0) * 1000:.0f} ms, p99 {(p99 or 0) * 1000:.0f} ms, max "
              f"{max(self.hello_all, default=0) * 1000:.0f} ms; "
              f"command 20: {len(self.cmd20)} calls, p99 {(c99 or 0):.2f} s; dump (command 100, real): "
              f"{len(self.dump_seconds)} calls, p50 {(percentile(self.dump_seconds, 50) or 0):.2f} s, max "
              f"{max(self.dump_seconds, default=0):.2f} s")
        s99 = percentile(self.hello_storm, 99)
        print(f"hello during restart storms (not bounded): {len(self.hello_storm)} probes, p50 "
              f"{(percentile(self.hello_storm, 50) or 0) * 1000:.0f} ms, p99 {(s99 or 0) * 1000:.0f} ms, max "
              f"{max(self.hello_storm, default=0) * 1000:.0f} ms; {len(self.storms)} storms, median "
              f"{(statistics.median(self.storms) if self.storms else 0):.1f} s, max {max(self.storms, default=0):.1f} s "
              f"(real); probes unanswered: {self.hello_failed}")
        for f in self.fleets:
            for s in getattr(f, "summaries", []):
                keys = ("registered", "hellos_sent", "notifications", "succeeded", "failed", "delayed",
                        "reports_answered", "reports_failed", "connection_lost")
                print(f"{f.name}: " + " ".join(f"{k} {s.get(k)}" for k in keys))
                # The fleet times its replies on its own clock, the simulated one: divided by the
                # speed they are real milliseconds.
                lat = s.get("latency") or {}
                print(f"{f.name}: real ms " + " ".join(
                    f"{kind} p50 {lat[kind]['p50_ms'] / self.a.speed:.1f} p99 {lat[kind]['p99_ms'] / self.a.speed:.1f} "
                    f"max {lat[kind]['max_ms'] / self.a.speed:.1f} ({lat[kind]['count']})"
                    for kind in ("hello", "report") if kind in lat))
        failed = [(n, r) for n, r in self.inv.rows.items() if r["failed"]]
        for n, r in failed:
            print(f"FAILED: {n}")
            for e in r["evidence"]:
                print(f"    {e}")
        print(f"\nsoak: {'every invariant held' if not failed else 'INVARIANTS FAILED'} (seed {self.a.seed})")
        return not failed


def percentile(values, p):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agents", type=int, default=2000)
    ap.add_argument("--hours", type=float, default=24)
    ap.add_argument("--speed", type=float, default=48)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--p2p", action="store_true")
    ap.add_argument("--dir", default=str(TOP / ".run" / "soak"))
    ap.add_argument("--fleets", type=int, default=4)
    ap.add_argument("--mix", default="70:success,8:error=3,4:error=1001,6:delay,6:silent,6:garbage")
    ap.add_argument("--upgrade-seconds", type=float, default=300, help="simulated seconds per upgrade")
    ap.add_argument("--fault-every", type=float, default=1800, help="mean simulated seconds between faults")
    ap.add_argument("--faults-each", action="store_true", help="one fault of each kind instead of random ones")
    ap.add_argument("--conn-limit", type=int, default=100, help="the installation's concurrent upgrades")
    ap.add_argument("--log-level", type=int, default=3, help="the service's log level")
    ap.add_argument("--log-files", type=int, default=5,
                    help="the service's log files of 10 MiB kept (5 hold about 2.5 simulated hours at 2,000 "
                         "agents; a full day needs about 50)")
    ap.add_argument("--sample", type=float, default=2.0, help="real seconds between database samples")
    ap.add_argument("--cmd20-every", type=float, default=900, help="simulated seconds between command 20 checks")
    ap.add_argument("--probe", type=float, default=0.5, help="real seconds between hello probes")
    a = ap.parse_args()
    if a.seed is None:
        a.seed = random.SystemRandom().randrange(1, 1 << 31)
    if not os.path.exists(FAKETIME_LIB):
        say(f"{FAKETIME_LIB} missing (scripts/bootstrap.sh installs libfaketime)")
        return 2
    say(f"seed {a.seed}, dir {a.dir}")
    s = Soak(a)
    stop = {"n": 0}

    def on_signal(sig, _frame):
        stop["n"] += 1
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    interrupted = False
    try:
        s.run()
    except KeyboardInterrupt:
        interrupted = True
        say("interrupted")
    except Exception as e:  # noqa: BLE001 - the table and the clean-up still come
        s.inv.check("the soak ran to its end", False, f"seed {a.seed}: {type(e).__name__}: {e}")
        import traceback
        traceback.print_exc()
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        s.teardown()
    if not hasattr(s, "real0"):
        s.real0 = time.time()
    ok = s.report()
    return 0 if ok and not interrupted else 1


if __name__ == "__main__":
    sys.exit(main())
