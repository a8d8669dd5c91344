"""Package publication with the real P2PServer: from the installation's manifests to confirmed
registration records and the completion marker; a P2P server that lost its tasks; a new virus
database version pushing the oldest one out; and P2P-mode dispatch holding agents back until
publication is complete.

The service polls and registers every 3 s, deletes every 15 s and dispatches every 15 s, and looks
for a new P2P server process every 60 s. The consistency check runs at start (once nothing is left
to register) and then every 2 hours, so a server that lost its tasks is noticed by restarting the
service against it; the reconciliation the check asks for then runs at the next look for the
server."""
import hashlib
import json
import re
import threading
import time

import pymongo
import pytest

from conftest import Stack, wait_for
from test_fleet_tool import Fleet, seed

PUBLISH_S = 60   # 19 packages, 16 at a time, 300 ms preparation: about 6 s; generous on a busy machine
DELETE_S = 45    # the deletion timer runs every 15 s
WATCH_S = 75     # the P2P server is looked for every 60 s
TYPES = {1: "agent", 2: "virus", 4: "patch", 8: "ioa", 16: "ioc"}
NULL, ED, ING, WAITING = 0, 1, 2, 3


def manifest_entries(node):
    """Every package entry ({"path", "md5", ...}) anywhere in a manifest."""
    if isinstance(node, dict):
        if "path" in node and "md5" in node:
            yield node
        for v in node.values():
            yield from manifest_entries(v)
    elif isinstance(node, list):
        for v in node:
            yield from manifest_entries(v)


def expected_packages(s):
    """{path: (type, md5)} of every package the installation's manifests list."""
    edr = s.root / "root" / "data" / "download" / "product" / "edr"
    files = [(1, p) for p in sorted((s.install / "packages").glob("agent*.json"))]
    files += [(2, s.install / "packages" / "virus" / "virus.json"), (4, edr / "patch_version.json"),
              (8, edr / "ioa_version.json"), (16, edr / "ioc_version.json")]
    out = {}
    for t, f in files:
        for e in manifest_entries(json.loads(f.read_text())):
            out[e["path"]] = (t, e["md5"])
    return out


def records(s):
    return list(pymongo.MongoClient(s.mongo_uri)[s.db_name]["peer_upgrade"].find({}, {"_id": 0}))


def server_tasks(s):
    """{taskId: task} the P2P server holds."""
    return {t["taskId"]: t for t in s.p2p_api("p2ptask/queryalltasks")["data"]["infos"]}


def published(s, expected):
    """The records once every expected package is confirmed and the server holds exactly those tasks."""
    recs = records(s)
    if sorted((r["path"], r["type"], r["md5"]) for r in recs) != sorted((p, t, m) for p, (t, m) in expected.items()):
        return None
    return recs if set(server_tasks(s)) == {r["task_id"] for r in recs} else None


def marker(s):
    return s.root / "root" / "tmp" / "p2p_load_complet_flag"


def restart_service(s):
    s.service.terminate()
    s.service.wait(15)
    s.start_service()


@pytest.fixture(scope="module")
def published_stack(database, tmp_path_factory):
    """One installation that has published its sample packages; the tests below go on from there
    in order (module scope, one timeline)."""
    s = Stack(tmp_path_factory.mktemp("p2p") / "inst", database)
    try:
        s.start_bus()
        s.start_p2p()
        s.start_service()
        yield s
    finally:
        s.stop()


def test_publication_from_the_manifests_to_confirmed_records_and_the_marker(published_stack):
    s = published_stack
    expected = expected_packages(s)
    assert len(expected) == 19  # more than the server's concurrency of 16: two rounds of registration
    recs = wait_for(lambda: published(s, expected), PUBLISH_S, 0.5)
    assert recs, (records(s), s.log()[-3000:])
    tasks = server_tasks(s)
    for r in recs:
        task = tasks[r["task_id"]]
        assert task["file_url"] == "http://127.0.0.1:853/" + r["path"]
        assert task["hash_value"] == r["md5"] and task["status"] == "prepared"
        assert r["package_name"] == r["path"].rsplit("/", 1)[1]
    by_path = {r["path"]: r for r in recs}
    # Versions: the entry's own for agents (also the "extra" tool), the database version for virus
    # and patch, the rule set's for IOA.
    assert by_path["packages/extra/edr_collect_tool_1.2.tgz"]["version"] == "extra"
    assert by_path["packages/virus/20261201/virusdb_full.tgz"]["version"] == "20261201"
    assert {r["version"] for r in recs if r["type"] == 4} == {"20261201"}
    assert {r["version"] for r in recs if r["type"] == 8} == {"100"}
    assert wait_for(marker(s).exists, 10)
    # Every sample md5 is that of its file (what the server would check when it fetches it).
    edr = s.root / "root" / "data" / "download" / "product" / "edr"
    for r in recs:
        base = s.install if r["path"].startswith("packages/") else edr.parent
        f = base / r["path"]
        assert hashlib.md5(f.read_bytes()).hexdigest() == r["md5"], f


def test_a_new_p2p_server_process_gets_the_package_set_published_again(published_stack):
    s = published_stack
    expected = expected_packages(s)
    old = {r["task_id"] for r in wait_for(lambda: published(s, expected), PUBLISH_S, 0.5)}
    reloads = s.log().count("start reload data\n")
    # Distribution started over on both sides: a new server process without tasks, no records.
    assert s.stop_p2p() == 0
    pymongo.MongoClient(s.mongo_uri)[s.db_name]["peer_upgrade"].delete_many({})
    s.start_p2p("--forget")

    # The service notices the new process by itself and publishes everything again.
    assert wait_for(lambda: s.log().count("start reload data\n") > reloads, WATCH_S, 0.5), s.log()[-3000:]
    recs = wait_for(lambda: published(s, expected), PUBLISH_S, 0.5)
    assert recs, (records(s), server_tasks(s), s.log()[-3000:])
    assert not old & {r["task_id"] for r in recs}


def test_a_server_that_lost_its_tasks_gets_them_deleted_and_published_again(published_stack):
    s = published_stack
    expected = expected_packages(s)
    old = {r["task_id"] for r in wait_for(lambda: published(s, expected), PUBLISH_S, 0.5)}
    assert s.stop_p2p() == 0
    s.start_p2p("--forget")
    assert server_tasks(s) == {}
    # A task the service never registered: the consistency check deletes it on the server.
    stray = s.p2p_api("p2ptask/register", file_url="http://127.0.0.1:853/packages/stray.tgz",
                      hash_value="d41d8cd98f00b204e9800998ecf8427e", hash_type=1, version="1")["data"]["task_id"]

    # The start-up consistency check finds every registration lost: deleted (the server answers
    # "no rows in result set"), then published again by a reconciliation.
    restart_service(s)
    assert wait_for(lambda: "upgrade hava data, p2pServer don't data" in s.log(), 10), s.log()[-3000:]
    assert f"upgrade don't have data, p2pServer have data,ready to delete taskId:{stray}" in s.log()
    assert wait_for(lambda: not old & {r["task_id"] for r in records(s)}, DELETE_S, 0.5), records(s)
    assert wait_for(lambda: stray not in server_tasks(s), DELETE_S, 0.5)

    # Once the deletions are done, the next look for the P2P server runs the reconciliation the
    # check asked for, and the package set is published again without another restart.
    assert wait_for(lambda: "start reload data for missing data" in s.log(), WATCH_S, 0.5), s.log()[-3000:]
    recs = wait_for(lambda: published(s, expected), PUBLISH_S, 0.5)
    assert recs, (records(s), server_tasks(s), s.log()[-3000:])
    assert not old & {r["task_id"] for r in recs}


def new_virus_version(s, version):
    """Virus database `version` in the installation: its files, the manifest and the catalogue."""
    pkg = s.install / "packages"
    manifest = json.loads((pkg / "virus" / "virus.json").read_text())
    manifest["version"]["virusdbs"] = version
    for entry in manifest_entries(manifest):
        f = pkg / "virus" / version / entry["name"]
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_bytes(f"{entry['name']} {version}\n".encode())
        entry["path"] = f"packages/virus/{version}/{entry['name']}"
        entry["md5"] = hashlib.md5(f.read_bytes()).hexdigest()
    (pkg / "virus" / "virus.json").write_text(json.dumps(manifest, indent=2))
    conf = s.install / "config" / "plat_version.conf"
    conf.write_text(re.sub(r"(?m)^virus = .*$", f"virus = {version}", conf.read_text()))


def test_a_new_virus_version_pushes_the_oldest_out_under_limit_two(published_stack):
    s = published_stack
    ini = s.install / "config" / "upgrade.ini"
    ini.write_text(re.sub(r"(?m)^virus = .*$", "virus = 2", ini.read_text()))
    first = {r["task_id"] for r in wait_for(lambda: published(s, expected_packages(s)), PUBLISH_S, 0.5)
             if r["type"] == 2}

    def virus_versions():
        return sorted({r["version"] for r in records(s) if r["type"] == 2})

    # A second version joins the first: two versions are within the limit.
    new_virus_version(s, "20261215")
    restart_service(s)
    want = {**{r["path"]: (2, r["md5"]) for r in records(s) if r["type"] == 2}, **expected_packages(s)}
    assert wait_for(lambda: published(s, want), PUBLISH_S, 0.5), (records(s), s.log()[-3000:])
    assert virus_versions() == ["20261201", "20261215"]

    # A third pushes the oldest out: deleted on the server and in the database at once.
    new_virus_version(s, "20261231")
    restart_service(s)
    want = {**{r["path"]: (2, r["md5"]) for r in records(s) if r["type"] == 2 and r["version"] == "20261215"},
            **expected_packages(s)}
    recs = wait_for(lambda: published(s, want), PUBLISH_S, 0.5)
    assert recs, (records(s), s.log()[-3000:])
    assert virus_versions() == ["20261215", "20261231"]
    assert not first & set(server_tasks(s))
    assert "type 2 packages, version 20261201 delete 4 packages" in s.log()


# ---- P2P mode: dispatch waits for publication ----

PREPARE_MS = 10000  # two rounds of 16 and 3 registrations: publication takes over 20 s, past a dispatch pass


def test_p2p_mode_dispatch_waits_for_publication_then_releases_agents(stack_factory, tmp_path):
    s = stack_factory()
    conf = s.install / "config" / "p2p_config.json"
    settings = json.loads(conf.read_text())
    settings["p2p_config"]["p2p_switch"] = True
    conf.write_text(json.dumps(settings))
    seed(s, s.db_name, "--agents", "1", "--first-id", "300", "--mix", "linux64", "--behind", "agent,virus")
    coll = pymongo.MongoClient(s.mongo_uri)[s.db_name]["agent_info"]
    expected = expected_packages(s)

    seen = []  # (time, agent state, number of confirmed records)
    stop = threading.Event()

    def poll():
        while not stop.is_set():
            doc = coll.find_one({"agent_id": "300"}, {"_id": 0, "agent_upgrade_state": 1})
            seen.append((time.time(), (doc or {}).get("agent_upgrade_state"), len(records(s))))
            stop.wait(0.2)

    s.start_bus()
    s.start_p2p(prepare_ms=PREPARE_MS)
    started = time.time()
    s.start_service()
    fleet = Fleet(s, tmp_path, "--agents", "1", "--first-id", "300", "--uri", s.mongo_uri, "--db", s.db_name,
                  "--behaviour", "success", "--upgrade-seconds", "2")
    poller = threading.Thread(target=poll, daemon=True)
    poller.start()
    try:
        done = wait_for(lambda: any(state == ED for _, state, _ in seen), PREPARE_MS / 1000 + 60, 0.5)
    finally:
        stop.set()
        poller.join(5)
        fleet.kill()
    assert done, (seen[-5:], s.log()[-3000:])
    waiting = [t for t, state, _ in seen if state == WAITING]
    told = [(t, n) for t, state, n in seen if state in (ING, ED)]
    assert waiting, seen[:5]
    # Released only once every package was confirmed, after the preparation time...
    assert told[0][1] == len(expected), told[0]
    assert told[0][0] - started >= PREPARE_MS / 1000
    # ...though the agent was queued long before, with dispatch passes in between.
    assert told[0][0] - waiting[0] > 15
    assert marker(s).exists()


def test_two_installations_each_supervise_their_own_p2p_server(stack_factory):
    """Two installations side by side, each with its P2P server under the same name: the service
    sees its own server although the other one came first, and an address added to its listen
    configuration stops its own server only."""
    other, s = stack_factory("other"), stack_factory("inst")
    other.start_p2p()
    s.start_bus()
    s.start_p2p()
    s.start_service()
    assert s.wait_log(f"old progress_id:0 ,tmp_progress_id:{s.p2p.pid} ,", 20), s.log()[-3000:]
    assert f"tmp_progress_id:{other.p2p.pid} " not in s.log()

    assert wait_for(marker(s).exists, PUBLISH_S, 0.5), s.log()[-3000:]
    listen = s.install / "config" / "listen_config.ini"
    listen.write_text(listen.read_text() + "ip1 = 192.0.2.1\n")
    assert wait_for(lambda: s.p2p.poll() is not None, 45, 0.5), s.log()[-3000:]
    assert other.p2p.poll() is None
    assert "execute kill" not in s.log()
