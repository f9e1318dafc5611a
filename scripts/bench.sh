#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every benchmark against its floor, measured in the same run, as one table:
#   bash scripts/bench.sh [build-dir]        (default: build-bench)
# Sets up what is missing, builds only the benchmark programs and the
# development server (release flags), runs them, prints the table.
# ZEL_BENCH_REPS sets the repetitions (default 9 in process, 7 over sockets).
# The growth rows are drawn as SVG into ZEL_BENCH_PLOTS (default: the build
# directory's plots/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-bench}"
reps="${ZEL_BENCH_REPS:-}"
bash "$root/scripts/setup.sh" >/dev/null
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target zel_bench zel_net_bench zel-devserver -j "${ZEL_JOBS:-2}" >/dev/null
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
echo "in-process benchmarks (library and floor repetitions interleaved)..." >&2
"$build/bench/zel_bench" --benchmark_filter='ReceiveMixed|DecodeObject|RequestInFlight' \
  --benchmark_repetitions="${reps:-9}" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.1 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/inprocess.json" --benchmark_out_format=json >/dev/null 2>"$out/inprocess.log" \
  || { cat "$out/inprocess.log" >&2; exit 1; }
echo "socket benchmarks (TLS receive, send, connect)..." >&2
# The library asks every server for 4 KiB records (src/DAVIZE/tlsconfig.h):
# the floor asks the same, so both read the same records.
"$build/bench/zel_net_bench" --pki "$root/.deps/pki" --server "$build/server/zel-devserver" \
  --reps "${reps:-7}" --max-frag-len 4096 > "$out/net.jsonl"
/usr/bin/python3 "$root/bench/report.py" "$out/inprocess.json" "$out/net.jsonl" \
  "${ZEL_BENCH_PLOTS:-$build/plots}"
