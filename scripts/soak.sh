#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts a development server in memory on loopback and runs the soak
# program against it (bench/soak.cpp), then stops the server. Any further
# arguments go to zel_soak.
#   bash scripts/soak.sh [--build-dir DIR] [--no-build] [zel_soak options]
#   bash scripts/soak.sh --cycles 1000            # the full run
#   bash scripts/soak.sh --cycles 1000 --reuse    # one instance, reconnected
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
do_build=1
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ "$do_build" = 1 ]; then
  cmake --build "$build" --target zel-devserver zel_soak -j "${ZEL_JOBS:-2}" >/dev/null
fi
pki="$(sed -n 's/^ZEL_PKI_DIR:PATH=//p' "$build/CMakeCache.txt")"
pki="${pki:-$root/.deps/pki}"
source "$root/scripts/devserver-lib.sh"
work="$(mktemp -d)"
trap 'devserver_stop; rm -rf "$work"' EXIT
cat > "$work/config.json" <<'JSON'
{
  "tls_world_host": "localhost",
  "accounts": [{"name": "alice", "password": "alice-pw"}, {"name": "bob", "password": "bob-pw"}],
  "worlds": [
    {"name": "Harbour", "tls": true, "owner": "alice", "port": 0,
     "objects": [{"model": "pier.rwx", "x": 2, "y": 0, "z": 3}],
     "terrain": [{"tile_x": 0, "tile_z": 0, "node_x": 0, "node_z": 0, "height": 0.5, "texture": 2}]},
    {"name": "Meadow", "tls": false, "owner": "bob", "port": 0, "public": ["build"]}
  ]
}
JSON
devserver_start "$build/server/zel-devserver" "$work" --config "$work/config.json" \
  --fast-hash --pki-dir "$pki" --quiet
"$build/tests/faults/zel_soak" --port "$devserver_port" "${args[@]}"
