#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# In a world where nobody may build, the builder reports the refusal and
# fails. Run through run_example.sh with tests/examples/extra.json:
#   builder_refused_test.sh BUILDER
set -euo pipefail
status=0
out=$("$1" --port "$ZEL_PORT" --user bob --password bob-pw --world Closed) || status=$?
echo "$out"
[[ $status == 1 ]] || { echo "expected exit status 1, got $status"; exit 1; }
grep -Fqx "add:    not allowed (13)" <<< "$out" || { echo "the refusal was not reported"; exit 1; }
