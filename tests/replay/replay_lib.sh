# SPDX-License-Identifier: Apache-2.0
# Sourced by the replay tests: a recording made live, and replays of it.
#   replay_lib.sh is sourced with $server (zel-devserver) and $pki set.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/devserver-lib.sh"
work=$(mktemp -d)
replay_pid=
trap 'devserver_stop; [[ -n $replay_pid ]] && kill "$replay_pid" 2>/dev/null; rm -rf "$work"' EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }

# record CONFIG FILE: a live server in memory, recording every connection.
record() {
    devserver_start "$server" "$work" --config "$1" --pki-dir "$pki" --fast-hash --record "$2" ||
        fail "the recording server did not start"
}

# replay_start FILE ARGS...: sets replay_port; the log in $work/replay.log.
replay_start() {
    local file=$1
    shift
    rm -f "$work/replay.out"  # the last replay's listening line is not this one's
    "$server" replay "$file" --pki-dir "$pki" --timeout 60 "$@" >"$work/replay.out" 2>"$work/replay.log" &
    replay_pid=$!
    local word number
    for _ in $(seq 300); do
        read -r word _ number _ <"$work/replay.out" 2>/dev/null && [[ $word == listening ]] && break
        kill -0 "$replay_pid" 2>/dev/null || break
        sleep 0.1
    done
    [[ ${word:-} == listening ]] || { cat "$work/replay.log" >&2; fail "the replay did not start"; }
    replay_port=$number
}

# replay_wait: the replay's exit status in replay_status.
replay_wait() {
    replay_status=0
    wait "$replay_pid" || replay_status=$?
    replay_pid=
}
