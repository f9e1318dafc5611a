#!/usr/bin/env bash
# Starts a development server with N bot accounts and a plain world on
# loopback, runs the many-bots benchmark against it, and stops the server.
#   bash scripts/bench-many-bots.sh [bots] [moves]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bots="${1:-100}"
moves="${2:-20}"
build="$root/build"
cmake --build "$build" --target zel-devserver zel_many_bots -j "${ZEL_JOBS:-2}" >/dev/null
work="$(mktemp -d)"
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
python3 - "$bots" > "$work/config.json" <<'PY'
import json, sys
n = int(sys.argv[1])
print(json.dumps({
    "accounts": [{"name": f"bot{i}", "password": "bot-pw"} for i in range(n)],
    "worlds": [{"name": "Arena", "tls": False, "port": 0}],
    "limits": {"max_connections": 4 * n + 100},
}))
PY
"$build/server/zel-devserver" serve --config "$work/config.json" --memory --universe-port 0 \
  --fast-hash --pki-dir "$root/.deps/pki" --ready-file "$work/ready" --quiet 2>"$work/server.log" &
server=$!
for _ in $(seq 1 300); do [ -s "$work/ready" ] && break; sleep 0.1; done
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["universe_port"])' "$work/ready")
"$build/bench/zel_many_bots" --port "$port" --bots "$bots" --moves "$moves" --world Arena
