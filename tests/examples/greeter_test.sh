#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The greeter welcomes an arriving avatar and answers its commands, and only
# those; it stops cleanly on SIGTERM. Run through run_example.sh:
#   greeter_test.sh GREETER CHAT_PROBE
set -euo pipefail
greeter=$1 probe=$2
log=$ZEL_WORK/greeter.log

"$greeter" --port "$ZEL_PORT" --user carol --password carol-pw --world Harbour --seconds 120 > "$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 600); do
    grep -q '^greeter is in Harbour as carol$' "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
grep -q '^greeter is in Harbour as carol$' "$log" || { cat "$log"; echo "the greeter did not enter Harbour"; exit 1; }

# Each --expect must match the very next line the greeter says, so a reply
# to "hello there" (not a command) would fail the run.
"$probe" --port "$ZEL_PORT" --user bob --password bob-pw --world Harbour \
    --expect "carol: Welcome to Harbour, bob! Say !help" \
    --say '!help' --expect "carol: bob, I know !help, !time and !where." \
    --move 1.5,0,-2 --say '!where' --expect "carol: bob, you are at (1.5, 0.0, -2.0) in Harbour." \
    --say 'hello there' --say '!time' --expect " UTC on $(date -u +%F)." \
    --say '!help' --expect "carol: bob, I know"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
trap - EXIT
cat "$log"
[[ $status == 0 ]] || { echo "the greeter exited with $status on SIGTERM"; exit 1; }
for line in 'greeted bob \(session [0-9]+\)' 'answered !help from bob' 'answered !where from bob' \
            'answered !time from bob' 'greeter leaves Harbour'; do
    grep -Eqx "$line" "$log" || { echo "missing from the greeter's output: $line"; exit 1; }
done
