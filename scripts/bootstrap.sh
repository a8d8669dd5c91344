#!/usr/bin/env bash
# Installs what a fresh machine lacks to build, run and test upgraded. Idempotent: a second run
# checks and installs nothing.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libmongoc-dev libbson-dev libprotobuf-dev protobuf-compiler libcurl4-openssl-dev
  libjansson-dev libuv1-dev libinih-dev libspdlog-dev liblmdb-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  procps
  libsystemd-dev dpkg-dev
  postgresql acl util-linux
  valgrind
  faketime libfaketime
)
FERRETDB_VERSION=v1.24.2
PY_PACKAGES=(pytest pymongo prometheus_client)

say() { printf 'bootstrap: %s\n' "$*" >&2; }

sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# A Python already on the machine (pyenv, venv) is used as it is.
command -v python3 >/dev/null 2>&1 || APT_PACKAGES+=(python3 python3-pip)
python3 -m pip --version >/dev/null 2>&1 || APT_PACKAGES+=(python3-pip)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing system packages: ${missing[*]}"
  sudo_if_needed apt-get update -qq
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# FerretDB (database for development, tests, the demo and the benchmarks, over a private
# PostgreSQL cluster that scripts/stack.sh runs), built from its Go module.
ferretdb_ok() {
  local bin out
  bin=$(command -v ferretdb) || return 1
  # Read to its end before looking: a reader that stops at the first match (grep -q) can kill
  # the writer with SIGPIPE, which pipefail reports as a failed check.
  out=$("$bin" --version 2>/dev/null) || return 1
  [[ $'\n'"$out"$'\n' == *$'\n'"version: ${FERRETDB_VERSION}"$'\n'* ]]
}
if ! ferretdb_ok; then
  if [ -w /usr/local/bin ]; then gobin=/usr/local/bin; else gobin="$HOME/.local/bin"; mkdir -p "$gobin"; fi
  if ! command -v go >/dev/null 2>&1; then
    say "installing Go"
    sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq golang-go >/dev/null
  fi
  say "building FerretDB ${FERRETDB_VERSION} into ${gobin} (takes a minute)"
  # The module as published lacks build/version/version.txt, without which the binary refuses to
  # start; build a copy of it with that file written.
  go mod download "github.com/FerretDB/FerretDB@${FERRETDB_VERSION}"
  src=$(go list -m -f '{{.Dir}}' "github.com/FerretDB/FerretDB@${FERRETDB_VERSION}" 2>/dev/null || true)
  [ -n "$src" ] || src="$(go env GOMODCACHE)/github.com/!ferret!d!b/!ferret!d!b@${FERRETDB_VERSION}"
  work=$(mktemp -d)
  cp -r "$src/." "$work/"
  chmod -R u+w "$work"
  echo "${FERRETDB_VERSION}" > "$work/build/version/version.txt"
  (cd "$work" && GOFLAGS=-mod=mod go build -o "$gobin/ferretdb" ./cmd/ferretdb)
  rm -rf "$work"
  export PATH="$gobin:$PATH"
  ferretdb_ok || { say "FerretDB ${FERRETDB_VERSION} did not install"; exit 1; }
fi

# Python packages for the end-to-end tests.
py_missing=()
for p in "${PY_PACKAGES[@]}"; do
  python3 -c "import $p" >/dev/null 2>&1 || py_missing+=("$p")
done
if [ ${#py_missing[@]} -gt 0 ]; then
  say "installing Python packages: ${py_missing[*]}"
  python3 -m pip install -q "${py_missing[@]}" 2>/dev/null \
    || python3 -m pip install -q --break-system-packages "${py_missing[@]}"
fi
