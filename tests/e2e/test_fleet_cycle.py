"""The upgrade cycle with the real stack and simulated agents (agentsim fleet): queued, told,
followed through their reports and settled, every state read from the database as the console
reads it.

One installation runs one timeline; the tests below each check one part of it:
  100      behind on six components, upgrades successfully
  101      stored as up to date on everything, but behind on six components (pending states)
  102      behind, reports an error code
  103      behind, never answers the notification
  104      behind, goes offline while it waits for the next dispatch pass
The service dispatches every 15 s; the fleets come online right after the pass the service runs at
start, so every agent waits for the second pass, about 15 s later, in the WAITING state."""
import json
import re
import threading
import time

import pymongo
import pytest

from conftest import Stack, log_time, wait_for
from test_fleet_tool import Fleet, seed

STATES = ["agent_upgrade_state", "virus_upgrade_state", "patch_upgrade_state", "ioa_upgrade_state",
          "ioc_upgrade_state", "brand_upgrade_state", "app_upgrade_state"]
COMPONENTS = ["agent", "virus", "patch", "ioa", "ioc", "brand", "app"]
NULL, ED, ING, WAITING = 0, 1, 2, 3
SIX = ["agent", "virus", "patch", "ioa", "ioc", "app"]   # everything the Windows agents are behind on
TWO = ["agent", "virus"]                                  # what the Linux agents are behind on
ERROR_CODE, ERROR_TEXT = "1203", "Not enough disk space for the upgrade (1203)."
SETTLE_S = 60  # one dispatch pass after start plus the upgrades: about 25 s; generous on a busy machine


class StateHistory:
    """Polls the agents' documents and keeps, per agent and component, the states in the order they
    appeared (consecutive repeats collapsed). Every state lasts at least the batch writer's 2 s, so a
    poll every 0.1 s sees each one."""

    def __init__(self, coll, agents):
        self.coll, self.ids = coll, [str(a) for a in agents]
        self.seen = {a: {c: [] for c in COMPONENTS} for a in agents}
        self.error_msg = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            for doc in self.coll.find({"agent_id": {"$in": self.ids}}, {"_id": 0}):
                agent = int(doc["agent_id"])
                self.error_msg[agent] = doc.get("error_msg", "")
                for c, key in zip(COMPONENTS, STATES):
                    h = self.seen[agent][c]
                    if not h or h[-1] != doc.get(key):
                        h.append(doc.get(key))
            self.stop.wait(0.1)

    def of(self, agent, components):
        return {c: self.seen[agent][c] for c in components}

    def now(self, agent, components):
        return {c: (self.seen[agent][c] or [None])[-1] for c in components}

    def close(self):
        self.stop.set()
        self.thread.join(5)


def requeued(h):
    """Queued, told, then queued again after a failure. The running upgrade ends with NULL and the
    re-queueing writes WAITING in the same handler; the batch writer may submit the NULL on its own
    (the first change after a quiet 2 s goes out at once), so the console can see it for a moment."""
    return h[:3] == [NULL, WAITING, ING] and h[-1] == WAITING and set(h[3:]) <= {NULL, WAITING}


@pytest.fixture(scope="module")
def cycle(mongo_uri, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("cycle")
    s = Stack(tmp / "inst", mongo_uri)
    lang = s.install / "lang" / "upgrade" / "upgrade_en_US.json"
    texts = json.loads(lang.read_text())
    texts[ERROR_CODE] = ERROR_TEXT
    lang.write_text(json.dumps(texts))

    db = s.db_name
    seed(s, db, "--agents", "2", "--first-id", "100", "--mix", "win64", "--behind", ",".join(SIX))
    seed(s, db, "--agents", "3", "--first-id", "102", "--mix", "linux64", "--behind", ",".join(TWO))
    coll = pymongo.MongoClient(s.mongo_uri)[db]["agent_info"]
    coll.update_one({"agent_id": "101"}, {"$set": {k: ED for k in STATES}})

    fleets, history = [], None

    def fleet(first, n, behaviour, seconds="5"):
        fleets.append(Fleet(s, tmp, "--agents", str(n), "--first-id", str(first), "--uri", s.mongo_uri, "--db", db,
                            "--behaviour", behaviour, "--upgrade-seconds", seconds))
        return fleets[-1]

    try:
        s.start_bus()
        s.start_service()
        history = StateHistory(coll, range(100, 105))
        fleet(100, 2, "success")
        fleet(102, 1, f"error={ERROR_CODE}")
        fleet(103, 1, "silent")
        leaving = fleet(104, 1, "success")
        # 104 leaves once its queueing is in the database, well before the next pass.
        wait_for(lambda: history.now(104, TWO) == {"agent": WAITING, "virus": WAITING}, 10)
        leaving.interrupt()
        wait_for(lambda: history.now(100, COMPONENTS) == dict.fromkeys(COMPONENTS, ED)
                 and history.now(101, SIX) == dict.fromkeys(SIX, ED)
                 and history.error_msg.get(102)
                 and "failed to send update notify to agent:103" in s.log()
                 and history.now(103, TWO) == {"agent": WAITING, "virus": WAITING}, SETTLE_S, 0.2)
        time.sleep(0.5)  # one more poll of the last states
        history.close()  # before the next pass (about 8 s away) tells 102 and 103 again
        yield s, history
    finally:
        if history:
            history.close()
        for f in fleets:
            f.kill()
        s.stop()


def test_a_behind_agent_is_queued_upgraded_and_ends_up_to_date(cycle):
    s, history = cycle
    # Queued when it came online, told at the next pass, done after its success report.
    assert history.of(100, SIX) == dict.fromkeys(SIX, [NULL, WAITING, ING, ED]), s.log()[-3000:]
    # The component it was current on is marked done at once and never queued (the repair at
    # start may already have written the ED before the first look).
    assert history.of(100, ["brand"])["brand"] in ([NULL, ED], [ED])
    assert "agent 100, upgrade_flag 95 is not exists, need insert" in s.log()
    assert s.log().count("notify agent 100 to update OK") == 1


def test_an_agent_stored_up_to_date_and_now_behind_stays_queued_after_online_and_hello(cycle):
    s, history = cycle
    # The online event and the hello each judge the stored states after queueing the agent: they
    # must see the WAITING not yet written, never put NULL over it. (The repair at start may write
    # NULL for a behind component stored done before the agent comes online.)
    seen = history.of(101, SIX)
    for c in SIX:
        assert seen[c] in ([ED, WAITING, ING, ED], [ED, NULL, WAITING, ING, ED], [NULL, WAITING, ING, ED]), \
            (c, seen, s.log()[-3000:])
    assert "agentid 101 hello." in s.log()


def test_an_error_code_stores_the_catalogue_text_and_the_agent_is_queued_again(cycle):
    s, history = cycle
    assert history.error_msg[102] == ERROR_TEXT
    assert f"agent [102] error_msg code is {ERROR_CODE}" in s.log()
    # Still behind after the failure: back in the queue.
    assert all(requeued(h) for h in history.of(102, TWO).values()), history.of(102, TWO)


def test_a_silent_agent_fails_after_the_notification_limit_and_is_queued_again(cycle):
    s, history = cycle
    log = s.log()
    told = log_time(log, "notify agent 103 to update OK")
    failed = log_time(log, "failed to send update notify to agent:103")
    assert told and failed, log[-3000:]
    assert 4.5 <= (failed - told).total_seconds() <= 8
    assert log_time(log, "agent 103, upgrade_flag 3 is not exists, need insert", nth=1) >= failed
    assert all(requeued(h) for h in history.of(103, TWO).values()), history.of(103, TWO)
    # A delivery failure reports no components: no error text.
    assert history.error_msg[103] == ""


def test_an_agent_that_goes_offline_while_queued_leaves_nothing_pending(cycle):
    s, history = cycle
    assert history.of(104, TWO) == dict.fromkeys(TWO, [NULL, WAITING, NULL])
    assert "agent 104 offline event." in s.log()
    assert not re.search(r"notify agent 104 ", s.log())
