#!/usr/bin/env bash
# Lays out a complete installation of the upgrade service in DIR, beside its platform:
#   DIR/install/{bin,config,lang,var/log}   the service's own tree ("@" is install/bin)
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

mkdir -p "$dir"/install/bin "$dir"/install/var/log "$dir"/root/tmp "$dir"/root/data/download/product/edr \
  "$dir"/root/zt/dc/config "$dir"/etc "$dir"/run
dir=$(cd "$dir" && pwd)
# The service finds its tree from its own location, so the binary is copied, not linked.
install -m 0755 "$bin/upgraded" "$dir/install/bin/upgraded"
for sub in config lang; do
  (cd "$here/dist/$sub" && find . -type f) | while read -r f; do
    [ -e "$dir/install/$sub/$f" ] || install -D -m 0644 "$here/dist/$sub/$f" "$dir/install/$sub/$f"
  done
done
(cd "$here/dist/cfgc" && find . -type f) | while read -r f; do
  [ -e "$dir/cfgc/$f" ] || install -D -m 0644 "$here/dist/cfgc/$f" "$dir/cfgc/$f"
done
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
