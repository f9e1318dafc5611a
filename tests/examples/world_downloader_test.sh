#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# world_downloader writes exactly the objects of the scanned square, one
# JSON line each, with every text escaped. Run through run_example.sh:
#   world_downloader_test.sh WORLD_DOWNLOADER CHECK_JSONL demo|extra
set -euo pipefail
downloader=$1 check=$2

pier='{"model": "pier.rwx", "description": "the old pier", "position": [2, 0, 3], "type": 0, "owner": 1,
       "action": "", "data": ""}'
crate='{"model": "crate.rwx", "description": "a crate", "action": "activate sign hello",
        "position": [5.5, 0.5, 7], "type": 1, "owner": 1}'
lighthouse='{"model": "lighthouse.rwx", "position": [31, 0, -12], "rotation": [0, 0, 0, 45]}'
odd='{"model": "odd.rwx",
      "description": "say \"hi\" \\ back\\slash\nnew line\ttab \u0001 caf\u00e9 \ud83c\udf0a",
      "action": "</script>", "data": "cmF3IGJ5dGVzOiDDqQ==", "position": [-3.25, 1, -0.5]}'

# world|radius|expected objects; the radius decides whether the lighthouse
# in cell (3, -2) is included, and 2,601 cells are more queries than the
# server takes from one client in a second. The set is chosen by the third argument,
# after the server's configuration: demo (server/demo.json) or extra
# (tests/examples/extra.json).
if [[ $3 == demo ]]; then
    cases=(
        "Harbour|4|[$pier, $crate, $lighthouse]"
        "Harbour|2|[$pier, $crate]"
        "Harbour|25|[$pier, $crate, $lighthouse]"
        "Meadow|1|[{\"model\": \"tree.rwx\", \"position\": [1, 0, 1], \"owner\": 2}, {\"model\": \"bench.rwx\", \"position\": [14, 0, 2]}]"
        "Meadow|0|[{\"model\": \"tree.rwx\"}]"
    )
else
    cases=("Closed|1|[$odd]" "Closed|0|[]")
fi
for c in "${cases[@]}"; do
    world=${c%%|*} rest=${c#*|}
    radius=${rest%%|*} expected=${rest#*|}
    echo "== $world, radius $radius"
    "$downloader" --port "$ZEL_PORT" --user carol --password carol-pw --world "$world" --radius "$radius" \
        > "$ZEL_WORK/objects.jsonl" 2> "$ZEL_WORK/progress.txt"
    cat "$ZEL_WORK/progress.txt"
    cells=$(( (2 * radius + 1) * (2 * radius + 1) ))
    # Not a terminal: no bar at all, only what went wrong (nothing here).
    if grep -q "scanning" "$ZEL_WORK/progress.txt"; then echo "progress drawn into a file"; exit 1; fi
    "${PYTHON:-python3}" "$check" "$ZEL_WORK/objects.jsonl" "$expected"
done

# On a terminal the bar is drawn on standard error, up to the whole area,
# with objects, bytes and the time left, while standard output stays JSON.
if [[ $3 == demo ]]; then
    "${PYTHON:-python3}" "$(dirname "$0")/pty_progress.py" "] 81/81 cells, 3 objects" \
        "$downloader" --port "$ZEL_PORT" --user carol --password carol-pw --world Harbour --radius 4
fi
