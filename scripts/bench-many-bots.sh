#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts a development server with N bot accounts and a plain world on
# loopback, runs the many-bots benchmark against it, and stops the server.
#   bash scripts/bench-many-bots.sh [bots] [moves]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bots="${1:-100}"
moves="${2:-20}"
build="$root/build"
cmake --build "$build" --target zel-devserver zel_many_bots -j "${ZEL_JOBS:-2}" >/dev/null
source "$root/scripts/devserver-lib.sh"
work="$(mktemp -d)"
trap 'devserver_stop; rm -rf "$work"' EXIT
python3 - "$bots" > "$work/config.json" <<'PY'
import json, sys
n = int(sys.argv[1])
print(json.dumps({
    "accounts": [{"name": f"bot{i}", "password": "bot-pw"} for i in range(n)],
    "worlds": [{"name": "Arena", "tls": False, "port": 0}],
    "limits": {"max_connections": 4 * n + 100},
}))
PY
devserver_start "$build/server/zel-devserver" "$work" --config "$work/config.json" \
  --fast-hash --pki-dir "$root/.deps/pki" --quiet
"$build/bench/zel_many_bots" --port "$devserver_port" --bots "$bots" --moves "$moves" --world Arena
