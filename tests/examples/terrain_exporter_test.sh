#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# terrain_exporter's picture decodes and every pixel is the scaled height of
# its terrain cell. Run through run_example.sh:
#   terrain_exporter_test.sh TERRAIN_EXPORTER CHECK_PNG CASE...
# CASE is world:radius:check-case, e.g. Harbour:1:harbour1 (see check_png.py).
set -euo pipefail
exporter=$1 check=$2
shift 2
for c in "$@"; do
    IFS=: read -r world radius name <<< "$c"
    echo "== $world, radius $radius"
    "$exporter" --port "$ZEL_PORT" --user carol --password carol-pw --world "$world" --radius "$radius" \
        --output "$ZEL_WORK/$name.png"
    "${PYTHON:-python3}" "$check" "$ZEL_WORK/$name.png" "$name"
done
