#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when a C or C++ file of the tree differs from what clang-format makes
# of it with the repository's .clang-format; --fix rewrites them instead.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp' ':!:node/node_modules/*')
if [[ ${1:-} == --fix ]]; then
    clang-format -i --style=file "${files[@]}"
    exit 0
fi
bad=()
for f in "${files[@]}"; do
    clang-format --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if (( ${#bad[@]} )); then
    printf 'not formatted: %s\n' "${bad[@]}" >&2
    echo "run: bash scripts/check-format.sh --fix" >&2
    exit 1
fi
echo "format: ${#files[@]} files follow .clang-format"
