#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The poll console prints what others say, says what is typed on its
# standard input, and leaves at the end of that input. Run through
# run_example.sh:
#   loop_poll_test.sh LOOP_POLL CHAT_PROBE
set -euo pipefail
console=$1 probe=$2
log=$ZEL_WORK/poll.log
mkfifo "$ZEL_WORK/typed"

"$console" --port "$ZEL_PORT" --user carol --password carol-pw --world Harbour < "$ZEL_WORK/typed" > "$log" 2>&1 &
pid=$!
exec 3> "$ZEL_WORK/typed"  # the keyboard: open until the end of the test
probe_pid=
trap 'exec 3>&-; kill "$pid" $probe_pid 2>/dev/null || true' EXIT
for _ in $(seq 600); do
    grep -q '^loop_poll is in Harbour as carol$' "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
grep -q '^loop_poll is in Harbour as carol$' "$log" || { cat "$log"; echo "the console did not enter Harbour"; exit 1; }

"$probe" --port "$ZEL_PORT" --user bob --password bob-pw --world Harbour \
    --say 'hello console' --expect "carol: typed on the console" > "$ZEL_WORK/probe.log" 2>&1 &
probe_pid=$!
for _ in $(seq 400); do
    grep -q '^bob: hello console$' "$log" && break
    sleep 0.05
done
grep -q '^bob: hello console$' "$log" || { cat "$log" "$ZEL_WORK/probe.log"; echo "the console did not print bob's line"; exit 1; }
# Typed in two pieces: only the newline completes a line.
printf 'typed on ' >&3
sleep 0.2
printf 'the console\n' >&3
status=0
wait "$probe_pid" || status=$?
probe_pid=
[[ $status == 0 ]] || { cat "$log" "$ZEL_WORK/probe.log"; echo "the probe did not hear the typed line"; exit 1; }

exec 3>&-  # end of input: the console leaves
status=0
for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
wait "$pid" || status=$?
trap - EXIT
cat "$log"
[[ $status == 0 ]] || { echo "the console exited with $status at the end of its input"; exit 1; }
grep -qx 'loop_poll leaves Harbour' "$log" || { echo "no clean leave"; exit 1; }
