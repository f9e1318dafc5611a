#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configure and build into a build directory: build.sh [build-dir] [extra cmake args...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build}"
shift || true
# A new directory gets Ninja (quicker to configure and to schedule); one made
# with another generator keeps it, as CMake cannot switch.
generator=()
[[ ! -f $dir/CMakeCache.txt ]] && command -v ninja >/dev/null && generator=(-G Ninja)
# Line tables (-g1) are what stack traces, valgrind and perf use; full debug
# information would make the compile a third slower. Later arguments win.
flags="-O2 -g1 -DNDEBUG"
# Tests and benchmarks by name: the demonstration leaves them out of a build
# directory it configures first, and this one then adds them.
cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" \
    -DZEL_BUILD_TESTS=ON -DZEL_BUILD_BENCHMARKS=ON "$@" >/dev/null
cmake --build "$dir" -j "${ZEL_JOBS:-2}"
ln -sf "$dir/compile_commands.json" "$root/compile_commands.json" 2>/dev/null || true
