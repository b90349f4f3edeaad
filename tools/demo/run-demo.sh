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
rm -f "$demo/ports"
"$server" --catalog "$demo/catalog" --port-file "$demo/ports" >"$demo/server.log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$demo/ports" ] && break; sleep 0.05; done
[ -s "$demo/ports" ] || { echo "demo: the local server did not start (see $demo/server.log)" >&2; exit 1; }
https_port=$(sed -n 1p "$demo/ports")
ca_file=$(sed -n 3p "$demo/ports")
"$catalog_tool" "https://127.0.0.1:$https_port" "$demo/catalog" >/dev/null

export TIDEWELL_HOME="$demo/home"
export TIDEWELL_SEARCH_HOST="127.0.0.1:$https_port"
export TIDEWELL_CA_FILE="$ca_file"
"$tidewell"
echo "demo: episodes are in $TIDEWELL_HOME/Documents/Episodes, the log in $TIDEWELL_HOME/Library/Logs/tidewell.log"
