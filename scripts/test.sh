#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Everything from a fresh machine to green tests: set-up, a build with
# warnings as errors, then every test (unit, integration, server, end-to-end).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build" -DZEL_WARNINGS_AS_ERRORS=ON
cd "$root/build"
ctest --output-on-failure -j "${ZEL_JOBS:-2}" --timeout 300
