#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Everything from a fresh machine to green tests: set-up, a build with
# warnings as errors, then every test (unit, integration, server, end-to-end).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build" -DZEL_WARNINGS_AS_ERRORS=ON
cd "$root/build"
# Four tests at a time on two cores: most wait on a server or a timer (two
# wait out a server's idle limit for a minute); those that keep the cores
# busy count as two jobs each (their PROCESSORS property).
ctest --output-on-failure -j "${ZEL_TEST_JOBS:-4}" --timeout 300
