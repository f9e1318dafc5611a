#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configure and build into a build directory: build.sh [build-dir] [extra cmake args...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j "${ZEL_JOBS:-2}"
ln -sf "$dir/compile_commands.json" "$root/compile_commands.json" 2>/dev/null || true
