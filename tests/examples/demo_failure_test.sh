#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# In a universe that lacks the demonstration worlds the demo must stop at
# the first check that fails, say which, and exit 1. Run through
# run_example.sh with tests/examples/extra.json:
#   demo_failure_test.sh DEMO
set -euo pipefail
status=0
out=$("$1" --port "$ZEL_PORT" --timeout 5 2>&1) || status=$?
echo "$out"
[[ $status == 1 ]] || { echo "expected exit status 1, got $status"; exit 1; }
grep -q '^demo: FAILED: the world list lacks Harbour or Meadow (after [0-9]* successful checks)$' <<< "$out" ||
    { echo "the failure was not reported"; exit 1; }
# It stopped there: nobody entered a world.
! grep -q 'enters' <<< "$out" || { echo "the demo went on after a failed check"; exit 1; }
