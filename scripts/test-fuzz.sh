#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers, leak checking on) in build-fuzz and runs each for a bounded
# time from its committed corpus; any crash, leak, timeout or sanitizer
# report fails. New corpus entries go to a scratch directory, so the
# committed corpus stays as it is.
#   ZEL_FUZZ_SECONDS  seconds per target (default 25)
#   ZEL_FUZZ_TARGETS  targets to run (default: stream reader enter)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
seconds="${ZEL_FUZZ_SECONDS:-25}"
read -r -a targets <<< "${ZEL_FUZZ_TARGETS:-stream reader enter}"

bash "$root/scripts/setup.sh"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DZEL_BUILD_FUZZERS=ON -DZEL_WARNINGS_AS_ERRORS=ON \
  -DZEL_BUILD_BENCHMARKS=OFF -DZEL_BUILD_EXAMPLES=OFF -DZEL_BUILD_SERVER=OFF "${launcher[@]}" >/dev/null
binaries=()
for t in "${targets[@]}"; do binaries+=("zel_${t}_fuzzer"); done
cmake --build "$build" -j "${ZEL_JOBS:-2}" --target "${binaries[@]}"

export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One target per core at a time: libFuzzer runs on one thread, so each
# target still has a whole core for its whole time.
fuzz() {
  local t=$1 rc=0
  mkdir -p "$work/$t"
  # -close_fd_mask=1: the library's diagnostics on standard output would
  # slow the run down; findings are reported on standard error.
  "$build/fuzz/zel_${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/fuzz/$t-" \
    "$work/$t" "$root/fuzz/corpus/$t" > "$work/$t.log" 2>&1 || rc=$?
  echo "$rc" > "$work/$t.status"
}
cores="${ZEL_JOBS:-2}"
for t in "${targets[@]}"; do
  while (( $(jobs -rp | wc -l) >= cores )); do wait -n || true; done
  echo "== fuzzing $t for ${seconds} s"
  fuzz "$t" &
done
wait
status=0
for t in "${targets[@]}"; do
  if [[ $(cat "$work/$t.status" 2>/dev/null) != 0 ]]; then
    tail -n 60 "$work/$t.log" >&2
    echo "test-fuzz: $t found a fault; the input is in $build/fuzz/$t-*" >&2
    status=1
    continue
  fi
  echo "== $t"
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)|DONE' "$work/$t.log" || true
done
exit "$status"
