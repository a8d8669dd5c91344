#!/usr/bin/env bash
# The demo (sourced by run.sh, which gives install_up, stack_up, stack_ready and the stack
# functions): a simulated fleet behind on several components is seeded, goes online and is brought
# up to date by the service under its own limits, while the table of upgrade states is refreshed
# every 2 s; then a summary and a clean stop.
#
#   cmd_demo [--agents N] [--p2p] [--dir DIR] [--no-build]

DEMO_BEHIND=agent,virus,patch,ioa
DEMO_MIX=90:success,5:error=3,5:silent
DEMO_UPGRADE_SECONDS=5

demo_say() { printf 'demo: %s\n' "$*" >&2; }

# Sets "p2p_switch" in an installation's p2p_config.json, leaving the other members as they are.
demo_set_switch() {
  python3 - "$1" "$2" <<'PY'
import json, sys
path, on = sys.argv[1], sys.argv[2] == "1"
with open(path) as f:
    conf = json.load(f)
conf.setdefault("p2p_config", {})["p2p_switch"] = on
with open(path + ".tmp", "w") as f:
    json.dump(conf, f, indent=2)
    f.write("\n")
import os
os.replace(path + ".tmp", path)
PY
}

# One line on the publication: package files the manifests name, tasks the P2P server accepted and
# has prepared, registrations the service confirmed (peer_upgrade).
demo_publication_line() {
  python3 - "$INSTALL_DIR" "$STACK_P2P_PORT" "$STACK_MONGO_URI" <<'PY'
import glob, json, os, sys, urllib.request
import pymongo
top, port, uri = sys.argv[1:4]

def entries(node):
    if isinstance(node, dict):
        if isinstance(node.get("path"), str) and isinstance(node.get("md5"), str):
            yield node["path"]
        for v in node.values():
            yield from entries(v)
    elif isinstance(node, list):
        for v in node:
            yield from entries(v)

files = glob.glob(f"{top}/install/packages/*.json") + [f"{top}/install/packages/virus/virus.json"] + \
    [f"{top}/root/data/download/product/edr/{n}_version.json" for n in ("patch", "ioa", "ioc")]
paths = set()
for name in files:
    try:
        with open(name) as f:
            paths.update(entries(json.load(f)))
    except (OSError, ValueError):
        pass
try:
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/admin/state", timeout=5) as r:
        state = json.load(r)
    tasks = state.get("tasks", [])
    prepared = sum(1 for t in tasks if t.get("status") == "prepared" or t.get("prepared") is True)
    server = f"{len(tasks)} accepted by the P2P server ({prepared} prepared)"
except (OSError, ValueError) as e:
    server = f"P2P server not answering ({e})"
try:
    client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=5000)
    confirmed = client["tervane_edr"]["peer_upgrade"].count_documents({})
except pymongo.errors.PyMongoError as e:
    confirmed = f"? ({e})"
print(f"{len(paths)} package files to register, {server}, {confirmed} confirmed (peer_upgrade)")
PY
}

# Until the service has published every package (its completion marker), one line per change.
demo_publication() {
  local marker=$INSTALL_DIR/root/tmp/p2p_load_complet_flag limit=$((SECONDS + 120)) line last=""
  demo_say "P2P mode: agents are released once every package is published"
  while [ $SECONDS -lt $limit ]; do
    line=$(demo_publication_line)
    if [ "$line" != "$last" ]; then echo "publication: $line"; last=$line; fi
    if [ -e "$marker" ]; then
      echo "publication: complete; agents can now be released"
      return 0
    fi
    stack_alive "$STACK_SERVICE_PID" upgraded || { demo_say "upgraded exited"; return 1; }
    sleep 1
  done
  demo_say "publication did not complete in 120 s, see $INSTALL_DIR/install/var/log/upgrade/upgraded.log"
  return 1
}

# "WAITING+ING ED FAILED" summed over the components, from one status refresh.
demo_counts() {
  "$build/bin/upgradectl" status --config "$INSTALL_DIR/install/config/mongodb.ini" --json 2>/dev/null | python3 -c '
import json, sys
o = json.loads(sys.stdin.readline())
c = o["components"].values()
print(sum(s["WAITING"] + s["ING"] for s in c), sum(s["ED"] for s in c), sum(s["FAILED"] for s in c))'
}

# The fleet's JSON summary in a few lines.
demo_fleet_summary() {
  python3 - "$1" <<'PY'
import json, sys
try:
    with open(sys.argv[1]) as f:
        s = json.loads(f.read().strip().splitlines()[-1])
except (OSError, ValueError, IndexError):
    print("fleet: no summary")
    sys.exit(0)
beh = ", ".join(f"{n} {b}" for b, n in s.get("behaviours", {}).items())
print(f"fleet     : {s['registered']} agents ({beh}) in {s['seconds']:.0f} s")
print(f"hellos    : {s['hellos_answered']} answered, {s['hellos_refused']} refused, {s['hellos_failed']} failed")
print(f"notified  : {s['notifications']} notifications, {s['replies']} answered, {s['silent']} left silent")
print(f"reports   : {s['succeeded']} upgrades succeeded, {s['failed']} failed, {s['delayed']} delayed; "
      f"{s['reports_answered']} reports answered by the service, {s['reports_failed']} not")
PY
}

cmd_demo() {
  local dir="$top/.run/demo" agents=40 p2p=0 build_first=1
  while [ $# -gt 0 ]; do
    case "$1" in
      --agents) agents=$2; shift 2 ;;
      --p2p) p2p=1; shift ;;
      --dir) dir=$2; shift 2 ;;
      --no-build) build_first=0; shift ;;
      -h|--help) sed -n '2,13p' "$0"; return 0 ;;
      *) say "unknown option $1"; return 2 ;;
    esac
  done
  case "$agents" in '' | *[!0-9]* | 0*) say "--agents takes a number from 1"; return 2 ;; esac

  install_up "$dir" $build_first ""
  local d=$INSTALL_DIR
  demo_set_switch "$d/install/config/p2p_config.json" $p2p
  # The service creates the completion marker and never removes it: one from an earlier run
  # would show publication as complete before it is.
  rm -f "$d/root/tmp/p2p_load_complet_flag"
  stack_up
  stack_ready || return 1

  local catalogue=$d/install/config/plat_version.conf
  demo_say "seeding $agents agents behind on $DEMO_BEHIND"
  "$build/bin/agentsim" seed --uri "$STACK_MONGO_URI" --db tervane_edr --agents "$agents" \
    --mix win64,linux64,mac,dom --behind "$DEMO_BEHIND" --catalogue "$catalogue" >"$d/seed.json"
  bash "$top/scripts/pg_index.sh" "$STACK_PG_URL" tervane_edr
  if [ $p2p -eq 1 ]; then demo_publication || return 1; fi

  # Every 15 s a dispatch pass notifies at most 6 agents; without P2P distribution the sample
  # agent_upgrade.conf (conn_limit = 5) lets only 5 upgrade at a time, and the demo's upgrades end
  # within a pass, so that is 5 per pass. In P2P mode the limit is 50 at a time, so 6 per pass,
  # and the first passes are spaced further apart (60, 45, 30 s). An agent whose upgrade failed is
  # queued again at the front until it has been queued more than 10 times within the hour (then
  # it is refused), which takes about 11 more passes.
  local per_pass=5
  [ $p2p -eq 0 ] || per_pass=6
  local passes=$(((agents + per_pass - 1) / per_pass))
  local limit=$((60 + 15 * (passes + 16)))
  [ $p2p -eq 0 ] || limit=$((limit + 120))
  demo_say "fleet online ($DEMO_MIX, upgrades take $DEMO_UPGRADE_SECONDS s); the service notifies $per_pass agents" \
    "per 15-second pass and retries failed agents first; time limit $limit s"
  local fleet_out=$d/fleet.json fleet_log=$d/fleet.log
  : >"$fleet_out"
  : >"$fleet_log"
  (cd "$d" && exec setsid "$build/bin/agentsim" --socket "$LUM_BUS_SOCKET" fleet --agents "$agents" \
    --uri "$STACK_MONGO_URI" --db tervane_edr --mix "$DEMO_MIX" --upgrade-seconds "$DEMO_UPGRADE_SECONDS" \
    </dev/null >"$fleet_out" 2>"$fleet_log") &
  local fleet_pid=$!
  stack_record "$fleet_pid" agentsim
  (exec setsid "$build/bin/upgradectl" status --config "$d/install/config/mongodb.ini" --watch 2 </dev/null) &
  local watch_pid=$!
  stack_record "$watch_pid" upgradectl

  local t0=$SECONDS deadline=$((SECONDS + limit)) since="" settled=0 counts busy
  while [ $SECONDS -lt $deadline ]; do
    sleep 2
    stack_alive "$STACK_SERVICE_PID" upgraded || { demo_say "upgraded exited"; break; }
    stack_alive "$fleet_pid" agentsim || { demo_say "the fleet exited, see $fleet_log"; break; }
    # Settled: every hello answered a while ago (the service writes queued states within 2 s),
    # and no agent queued or upgrading.
    if [ -z "$since" ] && tail -n 1 "$fleet_log" | grep -q " online $agents/$agents hellos $agents "; then
      since=$SECONDS
    fi
    [ -n "$since" ] && [ $((SECONDS - since)) -ge 5 ] || continue
    counts=$(demo_counts) || continue
    busy=${counts%% *}
    if [ "$busy" = 0 ]; then settled=1; break; fi
  done
  stack_stop_pid "$watch_pid" upgradectl
  # The final table while the fleet is still online: agents leaving the bus leave their queued
  # states NULL.
  local table
  table=$("$build/bin/upgradectl" status --config "$d/install/config/mongodb.ini" 2>&1) || true
  stack_stop_pid "$fleet_pid" agentsim
  echo
  if [ $settled -eq 1 ]; then
    echo "every agent settled after $((SECONDS - t0)) s"
  else
    echo "NOT settled within the time limit of $limit s"
  fi
  demo_fleet_summary "$fleet_out"
  printf '%s\n' "$table"
  echo "logs: $d/install/var/log/upgrade/upgraded.log, $fleet_log"
  [ $settled -eq 1 ]
}
