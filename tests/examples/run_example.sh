#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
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
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/devserver-lib.sh"
work=$(mktemp -d)
trap 'devserver_stop; rm -rf "$work"' EXIT

if ! devserver_start "$server" "$work" --config "$config" --pki-dir "$pki" --fast-hash; then
    echo "run_example: the server exited before it was ready" >&2
    exit 1
fi
port=$devserver_port

args=()
for a in "$@"; do args+=("${a//@PORT@/$port}"); done
status=0
ZEL_PORT=$port ZEL_WORK=$work "${args[@]}" || status=$?
if (( status != 0 )); then
    echo "-- server log (last lines)" >&2
    tail -n 20 "$work/server.log" >&2
fi
exit "$status"
