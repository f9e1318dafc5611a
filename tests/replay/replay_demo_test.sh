#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The demo, recorded live and replayed to the demo: the same requests and
# the same narration; with another greeting, the first difference is
# reported. Also what the recording file is, and the inputs replay refuses.
#   replay_demo_test.sh DEVSERVER DEMO CONFIG PKI_DIR
server=$1 demo=$2 config=$3 pki=$4
source "$(dirname "${BASH_SOURCE[0]}")/replay_lib.sh"
py=/usr/bin/python3

rec=$work/demo.rec
record "$config" "$rec"
"$demo" --port "$devserver_port" >"$work/live.txt" || fail "the live demo failed"
devserver_stop

# The file is its owner's alone and holds no secret: the passwords appear
# nowhere, the session keys are masked in the fields and zeroed in the bytes.
[[ $(stat -c %a "$rec") == 600 ]] || fail "the recording has mode $(stat -c %a "$rec")"
! grep -q -e alice-pw -e bob-pw "$rec" || fail "a password is in the recording"
"$py" - "$rec" <<'PY' || fail "the recording's contents"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
h = lines[0]
assert (h["format"], h["version"], h["state"]) == ("zel-recording", 1, "seed"), h
assert all(a["password"] == "***" for a in h["seed"]["accounts"])
logins = [l for l in lines[1:] if l.get("kind") == "login" and l["dir"] == "in" and l["on"] == "universe"]
assert sorted(l["fields"]["name"] for l in logins) == ["alice", "bob"], logins
assert all(l["fields"]["password"] == "***" for l in logins)
enters = [l for l in lines[1:] if l.get("kind") == "enter" and l["dir"] == "out"]
world_logins = [l for l in lines[1:] if l.get("kind") == "login" and l["on"] == "world" and l["dir"] == "in"]
assert enters and len(world_logins) == len(enters), (len(enters), len(world_logins))
assert all(l["fields"]["key"] == "***" and l["raw"][4:68] == "0" * 64 for l in enters)
assert all(l["raw"][2:66] == "0" * 64 and l["user"] in ("alice", "bob") for l in world_logins)
chats = [l["fields"]["text"] for l in lines[1:] if l.get("kind") == "chat" and l["dir"] == "in"]
assert chats[0] == "hello bob", chats
times = [l["t"] for l in lines[1:]]
assert times == sorted(times)
PY

# Both bots of the demo under test: what they send and what they are told
# is what they sent and were told live.
replay_start "$rec" --as alice --as bob --speed fast --report "$work/same.json"
"$demo" --port "$replay_port" >"$work/replayed.txt" || { cat "$work/replay.log" >&2; fail "the replayed demo failed"; }
replay_wait
[[ $replay_status == 0 ]] || { cat "$work/replay.log" >&2; fail "the replay exited with $replay_status"; }
# Each bot's own story, in order: the two run in one process, so how their
# lines interleave depends on whose wait came first, live and replayed alike.
by_bot() {
    "$py" -c 'import sys
for line in open(sys.argv[1]):
    who = line.split(" ", 1)[0].removesuffix("\x27s")
    if who in ("alice", "bob"): print(who, line, end="")' "$1" | sort -s -k1,1
}
by_bot "$work/live.txt" >"$work/live.by-bot"
by_bot "$work/replayed.txt" >"$work/replayed.by-bot"
[[ $(wc -l <"$work/live.by-bot") -gt 50 ]] || fail "the live demo told little: $(cat "$work/live.txt")"
diff "$work/live.by-bot" "$work/replayed.by-bot" >&2 || fail "a demo bot saw other events in the replay"
grep -q '"result":"same"' "$work/same.json" || fail "report: $(cat "$work/same.json")"

# A changed bot: its first divergent request is named, in words and in the
# report, with what the recording has there.
replay_start "$rec" --as alice --as bob --speed fast --report "$work/changed.json"
"$demo" --port "$replay_port" --greeting "hello there, bob" >"$work/changed.txt" || true
replay_wait
cat "$work/replay.log" >&2
[[ $replay_status == 3 ]] || fail "the changed demo's replay exited with $replay_status, not 3"
grep -q "first difference: alice's request [0-9]* on the world connection" "$work/replay.log" ||
    fail "no first difference on standard error"
"$py" - "$work/changed.json" <<'PY' || fail "the changed demo's report: $(cat "$work/changed.json")"
import json, sys
r = json.load(open(sys.argv[1]))
d = r["first_difference"]
assert r["result"] == "differs" and d["account"] == "alice" and d["connection"] == "world", r
assert d["expected"] == {"kind": "chat", "fields": {"text": "hello bob"}}, d
assert d["got"] == {"kind": "chat", "fields": {"text": "hello there, bob"}}, d
assert d["time_ms"] >= 0 and d["recorded_time_ms"] > 0
PY

# The recording never replaces a file, nor follows a symlink into one.
echo precious >"$work/victim"
ln -s "$work/victim" "$work/link.rec"
for target in "$work/link.rec" "$work/victim"; do
    if "$server" serve --memory --universe-port 0 --config "$config" --pki-dir "$pki" \
            --record "$target" >/dev/null 2>"$work/refused.log"; then
        fail "serve recorded to $target, which exists"
    fi
    grep -q "never replaces a file" "$work/refused.log" || fail "refusal: $(cat "$work/refused.log")"
done
[[ $(cat "$work/victim") == precious ]] || fail "the file behind the symlink changed"

# Inputs replay refuses, with the words that say why (exit status 2).
header=$(head -n 1 "$rec")
open='{"t":1,"conn":1,"on":"universe","dir":"open","peer":"x"}'
cases=(
    ""                                                    "is empty"
    "not json"                                            "line 1: not JSON"
    '{"format":"other","version":1}'                      "not a zel recording"
    "${header/\"version\":1/\"version\":2}"               "version 2; this replay reads version 1"
    "${header/\"state\":\"seed\"/\"state\":\"database\"}" "record with --memory"
    "$header"                                             "holds no session"
    "$header"$'\n'"$open"$'\n''{"t":0.5,"conn":1,"on":"universe","dir":"close"}' "line 3: the time goes backwards"
    "$header"$'\n''{"t":1,"conn":7,"on":"universe","dir":"in","kind":"chat","type":12,"raw":"0c"}' "line 2: connection 7 was never opened"
    "$header"$'\n'"$open"$'\n''{"t":2,"conn":1,"on":"universe","dir":"in","kind":"login","type":2,"raw":"zz"}' "line 3: \"raw\" is not the hex"
    "$header"$'\n'"$open"$'\n''{"t":2,"conn":1,"on":"universe","dir":"in","kind":"login","type":2,"raw":"0c00"}' "line 3: \"raw\" is of another type"
    "$header"$'\n'"$open"$'\n''{"t":2,"conn":1,"on":"universe","dir":"in","kind":"login","type":2}' "line 3: a request without its raw bytes"
    "$header"$'\n'"$open"$'\n''{"t":2,"conn":1,"on":"space","dir":"in"}' "line 3: \"on\" must be"
    "$header"$'\n'"$open"$'\n''{"t":2,"conn":1,"on":"universe","dir":"in","ki' "line 3: not JSON (the file may be cut short)"
)
for ((i = 0; i < ${#cases[@]}; i += 2)); do
    bad=$work/bad-$i.rec
    printf '%s' "${cases[i]}" >"$bad"
    [[ -z ${cases[i]} ]] || echo >>"$bad"
    status=0
    "$server" replay "$bad" --pki-dir "$pki" --timeout 5 >/dev/null 2>"$work/bad.log" || status=$?
    [[ $status == 2 ]] || fail "case $((i / 2)): exit status $status, not 2"
    grep -qF -- "${cases[i + 1]}" "$work/bad.log" || fail "case $((i / 2)): said $(cat "$work/bad.log")"
done
status=0
"$server" replay "$rec" --as nobody --pki-dir "$pki" >/dev/null 2>"$work/bad.log" || status=$?
[[ $status == 2 ]] && grep -q "has no request of nobody" "$work/bad.log" || fail "--as nobody: $status $(cat "$work/bad.log")"
status=0
"$server" replay "$work/missing.rec" --pki-dir "$pki" >/dev/null 2>"$work/bad.log" || status=$?
[[ $status == 2 ]] && grep -q "cannot read" "$work/bad.log" || fail "a missing file: $status $(cat "$work/bad.log")"
# No bot under test comes: a failure of its own (1), said in words.
status=0
"$server" replay "$rec" --pki-dir "$pki" --timeout 1 >/dev/null 2>"$work/bad.log" || status=$?
[[ $status == 1 ]] && grep -q "no bot under test logged in" "$work/bad.log" || fail "no bot: $status $(cat "$work/bad.log")"
echo "replay of the demo: same requests and narration; the changed greeting reported; refusals hold"
