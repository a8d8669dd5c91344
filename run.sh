#!/usr/bin/env bash
# Entry point for developers and operators.
#   ./run.sh start [--dir DIR] [--port PORT]   run the service and its platform stand-ins (default .run/)
#   ./run.sh test                              build and run every test (ctest, then pytest)
#   ./run.sh build                             build only
# Every command first installs what the machine lacks (scripts/bootstrap.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
build="$top/build"
jobs=$(nproc 2>/dev/null || echo 2)

say() { printf 'run.sh: %s\n' "$*" >&2; }

do_build() {
  bash "$top/scripts/bootstrap.sh"
  export PATH="$PATH:$HOME/.local/bin"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" -j "$jobs"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# start_test_db DATA_DIR PORT LOG: starts FerretDB on SQLite (telemetry off: no traffic leaves the
# machine) and waits until it accepts connections.
start_test_db() {
  local data=$1 port=$2 log=$3
  mkdir -p "$data"
  ferretdb --handler=sqlite --sqlite-url="file:$data/" --state-dir="$data" --listen-addr="127.0.0.1:$port" --debug-addr=- --telemetry=disable >"$log" 2>&1 &
  FERRET_PID=$!
  for _ in $(seq 1 100); do
    if python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.2); sys.exit(s.connect_ex(('127.0.0.1',$port)))" 2>/dev/null; then
      return 0
    fi
    kill -0 "$FERRET_PID" 2>/dev/null || { say "FerretDB did not start, see $log"; return 1; }
    sleep 0.1
  done
  say "FerretDB did not answer on port $port, see $log"
  return 1
}

cmd_test() {
  do_build
  TEST_TMP=$(mktemp -d /tmp/upgraded-test.XXXXXX)
  local port
  port=$(free_port)
  trap 'kill "${FERRET_PID:-}" 2>/dev/null || true; wait "${FERRET_PID:-}" 2>/dev/null || true; rm -rf "$TEST_TMP"' EXIT
  start_test_db "$TEST_TMP/db" "$port" "$TEST_TMP/ferretdb.log"
  export UPGRADED_TEST_MONGO_URI="mongodb://127.0.0.1:$port/"
  export UPGRADED_BIN_DIR="$build/bin"

  local rc=0
  say "unit tests (ctest)"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" || rc=1
  say "end-to-end tests (pytest)"
  python3 -m pytest -q "$top/tests/e2e" -p no:cacheprovider || rc=1
  if [ $rc -ne 0 ]; then say "FAILED"; else say "all tests passed"; fi
  return $rc
}

cmd_start() {
  local dir="$top/.run" port=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --dir) dir=$2; shift 2 ;;
      --port) port=$2; shift 2 ;;
      -h|--help) sed -n '2,7p' "$0"; return 0 ;;
      *) say "unknown option $1"; return 2 ;;
    esac
  done
  do_build
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ -n "$port" ] || port=$(free_port)
  local uri="mongodb://127.0.0.1:$port/"
  bash "$top/scripts/install_tree.sh" "$dir" "$build/bin" "$uri" tervane_edr
  # shellcheck disable=SC1091
  source "$dir/env"

  local pids=()
  stop_all() {
    trap - INT TERM EXIT
    say "stopping"
    for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; wait "${pids[$i]}" 2>/dev/null || true; done
  }
  trap stop_all EXIT
  trap 'exit 0' INT TERM

  start_test_db "$dir/db" "$port" "$dir/ferretdb.log"
  pids+=("$FERRET_PID")
  "$build/bin/lumbusd" --socket "$LUM_BUS_SOCKET" --rdb "$LUM_RDB_PATH" >"$dir/lumbusd.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do [ -S "$LUM_BUS_SOCKET" ] && break; sleep 0.1; done
  [ -S "$LUM_BUS_SOCKET" ] || { say "lumbusd did not start, see $dir/lumbusd.log"; return 1; }

  cat <<INFO
upgraded is starting in $dir
  bus socket : $LUM_BUS_SOCKET
  database   : $uri (database tervane_edr)
  log file   : $dir/install/var/log/upgrade/upgraded.log
  environment: source $dir/env   (then: build/bin/upgradectl send 20)
Ctrl-C stops everything.
INFO
  "$dir/install/bin/upgraded" --foreground &
  pids+=($!)
  wait "${pids[-1]}" || true
}

case "${1:-}" in
  test) shift; cmd_test "$@" ;;
  start) shift; cmd_start "$@" ;;
  build) shift; do_build "$@" ;;
  *) sed -n '2,7p' "$0"; exit 2 ;;
esac
