#!/usr/bin/env bash
# The simulated day at full size: 2,000 agents (or $1), 24 simulated hours (or $2) at x48 (or
# $SOAK_SPEED) under random faults, seed $3 (random when empty). The service keeps 100 log files
# of 10 MiB ($SOAK_LOG_FILES), so a failure early in the day can still be read at its end. Writes
# the soak's table to stdout and its whole output to /tmp/soak_day.<seed>.out ($SOAK_OUT); the
# table goes to bench/README.md by hand.
#   bash bench/soak_day.sh [AGENTS [HOURS [SEED]]]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
agents=${1:-2000} hours=${2:-24} seed=${3:-$RANDOM}
out=${SOAK_OUT:-/tmp/soak_day.$seed.out}
rc=0
UPGRADED_BIN_DIR=${UPGRADED_BIN_DIR:-$top/build/bin} python3 "$top/scripts/soak.py" --agents "$agents" --hours "$hours" \
  --speed "${SOAK_SPEED:-48}" --log-files "${SOAK_LOG_FILES:-100}" --seed "$seed" --dir "${SOAK_DIR:-/tmp/soak-bench.$$}" >"$out" 2>&1 || rc=$?
sed -n '/^soak: [0-9]* agents,/,$p' "$out"
exit $rc
