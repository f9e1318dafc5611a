#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Node package's benchmark: movement events per CPU second into
# JavaScript listeners against the C library's listeners on the same
# traffic, and memory per bot with 1,000 bots in one Node process. Uses the
# build directory given (default build/, made by build.sh with benchmarks
# on), installs the package into BUILD/node as the tests do, and prints the
# two rows kept in BENCHMARKS.md. Options by environment: see
# node/bench/events.js (ZEL_BENCH_LISTENERS, _MOVERS, _RATE, _SECONDS,
# _REPS, _BOTS).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
for f in "$build/libzel.so" "$build/server/zel-devserver" "$build/bench/zel_listen_bench"; do
    [[ -e $f ]] || { echo "bench-node: $f is missing: build first (bash scripts/build.sh)" >&2; exit 1; }
done
export ZEL_INCLUDE_DIR="$root/include" ZEL_LIB_DIR="$build"
bash "$root/tests/node/prepare.sh" "$root/node" "$build/node"
cd "$build/node"
ZEL_DEVSERVER="$build/server/zel-devserver" ZEL_PKI_DIR="${ZEL_PKI_DIR:-$root/.deps/pki}" \
ZEL_SOURCE_DIR="$root" ZEL_LISTEN_BENCH="$build/bench/zel_listen_bench" \
    node bench/events.js
