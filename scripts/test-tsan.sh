#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Instances on different threads, built with ThreadSanitizer: the test of
# eight threads connecting, shaking hands and talking at once, where any
# unlocked shared state is a report and fails it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
dir="$root/build-tsan"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_THREAD_SANITIZE=ON \
  -DZEL_WARNINGS_AS_ERRORS=ON -DZEL_BUILD_SERVER=OFF -DZEL_BUILD_EXAMPLES=OFF \
  -DZEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j "${ZEL_JOBS:-2}" --target zel_threads_tests
cd "$dir"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
ctest --output-on-failure -R '^Threads\.' --timeout 300
