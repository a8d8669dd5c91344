#!/bin/sh
# Stand-in for the management server's control script, with the one command the upgrade service
# uses:
#   mgr_ctrl.sh --get_machineID   prints this manager's machine id, without a newline
# The id is the first line of <installation>/config/machine_id when that file holds one, else of
# /etc/machine-id (blanks removed). Exit status: 0 id printed, 1 no id found, 2 usage error.
set -u
case "${1:-}" in
  --get_machineID) ;;
  *) echo "usage: mgr_ctrl.sh --get_machineID" >&2; exit 2 ;;
esac
# The script lives in <installation>/bin/cascade. CDPATH cleared: with it, cd would look up a
# relative directory elsewhere and print it.
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd) || exit 1
install_dir=$(dirname -- "$(dirname -- "$here")")
for file in "$install_dir/config/machine_id" /etc/machine-id; do
  [ -r "$file" ] || continue
  id=$(head -n 1 -- "$file" | tr -d ' \t\r\n')
  if [ -n "$id" ]; then
    printf '%s' "$id"
    exit 0
  fi
done
echo "mgr_ctrl.sh: no machine id in $install_dir/config/machine_id or /etc/machine-id" >&2
exit 1
