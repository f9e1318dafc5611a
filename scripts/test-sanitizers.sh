#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The same tests built with the address and undefined-behaviour sanitizers;
# the address sanitizer's leak checker fails any test that leaks.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$root/build-asan"
bash "$root/scripts/setup.sh"
# -O1 and line tables only (-g1): the sanitizers' own recommendation, and
# half the compile time of -O2 -g. Reports keep their functions, files and
# lines; what goes is the debugger's view of variables, and a test that
# fails here can be rebuilt with -g to step through it.
flags="-O1 -g1 -DNDEBUG"
# Ninja on a new build directory (it schedules the build better than make);
# an existing one keeps the generator it was made with.
generator=()
[[ -f $dir/CMakeCache.txt ]] || generator=(-G Ninja)
bash "$root/scripts/build.sh" "$dir" "${generator[@]}" -DZEL_SANITIZE=ON -DZEL_WARNINGS_AS_ERRORS=ON \
  -DZEL_BUILD_BENCHMARKS=OFF "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags"
cd "$dir"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# As many tests at a time as in test.sh (see there).
ctest --output-on-failure -j "${ZEL_TEST_JOBS:-4}" --timeout 600
