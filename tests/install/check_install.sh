#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the library into a scratch prefix, moves it, then builds and runs
# a small application against it twice: through the CMake package and through
# pkg-config alone. The library must not need Mbed TLS at run time.
set -euo pipefail
build="$1"
src="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/installed" --component Unspecified >/dev/null 2>&1
# Moved after installing: the package files must not name the install prefix.
mv "$work/installed" "$work/prefix"
if grep -rq "$work/installed" "$work/prefix"; then echo "the install names its prefix"; exit 1; fi
lib="$(find "$work/prefix" -name 'libzel.so.1' | head -1)"
[ -n "$lib" ] || { echo "libzel.so.1 not installed"; exit 1; }
if ldd "$lib" | grep -qi mbed; then echo "libzel needs Mbed TLS at run time"; exit 1; fi

cmake -S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$(dirname "$lib")" "$work/cmake/consumer" | grep -qx "my type 3"
LD_LIBRARY_PATH="$(dirname "$lib")" "$work/cmake/consumer_cpp" | grep -qx "my type 3"

# zel_add_world_test: each test against a server of its own, none left after.
mkdir "$work/tmp"
if ! TMPDIR="$work/tmp" LD_LIBRARY_PATH="$(dirname "$lib")" ctest --test-dir "$work/cmake" --output-on-failure \
  >"$work/ctest.log" 2>&1; then
  cat "$work/ctest.log"
  echo "the world tests failed"
  exit 1
fi
grep -q "100% tests passed, 0 tests failed out of 3" "$work/ctest.log" || { cat "$work/ctest.log"; exit 1; }
if pgrep -f "$work/prefix/bin/zel-devserver" >/dev/null; then echo "a world test left its server running"; exit 1; fi
if [ -n "$(ls -A "$work/tmp")" ]; then echo "a world test left files: $(ls "$work/tmp")"; exit 1; fi

pcdir="$(dirname "$(find "$work/prefix" -name zel.pc | head -1)")"
# pkg-config alone, without --define-prefix: zel.pc finds its prefix itself.
flags="$(PKG_CONFIG_PATH="$pcdir" pkg-config --dont-define-prefix --cflags --libs zel)"
include="$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=includedir zel)"
[ "$(realpath "$include")" = "$(realpath "$work/prefix/include")" ] || { echo "zel.pc points at $include"; exit 1; }
cc "$src/consumer.c" $flags -o "$work/pc-consumer"
LD_LIBRARY_PATH="$(dirname "$lib")" "$work/pc-consumer" | grep -qx "my type 3"
echo "install ok: CMake package (C and C++), world tests and pkg-config"
