#!/usr/bin/env bash
# Run one example test against a development server of its own.
#   run_example.sh DEVSERVER CONFIG PKI_DIR COMMAND [ARGS...]
# Starts DEVSERVER with CONFIG, the certificates of PKI_DIR, an in-memory
# database, quick password hashing and free loopback ports, waits until it
# listens, then runs COMMAND with the universe port in $ZEL_PORT (and in
# place of every @PORT@ argument) and a scratch directory in $ZEL_WORK.
# Stops the server afterwards and exits with COMMAND's status.
set -euo pipefail

server=$1 config=$2 pki=$3
shift 3
work=$(mktemp -d)
server_pid=
cleanup() {
    if [[ -n $server_pid ]]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

"$server" serve --config "$config" --pki-dir "$pki" --memory --universe-port 0 --fast-hash --ready-file "$work/ready.json" \
    > "$work/server.out" 2> "$work/server.log" &
server_pid=$!
for _ in $(seq 600); do
    [[ -s $work/ready.json ]] && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
        cat "$work/server.log" >&2
        echo "run_example: the server exited before it was ready" >&2
        exit 1
    fi
    sleep 0.05
done
port=$(sed -n 's/.*"universe_port":\([0-9]*\).*/\1/p' "$work/ready.json")
if [[ -z $port ]]; then
    echo "run_example: no universe port in $(cat "$work/ready.json" 2>/dev/null)" >&2
    exit 1
fi

args=()
for a in "$@"; do args+=("${a//@PORT@/$port}"); done
status=0
ZEL_PORT=$port ZEL_WORK=$work "${args[@]}" || status=$?
if (( status != 0 )); then
    echo "-- server log (last lines)" >&2
    tail -n 20 "$work/server.log" >&2
fi
exit "$status"
