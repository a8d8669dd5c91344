#!/usr/bin/env bash
# Entry point for developers and operators.
#   ./run.sh start [--dir DIR] [--port PORT] [--no-build]
#                     run the service and its platform stand-ins (state in DIR, default .run/;
#                     database on 127.0.0.1:PORT); --no-build starts the last build as it is
#   ./run.sh demo [--agents N] [--p2p] [--dir DIR] [--no-build]
#                     the stack with a simulated fleet of N agents (default 40, state in DIR,
#                     default .run/demo) brought up to date while a table shows the upgrade
#                     states; --p2p switches P2P distribution on and shows the publication first
#   ./run.sh soak [--agents N] [--hours H] [--speed X] [--seed S] [--p2p] [--dir DIR] [--no-build]
#                     a simulated day (default 2,000 agents, 24 h at x48: about 30 min) under
#                     faults chosen from the seed, on a faster clock (libfaketime); prints a table
#                     of invariants and exits 0 only when every one held (docs/soak.md)
#   ./run.sh test     build and run every test (ctest, then pytest, a three-minute soak among them)
#   ./run.sh build    build only
# Every command but start/demo --no-build first installs what the machine lacks (scripts/bootstrap.sh).
# Whatever a command starts, it stops again when it ends, however it ends.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
build="$top/build"
jobs=$(nproc 2>/dev/null || echo 2)
# The build takes CMAKE_BUILD_PARALLEL_LEVEL when it is set, as cmake --build does, so a machine
# shared with others is not given every core.
build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}
[[ $build_jobs =~ ^[1-9][0-9]*$ ]] || build_jobs=$jobs
# shellcheck source=scripts/stack.sh
source "$top/scripts/stack.sh"
# shellcheck source=scripts/demo.sh
source "$top/scripts/demo.sh"

say() { printf 'run.sh: %s\n' "$*" >&2; }

do_build() {
  bash "$top/scripts/bootstrap.sh"
  export PATH="$PATH:$HOME/.local/bin"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" -j "$build_jobs"
}

# One database for every test of the run: ctest's processes and pytest share it (each test uses
# its own database name), and the trap stops it whatever happens.
cmd_test() {
  do_build
  # Global: the EXIT trap runs after this function has returned.
  TEST_TMP=$(mktemp -d /tmp/upgraded-test.XXXXXX)
  stack_init "$TEST_TMP" $$
  trap 'stop_all; rm -rf "$TEST_TMP"' EXIT
  trap 'exit 130' INT TERM
  start_db "$TEST_TMP" "$(stack_free_port)" throwaway
  export UPGRADED_TEST_MONGO_URI=$STACK_MONGO_URI
  export UPGRADED_BIN_DIR="$build/bin"

  local rc=0
  python3 "$top/scripts/include_graph.py" || rc=1
  python3 "$top/scripts/contract_vars.py" || rc=1
  say "unit tests (ctest)"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" || rc=1
  say "end-to-end tests (pytest)"
  python3 -m pytest -q "$top/tests/e2e" -p no:cacheprovider || rc=1
  if [ $rc -ne 0 ]; then say "FAILED"; else say "all tests passed"; fi
  return $rc
}

# The installation in $INSTALL_DIR (built first unless $2 is 0), with its database on $3 (a free
# port when empty); leaves the installation's environment in this shell.
install_up() {
  local build_first=$2 port=$3
  if [ "$build_first" -eq 1 ]; then
    do_build
  else
    local b
    for b in upgraded lumbusd upgradectl agentsim P2PServer; do
      [ -x "$build/bin/$b" ] || { say "no $build/bin/$b: run ./run.sh build first"; return 1; }
    done
  fi
  mkdir -p "$1"
  INSTALL_DIR=$(cd "$1" && pwd)
  [ -n "$port" ] || port=$(stack_free_port)
  INSTALL_PORT=$port
  bash "$top/scripts/install_tree.sh" "$INSTALL_DIR" "$build/bin" "mongodb://127.0.0.1:$port/" tervane_edr
  # shellcheck disable=SC1091
  source "$INSTALL_DIR/env"
}

# The sample documents of dist/demo (this manager's device registration, domestic vulnerability
# records and host information), each collection only while it is empty, so that a restart
# keeps what the service wrote into them.
load_samples() {
  python3 - "$STACK_MONGO_URI" tervane_edr "$top/dist/demo" <<'PY'
import json, pathlib, sys
import pymongo
uri, name, folder = sys.argv[1:]
db = pymongo.MongoClient(uri, serverSelectionTimeoutMS=10000)[name]
for f in sorted(pathlib.Path(folder).glob("*.json")):
    coll = db[f.stem]
    if coll.estimated_document_count() == 0 and coll.find_one() is None:
        coll.insert_many(json.loads(f.read_text()))
        print(f"run.sh: sample documents loaded into {f.stem}", file=sys.stderr)
PY
}

# Starts the stack of the installation install_up laid out: database, bus, P2P server (kept
# running), service. Whatever it starts is stopped when this shell exits.
stack_up() {
  local dir=$INSTALL_DIR port=$INSTALL_PORT
  stack_init "$dir" $$
  trap stop_all EXIT
  trap 'say "stopping"; exit 0' INT TERM
  STACK_T0=$SECONDS
  start_db "$dir" "$port"
  # Collections the service looks up by a field get their index before any data arrives.
  bash "$top/scripts/pg_index.sh" --mongo "$STACK_MONGO_URI" "$STACK_PG_URL" tervane_edr
  load_samples
  start_bus "$build/bin" "$dir/lumbusd.log"
  start_p2p "$dir/P2PServer"
  supervise_p2p "$dir/P2PServer" $$

  local log="$dir/install/var/log/upgrade/upgraded.log"
  cat <<INFO
upgraded is starting in $dir (about 7 s)
  bus socket : $LUM_BUS_SOCKET
  database   : $STACK_MONGO_URI (database tervane_edr; PostgreSQL and FerretDB logs in $dir/db)
  P2P server : 127.0.0.1:$STACK_P2P_PORT (log in $dir/P2PServer/log)
  log file   : $log
  environment: source $dir/env   (then: build/bin/upgradectl send 20)
Ctrl-C stops everything.
INFO
  start_service "$dir/install/bin/upgraded" "$dir/upgraded.out"  # stderr: what bypasses the log
}

# Until the service answers on the bus; 1 when it exits or a minute passes first.
stack_ready() {
  if wait_ready "$build/bin" 60; then
    echo "ready: upgraded answers on the bus (started in $((SECONDS - STACK_T0)) s)"
    return 0
  fi
  say "upgraded did not answer on the bus, see $INSTALL_DIR/install/var/log/upgrade/upgraded.log and $INSTALL_DIR/upgraded.out"
  return 1
}

cmd_start() {
  local dir="$top/.run" port="" build_first=1
  while [ $# -gt 0 ]; do
    case "$1" in
      --dir) dir=$2; shift 2 ;;
      --port) port=$2; shift 2 ;;
      --no-build) build_first=0; shift ;;
      -h|--help) sed -n '2,17p' "$0"; return 0 ;;
      *) say "unknown option $1"; return 2 ;;
    esac
  done
  install_up "$dir" $build_first "$port"
  stack_up
  stack_ready || true
  local rc=0
  wait "$STACK_SERVICE_PID" || rc=$?
  say "upgraded exited with status $rc; stopping the rest"
  return $rc
}

cmd_soak() {
  local args=() build_first=1
  while [ $# -gt 0 ]; do
    case "$1" in
      --no-build) build_first=0; shift ;;
      -h|--help) python3 "$top/scripts/soak.py" --help; return 0 ;;
      *) args+=("$1"); shift ;;
    esac
  done
  if [ $build_first -eq 1 ]; then do_build; fi
  UPGRADED_BIN_DIR="$build/bin" python3 "$top/scripts/soak.py" --dir "$top/.run/soak" "${args[@]}"
}

case "${1:-}" in
  soak) shift; cmd_soak "$@" ;;
  test) shift; cmd_test "$@" ;;
  start) shift; cmd_start "$@" ;;
  demo) shift; cmd_demo "$@" ;;
  build) shift; do_build "$@" ;;
  *) sed -n '2,17p' "$0"; exit 2 ;;
esac
