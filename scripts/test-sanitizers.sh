#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The same tests built with the address and undefined-behaviour sanitizers;
# the address sanitizer's leak checker fails any test that leaks.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build-asan" -DZEL_SANITIZE=ON -DZEL_WARNINGS_AS_ERRORS=ON \
  -DZEL_BUILD_BENCHMARKS=OFF
cd "$root/build-asan"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
ctest --output-on-failure -j "${ZEL_JOBS:-2}" --timeout 600
