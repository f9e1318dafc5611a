#!/usr/bin/env bash
# The demonstration, from a bare Debian 12 machine (run as root): set the
# machine up, build the library, the development server and the demo, start
# the server with the demonstration universe (server/demo.json) in memory on
# free loopback ports, let the two demo bots meet in it, stop the server.
# Exits with the demo's status. ZEL_BUILD_DIR picks another build directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZEL_BUILD_DIR:-$root/build}
work=$(mktemp -d)
server_pid=

say() { printf '== %s\n' "$*"; }

stop_server() {
    if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    server_pid=
}
# Also on failure or Ctrl-C: nothing may outlive the demo.
trap 'stop_server; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

say "setting up the machine"
bash "$root/scripts/setup.sh"

say "building libzel, zel-devserver and the demo in $build"
start=$SECONDS
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" -j "${ZEL_JOBS:-2}" --target zel zel-devserver demo; } > "$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    echo "demo.sh: the build failed" >&2
    exit 1
fi
echo "built in $((SECONDS - start)) s"

say "starting the development server"
# --universe-port 0 and the worlds' port 0 let the kernel pick free ports;
# the first line on standard output names them once everything listens.
"$build/server/zel-devserver" serve --config "$root/server/demo.json" --memory --universe-port 0 \
    > "$work/server.out" 2> "$work/server.log" &
server_pid=$!
port=
for _ in $(seq 300); do
    if read -r word _ number _ < "$work/server.out" 2>/dev/null && [[ $word == listening ]]; then
        port=$number
        break
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
if [[ -z $port ]]; then
    cat "$work/server.log" >&2
    echo "demo.sh: the server did not start" >&2
    exit 1
fi
head -n 1 "$work/server.out"

say "the demo"
status=0
"$build/examples/demo" --port "$port" || status=$?
if (( status != 0 )); then
    echo "-- server log" >&2
    tail -n 30 "$work/server.log" >&2
fi
stop_server
say "server stopped; demo exit status $status"
exit "$status"
