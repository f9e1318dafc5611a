#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The demonstration, from a bare Debian 12 machine (run as root): set the
# machine up, build the library, the development server and the demo, start
# the server with the demonstration universe (server/demo.json) in memory on
# free loopback ports, let the two demo bots meet in it, stop the server.
# Exits with the demo's status. ZEL_BUILD_DIR picks another build directory.
#   demo.sh [--linger N]   keep the server up N seconds after the demo, to
#                          look around in its web view (the address is printed)
set -euo pipefail

linger=0
while (( $# )); do
    case $1 in
        --linger) [[ ${2:-} =~ ^[0-9]+$ ]] || { echo "demo.sh: --linger needs seconds" >&2; exit 2; }
                  linger=$2; shift 2 ;;
        *) echo "usage: demo.sh [--linger SECONDS]" >&2; exit 2 ;;
    esac
done

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZEL_BUILD_DIR:-$root/build}
work=$(mktemp -d)
source "$root/scripts/devserver-lib.sh"

say() { printf '== %s\n' "$*"; }

# Also on failure or Ctrl-C: nothing may outlive the demo.
trap 'devserver_stop; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

say "setting up the machine"
bash "$root/scripts/setup.sh" --demo

say "building libzel, zel-devserver and the demo in $build"
start=$SECONDS
# A new build directory is configured for a quick first build: without debug
# information (a quarter of the compile time) and at -O1 (a fifth of the
# rest), which two bots meeting do not notice, and without the tests and
# benchmarks. The test command reconfigures it for itself: debug information,
# -O2, tests. An existing build directory is used as it is.
configure=()
if [[ ! -f $build/CMakeCache.txt ]]; then
    configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release
               "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG"
               -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCHMARKS=OFF)
fi
if ! { cmake -S "$root" -B "$build" "${configure[@]}" &&
       cmake --build "$build" -j "${ZEL_JOBS:-2}" --target zel zel-devserver demo; } > "$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    echo "demo.sh: the build failed" >&2
    exit 1
fi
echo "built in $((SECONDS - start)) s"

say "starting the development server"
# --universe-port 0 and the worlds' port 0 let the kernel pick free ports;
# the first line on standard output names them once everything listens.
if ! devserver_start "$build/server/zel-devserver" "$work" --config "$root/server/demo.json" \
        --web 127.0.0.1:0; then
    echo "demo.sh: the server did not start" >&2
    exit 1
fi
head -n 1 "$work/server.out"
# The web view's line follows the listening line.
for _ in $(seq 50); do grep -q '^web ' "$work/server.out" && break; sleep 0.1; done
web=$(sed -n 's/^web //p' "$work/server.out")
echo "web view: $web"

say "the demo"
status=0
"$build/examples/demo" --port "$devserver_port" || status=$?
if (( status != 0 )); then
    echo "-- server log" >&2
    tail -n 30 "$work/server.log" >&2
fi
if (( linger > 0 )); then
    # The bots meet again and again meanwhile, so that there is something to
    # watch; only the first run decides the exit status.
    say "the server stays up for $linger s: open $web (Ctrl-C ends it)"
    end=$((SECONDS + linger))
    while (( SECONDS < end )); do
        "$build/examples/demo" --port "$devserver_port" > "$work/demo-again.log" 2>&1 || sleep 1
    done
fi
devserver_stop
say "server stopped; demo exit status $status"
exit "$status"
