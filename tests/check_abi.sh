#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Compares the library's exported symbols, with their versions, to the
# committed list, so that removing, renaming or re-versioning an export
# breaks the build's tests, and so does adding one to the list unnoticed.
#
#   check_abi.sh LIST LIBRARY               check
#   check_abi.sh --print LIBRARY            the list as the library has it
#   check_abi.sh --self-test LIST LIBRARY   show that the check fails when it
#                                           should, then check
set -euo pipefail

usage() {
  echo "usage: $0 [--print LIBRARY | [--self-test] LIST LIBRARY]" >&2
  exit 2
}

# Defined dynamic symbols as name@@VERSION (name@VERSION for an older
# default), sorted; the version definitions themselves are left out.
exports() {
  readelf --dyn-syms -W "$1" |
    awk 'NR > 3 && $7 != "UND" && $8 != "" && !($7 == "ABS" && $8 !~ /@/) { print $8 }' |
    LC_ALL=C sort -u
}

# Prints what differs between LIST and LIBRARY; fails when anything does.
check() {
  local list=$1 lib=$2 expected actual missing added failed=0
  [ -r "$list" ] || { echo "cannot read the list $list"; return 1; }
  actual=$(exports "$lib")
  [ -n "$actual" ] || { echo "no exported symbols in $lib"; return 1; }
  expected=$(grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$list" | LC_ALL=C sort -u)
  missing=$(LC_ALL=C comm -23 <(echo "$expected") <(echo "$actual"))
  added=$(LC_ALL=C comm -13 <(echo "$expected") <(echo "$actual"))
  local entry name other
  while IFS= read -r entry; do
    [ -n "$entry" ] || continue
    name=${entry%%@*}
    other=$(echo "$added" | grep -E "^${name}@" || true)
    if [ -n "$other" ]; then
      echo "export $name has version ${other#"$name"}, the list says ${entry#"$name"}"
    else
      echo "export missing from the library: $entry"
    fi
    failed=1
  done <<<"$missing"
  while IFS= read -r entry; do
    [ -n "$entry" ] || continue
    name=${entry%%@*}
    if ! echo "$missing" | grep -qE "^${name}@"; then
      echo "new export not in the list: $entry"
    fi
    failed=1
  done <<<"$added"
  if [ "$failed" -ne 0 ]; then
    echo "If the change is meant, update the list: bash tests/check_abi.sh --print $lib > $list"
    return 1
  fi
  echo "exports match $list: $(echo "$actual" | wc -l) symbols"
}

# A check that never fails proves nothing: feed it a list with an export the
# library lacks, one without an export the library has, and one with a
# version changed, and expect each named in a failure.
self_test() {
  local list=$1 lib=$2 work out first
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  first=$(grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$list" | head -n 1)
  [ -n "$first" ] || { echo "self-test: the list is empty"; return 1; }
  {
    cat "$list"
    echo "zel_removed_export@@DEVUZAVAD"
  } >"$work/extra"
  grep -v -x -F "$first" "$list" >"$work/short" || true
  sed "s/^${first%%@*}@@.*/${first%%@*}@@OTHERVERSION/" "$list" >"$work/version"
  local -A expect=(
    [extra]="export missing from the library: zel_removed_export@@DEVUZAVAD"
    [short]="new export not in the list: $first"
    [version]="export ${first%%@*} has version ${first#"${first%%@*}"}, the list says @@OTHERVERSION"
  )
  local case
  for case in extra short version; do
    if out=$(check "$work/$case" "$lib"); then
      echo "self-test: the check passed a list that differs from the library ($case)"
      return 1
    fi
    if ! grep -qxF "${expect[$case]}" <<<"$out"; then
      echo "self-test: the check failed ($case) without saying: ${expect[$case]}"
      echo "$out"
      return 1
    fi
  done
  echo "self-test: the check fails on a missing, a new and a re-versioned export"
}

case "${1:-}" in
  --print)
    [ $# -eq 2 ] || usage
    exports "$2"
    ;;
  --self-test)
    [ $# -eq 3 ] || usage
    self_test "$2" "$3"
    check "$2" "$3"
    ;;
  -*) usage ;;
  *)
    [ $# -eq 2 ] || usage
    check "$1" "$2"
    ;;
esac
