#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one test against a fresh development server (zel_add_world_test):
#
#   zel-world-test.sh DEVSERVER PKI_DIR WORLD_FILE USER PASSWORD -- COMMAND [ARGS...]
#
# The server serves WORLD_FILE (zel-devserver's configuration format) in
# memory on free ports. The command finds it in the environment:
#   ZEL_HOST, ZEL_PORT          the universe (also ZEL_UNIVERSE_HOST/_PORT)
#   ZEL_USER, ZEL_PASSWORD      USER and PASSWORD, or when USER is empty a
#                               made-up account, zeltest0
#   ZEL_WORLD                   the first world of WORLD_FILE
# The command's exit status is the test's; the server stops after it, and
# with it when this script is killed.
set -uo pipefail
if (($# < 6)) || [[ $6 != -- ]]; then
  echo "usage: $0 DEVSERVER PKI_DIR WORLD_FILE USER PASSWORD -- COMMAND [ARGS...]" >&2
  exit 2
fi
devserver=$1 pki=$2 world=$3 user=$4 password=$5
shift 6
work=$(mktemp -d "${TMPDIR:-/tmp}/zel-world-test.XXXXXX") || exit 1
server= watchdog=
finish() {
  [[ -n $watchdog ]] && kill "$watchdog" 2>/dev/null
  if [[ -n $server ]] && kill -0 "$server" 2>/dev/null; then
    kill -TERM "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

accounts=()
if [[ -z $user ]]; then
  accounts=(--test-accounts 1 --test-account-prefix zeltest)
  user=zeltest0 password=zeltest0-pw
fi
"$devserver" serve --memory --config "$world" --pki-dir "$pki" --universe-port 0 --fast-hash --quiet \
  "${accounts[@]}" </dev/null >"$work/out" 2>"$work/log" &
server=$!
# A killed script runs no trap: this outlives it just long enough to stop the server.
(
  trap - EXIT INT TERM
  while kill -0 $$ 2>/dev/null; do sleep 1; done
  kill -TERM "$server" 2>/dev/null
) </dev/null >/dev/null 2>&1 &
watchdog=$!

started=$SECONDS
line=
# The listening line is the last thing the server does before serving.
until read -r line 2>/dev/null <"$work/out" && [[ $line == listening* ]]; do
  if ! kill -0 "$server" 2>/dev/null || ((SECONDS - started > ${ZEL_DEVSERVER_START_SECONDS:-30})); then
    cat "$work/log" >&2
    echo "zel-world-test: the development server did not start" >&2
    exit 1
  fi
  sleep 0.05
done
# listening universe PORT world NAME PORT tls|plain ...
read -r -a words <<<"$line"
export ZEL_HOST=127.0.0.1 ZEL_PORT=${words[2]} ZEL_UNIVERSE_HOST=127.0.0.1 ZEL_UNIVERSE_PORT=${words[2]}
export ZEL_USER=$user ZEL_PASSWORD=$password ZEL_WORLD=${words[4]:-}
"$@"
