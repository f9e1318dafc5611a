#!/usr/bin/env bash
# The test suite under valgrind's memcheck: the plain build of test.sh (no
# sanitizers; rebuilt only if out of date), every test run by ctest -T
# memcheck. Any memcheck error or definite/indirect leak fails the test that
# shows it, and the memcheck log of every failed test is printed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZEL_VALGRIND_BUILD:-$root/build}"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$build" -DZEL_WARNINGS_AS_ERRORS=ON
cd "$build"

# Valgrind follows children, so that the example programs an example test
# starts are checked, but not into the development server or system tools:
# everything in /usr/bin and /bin except bash (valgrind's patterns only know
# * and ?, so the skip list spells out every other name prefix).
skip="*/zel-devserver,/usr/sbin/*,/usr/lib/*,/usr/libexec/*"
for dir in /usr/bin /bin; do
  for c in {a..z} {A..Z} {0..9} _ - .; do
    [[ $c == b ]] || skip+=",$dir/$c*"
  done
  for c in {b..z} {A..Z} {0..9} _ - .; do skip+=",$dir/b$c*"; done
  for c in {a..r} {t..z} {A..Z} {0..9} _ - .; do skip+=",$dir/ba$c*"; done
  for c in {a..g} {i..z} {A..Z} {0..9} _ - .; do skip+=",$dir/bas$c*"; done
  skip+=",$dir/bash?*,$dir/b,$dir/ba,$dir/bas"
done
options=(
  --error-exitcode=99
  --leak-check=full
  --errors-for-leak-kinds=definite,indirect
  --show-leak-kinds=definite,indirect
  --track-origins=yes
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
#   KeepAliveTest      waits 40 s for the server's 36-s idle limit and passes
#                      only if the login leaves within the second of the
#                      connect, which valgrind's slowness breaks; the
#                      keep-alive and timer code runs under valgrind in the
#                      unit tests (fake clock) and the fuzz replays.
exclude_labels='^devserver$'
exclude_tests='^(exported_symbols|install_consumer|KeepAliveTest\..*)$'

status=0
ctest -T memcheck -j "${ZEL_JOBS:-2}" -LE "$exclude_labels" -E "$exclude_tests" \
  --timeout 900 \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite "MemoryCheckCommandOptions=${options[*]}" \
  > memcheck.log 2>&1 || status=$?
tail -n 25 memcheck.log
if (( status != 0 )) || grep -q 'Defects:' memcheck.log; then
  failed=Testing/Temporary/LastTestsFailed.log
  if [[ -f $failed ]]; then
    while IFS=: read -r number name; do
      echo "== memcheck log of $name" >&2
      tail -n 80 "Testing/Temporary/MemoryChecker.$number.log" >&2 || true
    done < "$failed"
  fi
  grep -B2 -A2 'Defects:' memcheck.log >&2 || true
  echo "test-valgrind: failures or memcheck reports (full output in $build/memcheck.log)" >&2
  exit 1
fi
