# SPDX-License-Identifier: Apache-2.0
# Sourced, not run: starts and stops a development server for the scripts.
#
#   source "$root/scripts/devserver-lib.sh"
#   devserver_start BINARY WORKDIR [serve options...]   # sets devserver_pid, devserver_port
#   ...
#   devserver_stop
#
# The server serves in memory with --universe-port 0 (worlds configured with
# port 0 take free ports too); its standard output goes to WORKDIR/server.out,
# its log to WORKDIR/server.log. devserver_start returns once the server
# prints its listening line, and fails with the log when it exits first or
# takes longer than DEVSERVER_START_SECONDS (default 30). Stop it from an EXIT
# trap so that it never outlives the script.

devserver_pid=
devserver_port=

devserver_start() {
  local binary=$1 work=$2
  shift 2
  # Made before the server starts: the wait below would otherwise read a file
  # the background job has not opened yet, and the shell reports that.
  : >"$work/server.out"
  "$binary" serve --memory --universe-port 0 "$@" >"$work/server.out" 2>"$work/server.log" &
  devserver_pid=$!
  local started=$SECONDS word number
  # The listening line is the last thing the server does before serving.
  until read -r word _ number _ <"$work/server.out" 2>/dev/null && [[ $word == listening ]]; do
    if ! kill -0 "$devserver_pid" 2>/dev/null || ((SECONDS - started > ${DEVSERVER_START_SECONDS:-30})); then
      cat "$work/server.log" >&2
      echo "the development server did not start" >&2
      return 1
    fi
    sleep 0.1
  done
  devserver_port=$number
}

devserver_stop() {
  if [[ -n $devserver_pid ]] && kill -0 "$devserver_pid" 2>/dev/null; then
    kill -TERM "$devserver_pid" 2>/dev/null || true
    wait "$devserver_pid" 2>/dev/null || true
  fi
  devserver_pid=
}
