#!/usr/bin/env bash
# Lays out a complete installation of the upgrade service in DIR, beside its platform:
#   DIR/mgr/upgrade/{bin,bin/cascade,config,lang,packages,var/log}
#                                           the service's own tree ("@" is mgr/upgrade/bin);
#                                           DIR/install is a link to it
#   DIR/P2PServer/{P2PServer,conf,data,log} the P2P server, where the service looks for its
#                                           settings ("@/../../../P2PServer/conf/config.json")
#   DIR/root                                system root for fixed absolute paths (UPGRADED_SYSROOT)
#   DIR/cfgc                                configuration-client root (agent_upgrade.conf)
#   DIR/etc/business.ini                    business store (mode 0600): the default database URI
#   DIR/run                                 bus socket and runtime agent table
#   DIR/env                                 the environment for every process of this installation
# usage: install_tree.sh DIR BIN_DIR MONGO_URI DB_NAME
# Existing configuration files are kept, so an operator's edits survive a restart.
set -euo pipefail
dir=$1 bin=$2 uri=$3 db=$4
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/stack.sh
source "$here/scripts/stack.sh"

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# An installation laid out before the service moved under mgr/upgrade keeps its files.
if [ -d "$dir/install" ] && [ ! -L "$dir/install" ] && [ ! -e "$dir/mgr/upgrade" ]; then
  mkdir -p "$dir/mgr"
  mv "$dir/install" "$dir/mgr/upgrade"
fi
mkdir -p "$dir"/mgr/upgrade/bin "$dir"/mgr/upgrade/var/log "$dir"/root/tmp "$dir"/root/data/download/product/edr \
  "$dir"/root/zt/dc/config "$dir"/etc "$dir"/run "$dir"/P2PServer/conf "$dir"/P2PServer/data "$dir"/P2PServer/log
[ -L "$dir/install" ] || ln -s mgr/upgrade "$dir/install"
# The service finds its tree from its own location, so the binary is copied, not linked.
install -m 0755 "$bin/upgraded" "$dir/install/bin/upgraded"
# The tree's files of both install components (dist/tree.list, which the install rules read
# too): configuration and catalogues, and the manager's control script (a stand-in here; the
# service asks it for the machine id), which is always replaced.
grep -v '^[[:space:]]*\(#\|$\)' "$here/dist/tree.list" | while read -r _ f; do
  case "$f" in
    bin/*) install -D -m 0755 "$here/dist/$f" "$dir/install/$f" ;;
    *) [ -e "$dir/install/$f" ] || install -D -m 0644 "$here/dist/$f" "$dir/install/$f" ;;
  esac
done
(cd "$here/dist/packages" && find . -type f) | while read -r f; do
  [ -e "$dir/install/packages/$f" ] || install -D -m 0644 "$here/dist/packages/$f" "$dir/install/packages/$f"
done
(cd "$here/dist/cfgc" && find . -type f) | while read -r f; do
  [ -e "$dir/cfgc/$f" ] || install -D -m 0644 "$here/dist/cfgc/$f" "$dir/cfgc/$f"
done
# Manifests and package files under the fixed download area, below the system root.
(cd "$here/dist/root" && find . -type f) | while read -r f; do
  [ -e "$dir/root/$f" ] || install -D -m 0644 "$here/dist/root/$f" "$dir/root/$f"
done
# The P2P server stand-in, on a port of this installation's own so installations run side by side.
if [ -x "$bin/P2PServer" ]; then install -m 0755 "$bin/P2PServer" "$dir/P2PServer/P2PServer"; fi
if [ ! -e "$dir/P2PServer/conf/config.json" ]; then
  p2p_port=$(stack_free_port)
  sed "s|\"inner_port\": *[0-9]*|\"inner_port\": $p2p_port|" "$here/dist/P2PServer/conf/config.json" \
    > "$dir/P2PServer/conf/config.json"
fi
sed -i "s|^name = .*|name = $db|" "$dir/install/config/mongodb.ini"

umask 077
printf '[mongo]\ndefault_mongodb_url = %s\n' "$uri" > "$dir/etc/business.ini"
chmod 0600 "$dir/etc/business.ini"
umask 022

cat > "$dir/env" <<ENV
export LUM_BUS_SOCKET=$dir/run/bus.sock
export LUM_RDB_PATH=$dir/run/rdb
export LUM_CFGC_ROOT=$dir/cfgc
export LUM_BUSINESS_FILE=$dir/etc/business.ini
export UPGRADED_SYSROOT=$dir/root
ENV
