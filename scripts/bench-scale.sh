#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts a development server on loopback with N bot accounts and one TLS
# world with a visibility radius, runs the scale program (N bots on one
# shared epoll loop, each moving once a second for the given time) against
# it, and stops the server. Further arguments go to the program.
#   bash scripts/bench-scale.sh [bots=10000] [seconds=60] [zel_scale_bots options...]
# Environment: ZEL_BUILD_DIR (default build), ZEL_DEVSERVER and ZEL_SCALE_BOTS
# (binaries; given both, nothing is built), ZEL_PKI_DIR, ZEL_SCALE_PLAIN=1 for
# a plain world. With --restart the program kills the server after the
# movement window and starts it again through a script made here (same port,
# same accounts, its log kept), to time the bots' returns; the server's
# universe connections per second are then counted from that log:
#   bash scripts/bench-scale.sh 2000 0 --restart
# ZEL_SCALE_PLOT (default: the build directory's plots/scale-run.svg) names
# the plot of bots in world, messages per second and resident memory over
# the run, drawn with gnuplot. With --worlds N the server has N worlds, each
# on a port of its own, and the program spreads the bots over them.
# ZEL_SCALE_CLIENT_FILES lowers the program's descriptor limit (not the
# server's), to see how a run past the limit fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bots="${1:-10000}"
secs="${2:-60}"
shift $(( $# < 2 ? $# : 2 ))
build="${ZEL_BUILD_DIR:-$root/build}"
server_bin="${ZEL_DEVSERVER:-}"
bots_bin="${ZEL_SCALE_BOTS:-}"
if [ -z "$server_bin" ] || [ -z "$bots_bin" ]; then
  cmake --build "$build" --target zel-devserver zel_scale_bots -j "${ZEL_JOBS:-2}" >/dev/null
  server_bin="$build/server/zel-devserver"
  bots_bin="$build/bench/zel_scale_bots"
fi
pki="${ZEL_PKI_DIR:-$root/.deps/pki}"
tls=true
[ "${ZEL_SCALE_PLAIN:-0}" = 1 ] && tls=false
spacing=10
radius=15  # four neighbours at 10 units, four diagonal ones near the edge at 14.1

worlds=1
prev=
for a in "$@"; do
  [ "$prev" = --worlds ] && worlds=$a
  case $a in --worlds=*) worlds=${a#--worlds=} ;; esac
  prev=$a
done

# Each bot holds one world connection on both sides, plus up to two while it
# logs in (64 at a time), and each side needs a few dozen of its own: both
# processes raise their soft limit to the hard one.
hard=$(ulimit -Hn)
need=$((bots + 2 * 64 + 64))
if [ -z "${ZEL_SCALE_CLIENT_FILES:-}" ] && [ "$hard" != unlimited ] && [ "$need" -gt "$hard" ]; then
  echo "bench-scale: $bots bots need about $need descriptors in each process; the hard limit is $hard" >&2
  exit 2
fi

source "$root/scripts/devserver-lib.sh"
work="$(mktemp -d)"
restarted() { [ -f "$work/server2.pid" ] && cat "$work/server2.pid"; }
trap 'devserver_stop; pid=$(restarted) && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
python3 - "$bots" "$tls" "$radius" "$worlds" > "$work/config.json" <<'PY'
import json, sys
n, tls, radius, w = int(sys.argv[1]), sys.argv[2] == "true", float(sys.argv[3]), int(sys.argv[4])
names = ["Arena"] if w == 1 else [f"Arena{k + 1}" for k in range(w)]
print(json.dumps({
    "accounts": [{"name": f"bot{i}", "password": "bot-pw"} for i in range(n)],
    "worlds": [{"name": name, "tls": tls, "port": 0, "visibility": radius} for name in names],
    # a world connection each, a few logging in; all from this one address
    "limits": {"max_connections": n + 1000, "max_connections_per_address": n + 1000},
}))
PY
started=$(date +%s)
# Seeding ten thousand accounts takes a while.
DEVSERVER_START_SECONDS=600 devserver_start "$server_bin" "$work" --config "$work/config.json" \
  --fast-hash --pki-dir "$pki" --quiet || exit 2
server=$devserver_pid
port=$devserver_port
echo "scale run: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GB", $2/1048576}' /proc/meminfo)"
echo "server: $bots accounts (fast hash, ready in $(( $(date +%s) - started )) s), $worlds $( $tls && echo TLS || echo plain) world(s) on ports of their own, visibility $radius, bots $spacing apart"
# Not quiet: the log has every connection with its second.
cat > "$work/restart.sh" <<RESTART
"$server_bin" serve --memory --universe-port "$port" --config "$work/config.json" \\
  --fast-hash --pki-dir "$pki" >"$work/server2.out" 2>"$work/server2.log" &
echo \$! > "$work/server2.pid"
RESTART
restart=false
for a in "$@"; do [ "$a" = --restart ] && restart=true; done
rc=0
limit=()
[ -n "${ZEL_SCALE_CLIENT_FILES:-}" ] && limit=(prlimit --nofile="$ZEL_SCALE_CLIENT_FILES")
"${limit[@]}" "$bots_bin" --port "$port" --bots "$bots" --seconds "$secs" --world Arena \
  --spacing "$spacing" --radius "$radius" \
  --server-pid "$server" --restart-script "$work/restart.sh" --timeline "$work/timeline.dat" "$@" || rc=$?
plot="${ZEL_SCALE_PLOT:-$build/plots/scale-run.svg}"
if [ -s "$work/timeline.dat" ] && command -v gnuplot >/dev/null; then
  mkdir -p "$(dirname "$plot")"
  gnuplot <<GP && echo "plot: $plot" >&2
set terminal svg size 760,640 dynamic font "sans,12" background "white"
set output "$plot"
set multiplot layout 3,1 title "$bots bots, $worlds $( $tls && echo TLS || echo plain) world(s), $secs s of movement"
set grid
set key top left
set lmargin 12
set yrange [0:*]
set ylabel "bots in world"
plot "$work/timeline.dat" using 1:2 with lines lw 2 lc rgb "#1f77b4" notitle
set ylabel "messages per second"
plot "$work/timeline.dat" using 1:3 with lines lc rgb "#2ca02c" title "avatar messages received", \
     "" using 1:4 with lines lc rgb "#ff7f0e" title "moves sent"
set ylabel "resident MB"
set xlabel "seconds since the first login"
plot "$work/timeline.dat" using 1:5 with lines lw 2 lc rgb "#d62728" notitle
unset multiplot
GP
fi
if $restart; then
  # Log lines begin with the date and second: the busiest second is the peak.
  connects() { grep 'universe connected' "$work/server2.log" | cut -c12-19 | uniq -c; }
  connects | sort -rn | head -1 | awk -v n="$bots" '{ printf "%-34s %d in one second (%.1f%% of the bots)\n", "server: most universe connects", $1, 100 * $1 / n }'
  echo "server: universe connects per second (time=count): $(connects | awk '{ printf "%s=%d ", $2, $1 }')"
  exit $rc
fi
if ! kill -0 "$server" 2>/dev/null; then
  echo "bench-scale: the server died" >&2
  tail -20 "$work/server.log" >&2
  rc=1
fi
exit $rc
