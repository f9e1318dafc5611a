#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Ghosts: a greeter (carol) and a visitor (bob) are recorded live; replayed
# with bob under test, the recorded greeter greets and answers him again,
# at recorded speed and as fast as he keeps up; a bob that walks elsewhere
# is told where he first differed.
#   replay_ghost_test.sh DEVSERVER GREETER CHAT_PROBE CONFIG PKI_DIR
server=$1 greeter=$2 probe=$3 config=$4 pki=$5
source "$(dirname "${BASH_SOURCE[0]}")/replay_lib.sh"
py=/usr/bin/python3

visit() { # PORT X: bob's visit, walking to (X, 0, -2)
    "$probe" --port "$1" --user bob --password bob-pw --world Harbour --timeout 5 \
        --expect "carol: Welcome to Harbour, bob! Say !help" \
        --say '!help' --expect "carol: bob, I know !help, !time and !where." \
        --move "$2,0,-2" --say '!where' --expect "carol: bob, you are at ($2, 0.0, -2.0) in Harbour."
}

rec=$work/visit.rec
record "$config" "$rec"
"$greeter" --port "$devserver_port" --user carol --password carol-pw --world Harbour --seconds 60 >"$work/greeter.log" 2>&1 &
greeter_pid=$!
for _ in $(seq 300); do
    grep -q '^greeter is in Harbour as carol$' "$work/greeter.log" && break
    sleep 0.05
done
visit "$devserver_port" 1.5 >"$work/live.txt" || { cat "$work/live.txt" "$work/greeter.log" >&2; fail "the live visit failed"; }
kill -TERM "$greeter_pid"
wait "$greeter_pid" || fail "the greeter exited with $?"
devserver_stop

# Nobody but bob connects to the replay: every line of carol's comes from
# the ghost, in order, and bob's own requests are those recorded.
for speed in recorded fast; do
    replay_start "$rec" --as bob --speed "$speed" --report "$work/$speed.json"
    visit "$replay_port" 1.5 >"$work/$speed.txt" || { cat "$work/$speed.txt" "$work/replay.log" >&2; fail "bob's visit to the $speed replay failed"; }
    replay_wait
    [[ $replay_status == 0 ]] || { cat "$work/replay.log" >&2; fail "the $speed replay exited with $replay_status"; }
    diff "$work/live.txt" "$work/$speed.txt" >&2 || fail "bob heard other lines in the $speed replay"
done

# A bob that walks to another place: the walk is the first difference.
replay_start "$rec" --as bob --speed fast --report "$work/changed.json"
visit "$replay_port" 2.5 >"$work/changed.txt" || true
replay_wait
[[ $replay_status == 3 ]] || { cat "$work/replay.log" >&2; fail "the changed visit's replay exited with $replay_status"; }
"$py" - "$work/changed.json" <<'PY' || fail "the changed visit's report: $(cat "$work/changed.json")"
import json, sys
d = json.load(open(sys.argv[1]))["first_difference"]
assert (d["account"], d["connection"]) == ("bob", "world"), d
assert d["expected"]["kind"] == d["got"]["kind"] == "avatar-change", d
assert d["expected"]["fields"]["x"] == 1.5 and d["got"]["fields"]["x"] == 2.5, d
PY
echo "ghosts: the recorded greeter answered bob again; the changed walk was reported"
