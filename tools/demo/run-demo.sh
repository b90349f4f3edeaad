#!/usr/bin/env bash
# make demo: Tidewell against the bundled local catalog, offline. Starts the local HTTPS server,
# writes the catalog for its port, and runs Tidewell in a container of its own. When Tidewell
# quits while the transfer service is still at work (downloads go on after quitting), the server
# stays up in the background until the service has ended (a minute after its last download), at
# most 30 minutes; otherwise it stops with Tidewell. Usage: run-demo.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: run-demo.sh BUILD_DIR}" && pwd)
server="$build/tools/testserver/tidewell-testserver"
catalog_tool="$build/tools/demo/tidewell-demo-catalog"
tidewell="$build/app/tidewell"
for binary in "$server" "$catalog_tool" "$tidewell"; do
  [ -x "$binary" ] || { echo "demo: $binary is not built" >&2; exit 1; }
done

demo="$build/demo"
mkdir -p "$demo/catalog"
service_lock="$demo/home/Library/Transfer/service.lock"
linger_limit=1800  # seconds the server may outlive Tidewell for the transfer service

# A server left running for the downloads of an earlier run gives its port back first. The pid is
# checked to be that server still (its command line names this demo's catalog): a pid left by a
# run that ended badly may belong to another process by now.
is_demo_server() {
  tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | grep -qxF "$demo/catalog"
}
if lingering=$(cat "$demo/server.pid" 2>/dev/null) && [ -n "$lingering" ] && is_demo_server "$lingering"; then
  kill "$lingering" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$lingering" 2>/dev/null || break; sleep 0.05; done
fi
rm -f "$demo/server.pid"

# The chosen podcast, the downloaded episodes' names and unfinished downloads all hold the
# server's address, so the demo keeps its port between runs (remembered in $demo/port); and its
# certificate authority ($demo/authority), which a transfer service still running from an
# earlier run trusts.
start_server() {
  rm -f "$demo/ports"
  "$server" --catalog "$demo/catalog" --port-file "$demo/ports" --authority "$demo/authority" "$@" \
    >"$demo/server.log" 2>&1 &
  server_pid=$!
  echo "$server_pid" >"$demo/server.pid"
  for _ in $(seq 100); do
    [ -s "$demo/ports" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  kill "$server_pid" 2>/dev/null || true
  return 1
}
server_pid=
trap '[ -n "$server_pid" ] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; rm -f "$demo/server.pid"; }' EXIT
remembered=$(cat "$demo/port" 2>/dev/null || true)
if ! { [ -n "$remembered" ] && start_server --port "$remembered"; }; then
  [ -n "$remembered" ] && echo "demo: port $remembered is taken; the podcast chosen in an earlier run will not load" >&2
  start_server || { echo "demo: the local server did not start (see $demo/server.log)" >&2; exit 1; }
fi
https_port=$(sed -n 1p "$demo/ports")
ca_file=$(sed -n 3p "$demo/ports")
echo "$https_port" >"$demo/port"
"$catalog_tool" "https://127.0.0.1:$https_port" "$demo/catalog" >/dev/null

export TIDEWELL_HOME="$demo/home"
export TIDEWELL_SEARCH_HOST="127.0.0.1:$https_port"
export TIDEWELL_CA_FILE="$ca_file"
status=0
"$tidewell" || status=$?

# The transfer service holds its lock while it runs; it ends a minute after it has nothing left
# to do. While it runs, the server it downloads from stays up, in the background, so that the
# terminal is free at once.
service_running() {
  [ -e "$service_lock" ] && ! flock -n "$service_lock" true 2>/dev/null
}
if command -v flock >/dev/null && service_running; then
  (
    trap - EXIT
    waited=0
    while service_running && [ "$waited" -lt "$linger_limit" ]; do
      sleep 1
      waited=$((waited + 1))
    done
    kill "$server_pid" 2>/dev/null || true
    rm -f "$demo/server.pid"
  ) </dev/null >/dev/null 2>&1 &
  server_pid=  # the background watcher stops it now
  echo "demo: downloads go on; the local server stays up until the transfer service is done (at most $((linger_limit / 60)) minutes)"
fi
echo "demo: episodes are in $TIDEWELL_HOME/Documents/Episodes, the log in $TIDEWELL_HOME/Library/Logs/tidewell.log"
exit "$status"
