#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The builder reports each callback, and what it reports is what the world
# holds afterwards. Run through run_example.sh with server/demo.json:
#   builder_test.sh BUILDER WORLD_DOWNLOADER CHECK_JSONL
set -euo pipefail
builder=$1 downloader=$2 check=$3
bob=(--port "$ZEL_PORT" --user bob --password bob-pw --world Harbour)

out=$("$builder" "${bob[@]}")
echo "$out"
id=$(sed -n 's/^add: *success (0), object \([0-9]*\) at (6.0, 0.0, 4.0)$/\1/p' <<< "$out")
[[ -n $id ]] || { echo "no successful add reported"; exit 1; }
for line in "change: success (0), object $id now at (8.0, 0.0, 4.0)" \
            "get:    success (0), object $id 'crate.rwx' at (8.0, 0.0, 4.0) owned by user 2: moved by builder" \
            "delete: success (0), object $id"; do
    grep -Fqx "$line" <<< "$out" || { echo "missing: $line"; exit 1; }
done

# A kept object, with a model name that is not valid UTF-8, must be in the
# world next to the seeded ones; the deleted one must not.
"$builder" "${bob[@]}" --keep --model $'odd\xffname.rwx' > "$ZEL_WORK/keep.out"
cat "$ZEL_WORK/keep.out"
grep -q '^delete:' "$ZEL_WORK/keep.out" && { echo "--keep still deleted the object"; exit 1; }
"$downloader" "${bob[@]}" --radius 1 > "$ZEL_WORK/objects.jsonl"
"${PYTHON:-python3}" "$check" "$ZEL_WORK/objects.jsonl" '[
  {"model": "pier.rwx"}, {"model": "crate.rwx", "description": "a crate"},
  {"model": "odd\u00ffname.rwx", "description": "moved by builder", "owner": 2, "type": 0,
   "position": [8, 0, 4], "rotation": [0, 1, 0, 90], "action": "create color red", "data": "AQIDBA=="}]'
