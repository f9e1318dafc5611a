#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The steadfast bot stays in its world through two restarts of its server
# on the same port, and gives up at once when its password no longer works.
#   steadfast_bot_test.sh BOT DEVSERVER CONFIG PKI_DIR
set -euo pipefail
bot=$1 server=$2 config=$3 pki=$4
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/devserver-lib.sh"
work=$(mktemp -d)
bot_pid=
trap '[[ -n $bot_pid ]] && kill "$bot_pid" 2>/dev/null; devserver_stop; rm -rf "$work"' EXIT

devserver_start "$server" "$work" --config "$config" --pki-dir "$pki" --fast-hash
port=$devserver_port

# Starts the server again on the port the bot knows.
restart() {
    "$server" serve --memory --universe-port "$port" --config "$1" --pki-dir "$pki" --fast-hash \
        >"$work/server.out" 2>>"$work/server.log" &
    devserver_pid=$!
    for _ in $(seq 300); do
        grep -q '^listening' "$work/server.out" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "the server did not start again"; cat "$work/server.log"; exit 1
}

# Waits until the bot's output has the line count times (a minute at most:
# under valgrind the bot is many times slower).
await() {
    for _ in $(seq 600); do
        (( $(grep -c "$1" "$work/bot.out" || true) >= $2 )) && return 0
        sleep 0.1
    done
    echo "no '$1' (x$2) from the bot:"; cat "$work/bot.out"; exit 1
}

"$bot" --port "$port" --user carol --password carol-pw --world Harbour --seconds 60 \
    --longest-delay 3000 >"$work/bot.out" 2>&1 &
bot_pid=$!
await '^entered Harbour as carol' 1
# The second restart follows the first return at once: that loss counts as
# one more attempt of the same restoration, not as the first of a new one.
for round in 1 2; do
    devserver_stop
    await '^lost the world' "$round"
    if (( round == 1 )); then
        await '^reconnecting: attempt 1 in [0-9]* ms after a .* failure: connection error (9): ' 1
    else
        await '^reconnecting: attempt [2-9][0-9]* in [0-9]* ms after a .* failure: .* s after it was restored' 1
    fi
    sleep 1
    restart "$config"
    await '^restored: back in Harbour' "$round"
done

# A restart where carol's password was changed: the login fails for good.
devserver_stop
changed="$work/changed.json"
sed 's/"carol-pw"/"carol-new-pw"/' "$config" > "$changed"
grep -q carol-new-pw "$changed"
restart "$changed"
status=0
wait "$bot_pid" || status=$?
bot_pid=
cat "$work/bot.out"
grep -q '^gave up after [0-9]* attempt(s): invalid login .* (5): .*wrong user name or password' \
    "$work/bot.out"
[[ $status == 2 ]] || { echo "exit status $status, not 2"; exit 1; }
