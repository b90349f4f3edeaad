#!/usr/bin/env bash
# make demo: Tidewell against the bundled local catalog, offline. Starts the local HTTPS server,
# writes the catalog for its port, runs Tidewell in a container of its own, and stops the server
# when Tidewell quits. Usage: run-demo.sh BUILD_DIR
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

# The chosen podcast, the downloaded episodes' names and unfinished downloads all hold the
# server's address, so the demo keeps its port between runs (remembered in $demo/port); and its
# certificate authority ($demo/authority), which a transfer service still running from an
# earlier run trusts.
start_server() {
  rm -f "$demo/ports"
  "$server" --catalog "$demo/catalog" --port-file "$demo/ports" --authority "$demo/authority" "$@" \
    >"$demo/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    [ -s "$demo/ports" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  kill "$server_pid" 2>/dev/null || true
  return 1
}
server_pid=
trap '[ -n "$server_pid" ] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }' EXIT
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
"$tidewell"
echo "demo: episodes are in $TIDEWELL_HOME/Documents/Episodes, the log in $TIDEWELL_HOME/Library/Logs/tidewell.log"
