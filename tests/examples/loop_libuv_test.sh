#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The libuv bot runs its session inside uv_run beside a timer of its own:
# it greets, answers !ticks with a count that its timer advances meanwhile,
# and stops cleanly on SIGTERM. Run through run_example.sh:
#   loop_libuv_test.sh LOOP_LIBUV CHAT_PROBE
set -euo pipefail
bot=$1 probe=$2
log=$ZEL_WORK/libuv.log

"$bot" --port "$ZEL_PORT" --user carol --password carol-pw --world Harbour --seconds 120 > "$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 600); do
    grep -q '^loop_libuv is in Harbour as carol$' "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
grep -q '^loop_libuv is in Harbour as carol$' "$log" || { cat "$log"; echo "the bot did not enter Harbour"; exit 1; }

# Asked twice, half a second apart: the timer went on ticking between.
for visit in 1 2; do
    "$probe" --port "$ZEL_PORT" --user bob --password bob-pw --world Harbour \
        --expect "carol: Hello bob, from a libuv loop." \
        --say '!ticks' --expect "carol: bob, my timer has ticked"
    [[ $visit == 2 ]] || sleep 0.5
done

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
trap - EXIT
cat "$log"
[[ $status == 0 ]] || { echo "the bot exited with $status on SIGTERM"; exit 1; }
ticks=($(sed -n 's/^answered !ticks at tick \([0-9]*\)$/\1/p' "$log"))
(( ${#ticks[@]} == 2 )) || { echo "expected two answers to !ticks"; exit 1; }
(( ticks[1] > ticks[0] )) || { echo "the timer did not tick during the session"; exit 1; }
grep -Eqx 'loop_libuv leaves Harbour after [1-9][0-9]* ticks' "$log" || { echo "no clean leave"; exit 1; }
