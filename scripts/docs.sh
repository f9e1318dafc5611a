#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Build the documentation site: docs.sh [outdir] (default build-docs/).
# The pages are docs/*.md; the C and C++ reference comes from the public
# headers through Doxygen's XML, the Python reference from the docstrings of
# the package the build made (ZEL_BUILD_DIR, default build/), the Node
# reference from node/*.d.ts through TypeDoc, a sub-site under node/.
# Every step treats a warning as an error, so a broken link, an undocumented
# item or a page outside the table of contents fails the build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(realpath -m "${1:-$root/build-docs}")
build=$(realpath -m "${ZEL_BUILD_DIR:-$root/build}")
work="$out/.work"
html="$out/html"

site="$build/python/site"
[[ -f $site/zel/_header.py ]] || {
    echo "docs: $site has no built Python package: run bash scripts/build.sh first (or set ZEL_BUILD_DIR)" >&2
    exit 1
}
mkdir -p "$work/doxygen" "$html"

# Doxygen: XML only, for breathe; any warning is an error. zel.h must
# document every item (the api_docs test holds it to that); zel.hpp shows
# what it documents.
cat >"$work/Doxyfile" <<DOXY
PROJECT_NAME = zel
INPUT = $root/include/zel.h $root/include/zel.hpp
OUTPUT_DIRECTORY = $work/doxygen
GENERATE_HTML = NO
GENERATE_LATEX = NO
GENERATE_XML = YES
XML_PROGRAMLISTING = NO
EXTRACT_ALL = NO
WARN_IF_UNDOCUMENTED = NO
WARN_AS_ERROR = YES
QUIET = YES
ENABLE_PREPROCESSING = YES
MACRO_EXPANSION = YES
TYPEDEF_HIDES_STRUCT = YES
PREDEFINED = __cplusplus=201703L
DOXY
doxygen "$work/Doxyfile"

# TypeDoc from the docs' own locked npm tools, kept out of the source tree.
tools="$work/tools"
mkdir -p "$tools"
cp "$root/docs/tools/package.json" "$root/docs/tools/package-lock.json" "$tools/"
if ! cmp -s "$tools/package-lock.json" "$tools/.installed" 2>/dev/null; then
    (cd "$tools" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
    cp "$tools/package-lock.json" "$tools/.installed"
fi
# The declarations' own "node" types come from the tools' @types/node.
cat >"$tools/tsconfig.json" <<JSON
{
  "compilerOptions": {"strict": true, "noEmit": true, "module": "node16", "moduleResolution": "node16",
                      "target": "es2022", "types": ["node"], "typeRoots": ["$tools/node_modules/@types"]},
  "files": ["$root/node/index.d.ts", "$root/node/testing.d.ts"]
}
JSON
"$tools/node_modules/.bin/typedoc" --tsconfig "$tools/tsconfig.json" \
    --entryPoints "$root/node/index.d.ts" --entryPoints "$root/node/testing.d.ts" \
    --name "zel for Node.js" --readme none --disableSources --out "$html/node" \
    --logLevel Warn --treatWarningsAsErrors

# Sphinx: the pages and the C, C++ and Python references.
ZEL_DOXYGEN_XML="$work/doxygen/xml" PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m sphinx -W --keep-going -q -b html -d "$work/doctrees" "$root/docs" "$html"
echo "docs: $html/index.html"
