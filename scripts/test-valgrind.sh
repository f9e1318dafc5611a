#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The test suite under valgrind's memcheck, on the plain build of test.sh
# (no sanitizers; rebuilt only if out of date). Any memcheck error or
# definite/indirect leak fails the test that shows it, and its memcheck log
# is printed.
#
# The unit, integration and test-support binaries run whole, two shards in
# parallel: they need nothing outside the process, and starting valgrind
# once per test case (as ctest does) would cost far more than the tests.
# The end-to-end, example and fuzz-replay tests run through ctest -T memcheck.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZEL_VALGRIND_BUILD:-$root/build}"
bash "$root/scripts/setup.sh"
# Valgrind makes the programs 20-50 times slower: the example and replay
# tests get longer limits for this run, and their usual ones afterwards.
bash "$root/scripts/build.sh" "$build" -DZEL_WARNINGS_AS_ERRORS=ON \
  -DZEL_TEST_TIMEOUT_SCALE="${ZEL_VALGRIND_TIMEOUT_SCALE:-5}"
trap 'cmake -S "$root" -B "$build" -DZEL_TEST_TIMEOUT_SCALE=1 >/dev/null' EXIT
cd "$build"

# Valgrind follows children, so that the example programs an example test
# starts are checked, but not into the development server, Python (also
# behind a pyenv shim) or system tools: everything in /usr/bin and /bin but
# bash (valgrind's patterns only know * and ?, so the skip list spells out
# every other name prefix).
skip="*/zel-devserver,*python*,*pyenv*,/usr/sbin/*,/usr/lib/*,/usr/libexec/*"
for dir in /usr/bin /bin; do
  for c in {a..z} {A..Z} {0..9} _ - .; do
    [[ $c == b ]] || skip+=",$dir/$c*"
  done
  for c in {b..z} {A..Z} {0..9} _ - .; do skip+=",$dir/b$c*"; done
  for c in {a..r} {t..z} {A..Z} {0..9} _ - .; do skip+=",$dir/ba$c*"; done
  for c in {a..g} {i..z} {A..Z} {0..9} _ - .; do skip+=",$dir/bas$c*"; done
  skip+=",$dir/bash?*,$dir/b,$dir/ba,$dir/bas"
done
# Without --track-origins (it doubles the time): to see where an
# uninitialised value came from, rerun the failing test with it.
options=(
  --error-exitcode=99
  --leak-check=full
  --errors-for-leak-kinds=definite,indirect
  --show-leak-kinds=definite,indirect
  --num-callers=40
  --trace-children=yes
  "--trace-children-skip=$skip"
  "--suppressions=$root/scripts/valgrind.supp"
)

# Not run under valgrind:
#   devserver          the development server's own tests: they test the
#                      server, not the library.
#   exported_symbols   reads the library's symbol table; runs no library code.
#   install_consumer   checks the installed package with cmake and the
#                      compiler; its consumer makes one attribute call, which
#                      the unit tests make under valgrind anyway.
#   soak               its pass mark is the process's resident set, which
#                      under memcheck is valgrind's own; its sessions are the
#                      paths the e2e and fault tests run here, and its leaks
#                      are checked by the sanitizer build.
#   locust             Locust's master and workers are Python processes,
#                      which valgrind does not follow; the library paths
#                      they drive are the e2e tests'.
#   zel_secret_tests   replaces the allocation functions to search freed
#                      blocks for passwords, and valgrind replaces them too,
#                      so every block would be freed by the wrong one; the
#                      paths it drives (login, reconnection off, destroy) run
#                      under memcheck in the integration tests.
#   bench              the scale program's smoke run: a timed movement
#                      window, not a check of library paths.
#   python             the Python package's tests: valgrind does not follow
#                      into Python, and the library paths they drive are the
#                      ones the e2e tests run here.
#   node               the Node package's tests: memcheck would check node
#                      and V8 themselves, whose JIT it cannot follow; the
#                      library paths they drive are the e2e tests' paths.
# The fault-injection tests run with fewer seeds: each seed is a whole
# session against the server, and the sanitizer build runs 40 of them.
ctest_labels='^(e2e|examples|fuzz|faults)$'
export ZEL_FAULT_SEEDS="${ZEL_FAULT_SEEDS:-6}"
whole=(tests/zel_unit_tests tests/zel_integration_tests tests/zel_threads_tests
  tests/support/zel_scripted_peer_selftest)

logs="$build/Testing/valgrind"
rm -rf "$logs"
mkdir -p "$logs"
status=0

# A shard passes when the tests pass and no valgrind process it started
# (death tests start some) reported anything. Two shards run at a time, and
# the next starts as soon as one ends, so no core waits for a binary's
# slower shard.
shards=2
jobs=()
for binary in "${whole[@]}"; do
  for ((i = 0; i < shards; ++i)); do jobs+=("$binary:$i"); done
done
declare -A running=()
finish_one() {
  local pid rc=0
  wait -n -p pid "${!running[@]}" || rc=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  if (( rc != 0 )); then
    echo "== $name failed ($rc)" >&2
    tail -n 40 "$logs/$name.out" >&2
    status=1
  fi
}
started=$SECONDS
for job in "${jobs[@]}"; do
  while (( ${#running[@]} >= ${ZEL_MEMCHECK_JOBS:-2} )); do finish_one; done
  binary=${job%:*}
  i=${job##*:}
  name="$(basename "$binary").$i"
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i valgrind "${options[@]}" \
    --log-file="$logs/$name.%p.log" "$binary" --gtest_brief=1 > "$logs/$name.out" 2>&1 &
  running[$!]=$name
done
while (( ${#running[@]} > 0 )); do finish_one; done
echo "== memcheck of the whole test programs: $((SECONDS - started)) s"
for log in "$logs"/*.log; do
  [[ -e $log ]] || continue
  if grep -qE 'ERROR SUMMARY: [1-9]|definitely lost: [1-9]|indirectly lost: [1-9]' "$log"; then
    echo "== memcheck report in $log" >&2
    cat "$log" >&2
    status=1
  fi
done
grep -h '^\[  PASSED  \]\|^\[  FAILED  \]' "$logs"/*.out || true

# The replays go over their whole corpus but make 2,000 random mutations
# instead of 20,000: the sanitizer build makes them all, and under valgrind
# they would take minutes of CPU each.
export ZEL_FUZZ_REPLAY_RANDOM="${ZEL_FUZZ_REPLAY_RANDOM:-2000}"
ctest_status=0
started=$SECONDS
# Two tests at a time (ZEL_MEMCHECK_JOBS): under valgrind most tests keep a
# core busy. The fault-injection tests count as two jobs each, so at two
# they run one at a time.
ctest -T memcheck -j "${ZEL_MEMCHECK_JOBS:-2}" -L "$ctest_labels" \
  --timeout 900 \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite "MemoryCheckCommandOptions=${options[*]}" \
  > "$logs/ctest.log" 2>&1 || ctest_status=$?
echo "== memcheck of the tests run by ctest: $((SECONDS - started)) s"
tail -n 25 "$logs/ctest.log"
# The fault tests must have run the few seeds asked for here, not the
# build's count.
output=$(ls -t Testing/Temporary/LastDynamicAnalysis_*.log | head -n 1)
counts=$(grep -aoE '[0-9]+ seeds, |of [0-9]+ runs destroyed' "$output" | grep -oE '[0-9]+' | sort -u)
if [[ $counts != "$ZEL_FAULT_SEEDS" ]]; then
  echo "test-valgrind: the fault tests ran ${counts:-no} seeds, not $ZEL_FAULT_SEEDS" >&2
  status=1
fi
if (( ctest_status != 0 )) || grep -q 'Defects:' "$logs/ctest.log"; then
  failed=Testing/Temporary/LastTestsFailed.log
  if [[ -f $failed ]]; then
    while IFS=: read -r number name; do
      echo "== memcheck log of $name" >&2
      tail -n 80 "Testing/Temporary/MemoryChecker.$number.log" >&2 || true
    done < "$failed"
  fi
  grep -B2 -A2 'Defects:' "$logs/ctest.log" >&2 || true
  status=1
fi
if (( status != 0 )); then
  echo "test-valgrind: failures or memcheck reports (logs in $logs)" >&2
fi
exit "$status"
