#!/usr/bin/env bash
# The local stack: a private PostgreSQL cluster with FerretDB in front of it, the bus broker and the
# service, each started in its own session and stopped again by whoever started it.
#
# Sourced (run.sh, the demo), it gives functions:
#   stack_init DIR [OWNER_PID [remove]]  bookkeeping in DIR/pids; with OWNER_PID a watchdog stops
#                                the stack once that process is gone (kill -9 included), and with
#                                "remove" then deletes DIR (a temporary directory)
#   start_db DIR PORT [throwaway]  cluster in DIR/db/pg, FerretDB on 127.0.0.1:PORT; sets
#                                STACK_MONGO_URI and STACK_PG_URL (also written to DIR/db/mongo_uri
#                                and DIR/db/pg_url). "throwaway" turns durability off (test data);
#                                "crash-safe" keeps what was acknowledged through a kill of any
#                                database process (each commit reaches the kernel), not through a
#                                crash of the machine.
#   start_bus BIN_DIR LOG        lumbusd on $LUM_BUS_SOCKET / $LUM_RDB_PATH (from an installation's env)
#   start_p2p P2P_DIR            the installation's P2P server (P2P_DIR/P2PServer, log in P2P_DIR/log),
#                                until it says it listens; sets STACK_P2P_PORT
#   supervise_p2p P2P_DIR OWNER  in the background: starts the P2P server again whenever it exits
#                                while OWNER runs (the service stops it when the manager gains an
#                                address; the platform would start it again)
#   start_service EXE LOG        upgraded, its stdout and stderr in LOG; sets STACK_SERVICE_PID
#   wait_ready BIN_DIR TIMEOUT   until the service answers control command 20 on the bus
#   stop_all                     stops everything stack_init's DIR lists, newest first
# Run as a command (test support of other languages uses this):
#   stack.sh db-start DIR [--port PORT] [--owner PID [--remove]] [--throwaway | --crash-safe]
#       starts the database of DIR and prints "mongo_uri=..." and "pg_url=..." once it answers
#   stack.sh db-stop DIR
#
# PostgreSQL refuses to run as root: for root it runs as the "postgres" system user, which gets
# search permission (an ACL entry, nothing else) on the directories above the cluster when it
# lacks it. The cluster listens on a Unix socket only, in a directory only its owner can open.

STACK_PG_USER=${STACK_PG_USER:-postgres}
STACK_PG_PORT=5432  # names the socket file only: no TCP listener
STACK_DIR=""
STACK_MONGO_URI=""
STACK_PG_URL=""
STACK_SERVICE_PID=""
STACK_P2P_PORT=""
STACK_P2P_FILE=""

stack_say() { printf 'stack: %s\n' "$*" >&2; }

# Directory of PostgreSQL's server programs: $STACK_PG_BIN, Debian's 15, the newest Debian one,
# else wherever initdb is on PATH.
stack_pg_bin() {
  if [ -n "${STACK_PG_BIN:-}" ]; then echo "$STACK_PG_BIN"; return 0; fi
  if [ -x /usr/lib/postgresql/15/bin/postgres ]; then echo /usr/lib/postgresql/15/bin; return 0; fi
  local d
  d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -n "$d" ] && [ -x "$d/postgres" ]; then echo "$d"; return 0; fi
  d=$(command -v initdb 2>/dev/null) || { stack_say "PostgreSQL server programs not found (scripts/bootstrap.sh installs them)"; return 1; }
  dirname "$(readlink -f "$d")"
}

stack_is_root() { [ "$(id -u)" -eq 0 ]; }

# Runs a command as the cluster's owner: the caller, or the postgres user when the caller is root.
as_pg() {
  if stack_is_root; then
    setpriv --reuid="$STACK_PG_USER" --regid="$STACK_PG_USER" --init-groups -- "$@"
  else
    "$@"
  fi
}

# Root only: lets the postgres user reach DIR by adding search permission for that user alone to
# every directory above it that denies it.
grant_pg_search() {
  local dir=$1
  stack_is_root || return 0
  as_pg test -x "$dir" 2>/dev/null && return 0
  command -v setfacl >/dev/null 2>&1 || { stack_say "setfacl missing (package acl): the $STACK_PG_USER user cannot reach $dir"; return 1; }
  local d=$dir
  local todo=()
  while [ "$d" != "/" ]; do
    todo=("$d" "${todo[@]}")
    d=$(dirname "$d")
  done
  for d in "${todo[@]}"; do
    if ! as_pg test -x "$d" 2>/dev/null; then
      setfacl -m "u:$STACK_PG_USER:x" "$d" || return 1
      stack_say "gave the $STACK_PG_USER user search permission on $d"
    fi
  done
}

# Percent-encodes what a URL query value cannot hold as it is.
stack_urlencode() {
  local s=$1 out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case "$c" in
      [A-Za-z0-9/._~-]) out+=$c ;;
      *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf '%s' "$out"
}

stack_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

stack_port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# ---- bookkeeping: one file per process, "PID NAME", named by start order ----

stack_init() {
  STACK_DIR=$1
  local owner=${2:-} remove=${3:-}
  mkdir -p "$STACK_DIR/pids"
  STACK_DIR=$(cd "$STACK_DIR" && pwd)
  if [ -n "$(find "$STACK_DIR/pids" -name '*.pid' -print -quit)" ]; then
    stack_say "cleaning up after an earlier run in $STACK_DIR"
    stop_all
  fi
  if [ -n "$owner" ]; then stack_watch "$owner" "$remove"; fi
}

# Records a started process. NAME is what /proc/PID/comm must read before anything signals it,
# so a recycled pid is never hit.
stack_record() {
  local pid=$1 name=$2
  local n
  n=$(find "$STACK_DIR/pids" -name '[0-9]*.pid' | wc -l)
  printf '%s %s\n' "$pid" "$name" > "$STACK_DIR/pids/$(printf '%02d' "$((n + 1))")-$name.pid"
}

# True while PID runs (a zombie does not) under NAME, or still on its way there through the
# programs that start it.
stack_alive() {
  local pid=$1 name=$2 comm state
  comm=$(cat "/proc/$pid/comm" 2>/dev/null) || return 1
  case "$comm" in
    "${name:0:15}" | setsid | setpriv | env) ;;
    *) return 1 ;;
  esac
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null)
  [ "$state" != "Z" ]
}

# Stops one process: SIGTERM (SIGINT for PostgreSQL: fast shutdown), after 15 s SIGQUIT and then
# SIGKILL. Reaps it when it is our child.
stack_stop_pid() {
  local pid=$1 name=$2 sig=TERM i
  [ "$name" = postgres ] && sig=INT
  stack_alive "$pid" "$name" || { wait "$pid" 2>/dev/null || true; return 0; }
  stack_say "stopping $name ($pid)"
  kill -s "$sig" "$pid" 2>/dev/null || true
  for ((i = 0; i < 150; i++)); do
    stack_alive "$pid" "$name" || break
    sleep 0.1
  done
  if stack_alive "$pid" "$name"; then
    stack_say "$name ($pid) did not stop in 15 s, killing it"
    kill -s QUIT "$pid" 2>/dev/null || true
    sleep 1
    stack_alive "$pid" "$name" && kill -s KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null || true
  return 0
}

stop_all() {
  [ -n "$STACK_DIR" ] && [ -d "$STACK_DIR/pids" ] || return 0
  # Runs from EXIT traps: a failing step must not end the stop half-way, nor a second Ctrl-C.
  local -
  set +e
  trap '' INT TERM HUP
  local f pid name i
  # The watchdog first, so it does not race this stop (unless this is the watchdog).
  if [ -f "$STACK_DIR/pids/watch.pid" ]; then
    read -r pid name < "$STACK_DIR/pids/watch.pid" || true
    if [ "$pid" != "${BASHPID:-$$}" ]; then
      stack_alive "$pid" "$name" && kill "$pid" 2>/dev/null
      rm -f "$STACK_DIR/pids/watch.pid"
    fi
  fi
  # Then the P2P server's supervisor, waiting for it: it must not start the server again behind
  # this stop, nor leave one it is starting unrecorded.
  if [ -f "$STACK_DIR/pids/supervise.pid" ]; then
    read -r pid name < "$STACK_DIR/pids/supervise.pid" || true
    if [ "$pid" != "${BASHPID:-$$}" ]; then
      if stack_alive "$pid" "$name"; then
        kill "$pid" 2>/dev/null
        for ((i = 0; i < 200; i++)); do stack_alive "$pid" "$name" || break; sleep 0.1; done
      fi
      wait "$pid" 2>/dev/null
      rm -f "$STACK_DIR/pids/supervise.pid"
    fi
  fi
  while IFS= read -r f; do
    read -r pid name < "$f" || continue
    stack_stop_pid "$pid" "$name"
    rm -f "$f"
  done < <(find "$STACK_DIR/pids" -name '[0-9]*.pid' | sort -r)
  if [ -f "$STACK_DIR/db/sockdir" ]; then
    rm -rf "$(cat "$STACK_DIR/db/sockdir")"
    rm -f "$STACK_DIR/db/sockdir"
  fi
  rm -f "$STACK_DIR/pids/watch.pid" "$STACK_DIR/pids/supervise.pid"
}

# A watchdog in its own session (a signal to the caller's process group does not reach it): once
# OWNER is gone, it stops the stack (and with "remove" deletes its directory).
stack_watch() {
  local owner=$1 remove=${2:-}
  setsid bash "${BASH_SOURCE[0]}" watch "$STACK_DIR" "$owner" $remove </dev/null >/dev/null 2>&1 &
  printf '%s bash\n' "$!" > "$STACK_DIR/pids/watch.pid"
}

# Starts a program in its own session (a Ctrl-C in the terminal reaches only the script, which
# then stops things in order), in directory CWD, with its output in LOG. Sets STACK_LAST_PID,
# which is the program's own pid: the subshell and setsid exec into it.
stack_spawn() {
  local log=$1 cwd=$2
  shift 2
  (cd "$cwd" && exec setsid "$@" </dev/null >>"$log" 2>&1) &
  STACK_LAST_PID=$!
}

# ---- database ----

# The socket lives in the cluster's directory unless that path is too long for a Unix socket
# (107 bytes); then in a short private directory under /tmp, removed at stop.
stack_sock_dir() {
  local db=$1
  if [ -f "$db/sockdir" ] && [ -d "$(cat "$db/sockdir")" ]; then cat "$db/sockdir"; return 0; fi
  local want="$db/sock"
  if [ $((${#want} + 20)) -le 100 ]; then echo "$want"; return 0; fi
  local short
  short=$(mktemp -d /tmp/upgraded-pg.XXXXXX) || return 1
  echo "$short" > "$db/sockdir"
  echo "$short"
}

start_db() {
  local dir=$1 port=$2 mode=${3:-}
  local pgbin
  pgbin=$(stack_pg_bin) || return 1
  if stack_is_root && ! id "$STACK_PG_USER" >/dev/null 2>&1; then
    stack_say "user $STACK_PG_USER is missing (the postgresql package creates it)"
    return 1
  fi
  mkdir -p "$dir/db/ferretdb"
  local db
  db=$(cd "$dir/db" && pwd)
  local data=$db/pg sock
  sock=$(stack_sock_dir "$db") || return 1
  mkdir -p "$data" "$sock"
  chmod 0700 "$data" "$sock"
  if stack_is_root; then
    chown "$STACK_PG_USER:" "$data" "$sock"
    grant_pg_search "$db" || return 1
    grant_pg_search "$sock" || return 1
  fi

  if [ ! -f "$data/PG_VERSION" ]; then
    (cd "$data" && as_pg "$pgbin/initdb" -D "$data" -U postgres -A trust -E UTF8 --no-locale --no-sync) \
      >"$db/initdb.log" 2>&1 || { stack_say "initdb failed, see $db/initdb.log"; return 1; }
    # FerretDB sends every query with its field path as a parameter; a generic plan cannot match
    # the path against an index expression, so plans are always made for the actual values.
    cat >>"$data/postgresql.conf" <<'CONF'
listen_addresses = ''
unix_socket_permissions = 0700
plan_cache_mode = force_custom_plan
CONF
  fi
  local extra=()
  case "$mode" in
    throwaway) extra=(-c fsync=off -c synchronous_commit=off -c full_page_writes=off) ;;
    # Without synchronous_commit a killed postmaster takes the last commits it acknowledged with it.
    crash-safe) extra=(-c fsync=off -c full_page_writes=off) ;;
  esac
  local pg_as=()
  if stack_is_root; then pg_as=(setpriv --reuid="$STACK_PG_USER" --regid="$STACK_PG_USER" --init-groups --); fi
  stack_spawn "$db/postgres.log" "$data" "${pg_as[@]}" "$pgbin/postgres" -D "$data" -k "$sock" -p "$STACK_PG_PORT" "${extra[@]}"
  local pg_pid=$STACK_LAST_PID
  stack_record "$pg_pid" postgres
  local i
  for ((i = 0; i < 300; i++)); do
    "$pgbin/pg_isready" -q -h "$sock" -p "$STACK_PG_PORT" && break
    stack_alive "$pg_pid" postgres || { stack_say "PostgreSQL did not start, see $db/postgres.log"; return 1; }
    sleep 0.1
  done
  "$pgbin/pg_isready" -q -h "$sock" -p "$STACK_PG_PORT" || { stack_say "PostgreSQL did not get ready, see $db/postgres.log"; return 1; }

  local query="host=$(stack_urlencode "$sock")&port=$STACK_PG_PORT"
  STACK_PG_URL="postgres://postgres@/ferretdb?$query"
  if [ "$("$pgbin/psql" -X -q -At "postgres://postgres@/postgres?$query" -c "SELECT count(*) FROM pg_database WHERE datname = 'ferretdb'")" != 1 ]; then
    "$pgbin/psql" -X -q "postgres://postgres@/postgres?$query" -c 'CREATE DATABASE ferretdb' >>"$db/postgres.log" 2>&1 \
      || { stack_say "could not create the ferretdb database"; return 1; }
  fi

  # Telemetry off: no traffic leaves the machine. GOGC=400: FerretDB's garbage collector is about
  # a quarter of its CPU per request at Go's default of 100; collecting less often buys 12-14% on
  # the hello storm for some more memory (docs/operations.md).
  stack_spawn "$db/ferretdb.log" "$db" env GOGC=400 "${UPGRADED_FERRETDB:-ferretdb}" --telemetry=disable --handler=postgresql \
    --postgresql-url="$STACK_PG_URL" --state-dir="$db/ferretdb" --listen-addr="127.0.0.1:$port" --debug-addr=- --log-level=warn
  local f_pid=$STACK_LAST_PID
  stack_record "$f_pid" ferretdb
  for ((i = 0; i < 300; i++)); do
    if stack_port_open "$port"; then
      STACK_MONGO_URI="mongodb://127.0.0.1:$port/"
      printf '%s\n' "$STACK_MONGO_URI" > "$db/mongo_uri"
      printf '%s\n' "$STACK_PG_URL" > "$db/pg_url"
      return 0
    fi
    stack_alive "$f_pid" ferretdb || { stack_say "FerretDB did not start, see $db/ferretdb.log"; return 1; }
    sleep 0.1
  done
  stack_say "FerretDB did not answer on port $port, see $db/ferretdb.log"
  return 1
}

# ---- bus and service ----

start_bus() {
  local bin=$1 log=$2 i
  stack_spawn "$log" "$STACK_DIR" "$bin/lumbusd" --socket "$LUM_BUS_SOCKET" --rdb "$LUM_RDB_PATH"
  local pid=$STACK_LAST_PID
  stack_record "$pid" lumbusd
  for ((i = 0; i < 100; i++)); do
    [ -S "$LUM_BUS_SOCKET" ] && return 0
    stack_alive "$pid" lumbusd || break
    sleep 0.1
  done
  stack_say "lumbusd did not start, see $log"
  return 1
}

# The P2P server prints "P2PServer listening on 127.0.0.1:PORT" on stdout (P2P_DIR/log/p2pserver.out)
# once it takes requests. A restart keeps the first start's place in the stop order.
start_p2p() {
  local p2p=$1 i line
  local out=$p2p/log/p2pserver.out
  mkdir -p "$p2p/log"
  : > "$out"
  stack_spawn "$out" "$p2p" "$p2p/P2PServer" --log "$p2p/log/p2pserver.log"
  local pid=$STACK_LAST_PID
  if [ -n "$STACK_P2P_FILE" ] && [ -f "$STACK_P2P_FILE" ]; then
    printf '%s %s\n' "$pid" P2PServer > "$STACK_P2P_FILE"
  else
    stack_record "$pid" P2PServer
    STACK_P2P_FILE=$(find "$STACK_DIR/pids" -name '[0-9]*-P2PServer.pid' | sort | tail -n 1)
  fi
  for ((i = 0; i < 100; i++)); do
    line=$(grep -m 1 '^P2PServer listening on ' "$out" 2>/dev/null) && {
      STACK_P2P_PORT=${line##*:}
      return 0
    }
    stack_alive "$pid" P2PServer || break
    sleep 0.1
  done
  stack_say "P2PServer did not start, see $out and $p2p/log/p2pserver.log"
  return 1
}

supervise_p2p() {
  local p2p=$1 owner=$2
  (
    set +e
    local stop=0 failed=0 pid name
    trap 'stop=1' TERM
    trap '' INT
    while [ $stop -eq 0 ] && [ $failed -lt 5 ] && kill -0 "$owner" 2>/dev/null; do
      read -r pid name < "$STACK_P2P_FILE" 2>/dev/null || break
      if ! stack_alive "$pid" "$name"; then
        wait "$pid" 2>/dev/null  # reaps it when this supervisor started it
        stack_say "P2PServer ($pid) exited; starting it again"
        if start_p2p "$p2p"; then failed=0; else failed=$((failed + 1)); fi
      fi
      sleep 1 &
      wait $! 2>/dev/null
    done
    [ $failed -lt 5 ] || stack_say "P2PServer does not start; no longer starting it again"
  ) &
  printf '%s %s\n' "$!" "$(cat "/proc/$!/comm" 2>/dev/null || echo bash)" > "$STACK_DIR/pids/supervise.pid"
}

start_service() {
  local exe=$1 log=$2
  stack_spawn "$log" "$STACK_DIR" "$exe"
  STACK_SERVICE_PID=$STACK_LAST_PID
  stack_record "$STACK_SERVICE_PID" upgraded
}

# Polls control command 20 (reload the upgrade settings: harmless, answered with "OK") until the
# service answers; fails when it exits first or TIMEOUT seconds pass.
wait_ready() {
  local bin=$1 timeout=$2
  local deadline=$((SECONDS + timeout))
  while [ $SECONDS -lt $deadline ]; do
    stack_alive "$STACK_SERVICE_PID" upgraded || return 1
    if "$bin/upgradectl" --socket "$LUM_BUS_SOCKET" --timeout 1 send 20 >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

# ---- command form ----

stack_main() {
  local cmd=${1:-} dir=${2:-}
  [ -n "$cmd" ] && [ -n "$dir" ] || { sed -n '2,27p' "${BASH_SOURCE[0]}" >&2; return 2; }
  shift 2
  case "$cmd" in
    db-start)
      local port="" owner="" mode="" remove=""
      while [ $# -gt 0 ]; do
        case "$1" in
          --port) port=$2; shift 2 ;;
          --owner) owner=$2; shift 2 ;;
          --throwaway) mode=throwaway; shift ;;
          --crash-safe) mode=crash-safe; shift ;;
          --remove) remove=remove; shift ;;
          *) stack_say "unknown option $1"; return 2 ;;
        esac
      done
      [ -n "$port" ] || port=$(stack_free_port)
      stack_init "$dir" "$owner" "$remove"
      if ! start_db "$STACK_DIR" "$port" "$mode"; then stop_all; return 1; fi
      printf 'mongo_uri=%s\npg_url=%s\n' "$STACK_MONGO_URI" "$STACK_PG_URL"
      ;;
    watch)
      STACK_DIR=$dir
      trap '' INT HUP
      while kill -0 "$1" 2>/dev/null; do sleep 0.5; done
      stop_all
      if [ "${2:-}" = remove ]; then rm -rf "$STACK_DIR"; fi
      ;;
    db-stop)
      [ -d "$dir/pids" ] || return 0
      STACK_DIR=$(cd "$dir" && pwd)
      stop_all
      ;;
    *) stack_say "unknown command $cmd"; return 2 ;;
  esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  stack_main "$@"
fi
