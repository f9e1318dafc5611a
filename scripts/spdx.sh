#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every source file names its licence in its first lines, so that a file
# copied out of the tree still says under what terms.
#   spdx.sh --check   lists the files without the line and fails if any
#   spdx.sh --add     adds the line where it is missing
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mode="${1:---check}"
tag="SPDX-License-Identifier: Apache-2.0"

comment_for() {
  case "$1" in
    *.c | *.h | *.cpp | *.hpp | *.cc | *.js | *.mjs | *.cjs | *.ts) echo "// $tag" ;;
    *.py | *.sh | *.cmake | */CMakeLists.txt | CMakeLists.txt | *.toml | *.in | *.supp | *.gyp | */.ci/run | .ci/run) echo "# $tag" ;;
    *.html) echo "<!-- $tag -->" ;;
    *.css) echo "/* $tag */" ;;
    *) return 1 ;;
  esac
}

missing=0
while IFS= read -r -d '' f; do
  line="$(comment_for "$f")" || continue
  if head -n 5 "$f" | grep -q "SPDX-License-Identifier:"; then continue; fi
  if [ "$mode" = --add ]; then
    first="$(head -n 1 "$f")"
    case "$f:$first" in
      *:'#!'* | *.html:'<!doctype'* | *.html:'<!DOCTYPE'*)
        { printf '%s\n%s\n' "$first" "$line"; tail -n +2 "$f"; } >"$f.spdx" ;;
      *) { printf '%s\n' "$line"; cat "$f"; } >"$f.spdx" ;;
    esac
    chmod --reference="$f" "$f.spdx"
    mv "$f.spdx" "$f"
  else
    echo "no SPDX line: $f"
    missing=$((missing + 1))
  fi
done < <(git ls-files -z -- . ':!:fuzz/corpus' ':!:**/package-lock.json' ':!:**/*.d.ts.map')

if [ "$mode" = --check ] && [ "$missing" -gt 0 ]; then
  echo "$missing source files lack the line '$tag' (bash scripts/spdx.sh --add)" >&2
  exit 1
fi
