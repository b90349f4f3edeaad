#!/bin/sh
# `tidewell refresh` of 500 followed podcasts on the local server (70 % answer 304, 25 % a feed of
# 50 to 500 items, 5 % fail or are slow; tools/bench/app/RefreshBenchServer.cpp), wall time and
# peak memory by /usr/bin/time -v, side by side with `newsboat -x reload` of the same 500 URLs
# (reload-threads 8) when newsboat is installed. Each runs once first, so that both hold their
# kept copies and validators, and is then measured. The feeds are spread over seven names of
# 127.0.0.1, as a real library is over many hosts (two loads per host at most). The 12 slow
# feeds each hold one of the 8 loads at once for 2 s, so no run can end before two rounds of
# them, 4 s, however fast the other 488 go.
# Usage: tools/bench/refresh.sh [BUILD_DIR]   (default build-bench)
set -eu
build=${1:-build-bench}
tidewell=$build/app/tidewell
server=$build/tools/bench/refresh-bench-server
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
"$server" "$work/urls" 127.0.0.1 localhost 127.1 127.0.1 2130706433 0x7f000001 0177.0.0.1 >"$work/server.out" &
pid=$!
for _ in $(seq 100); do
  grep -q ready "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
grep -q ready "$work/server.out" || { echo "refresh bench: the server did not start" >&2; exit 1; }

# wall seconds and peak kB of one run of "$@", from /usr/bin/time -v
measure() {
  /usr/bin/time -v "$@" >/dev/null 2>"$work/time" || true
  awk '/Elapsed \(wall clock\)/ { n = split($NF, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; wall = s }
       /Maximum resident set size/ { rss = $NF }
       /User time|System time/ { cpu += $NF }
       END { printf "%.2f %d %.2f\n", wall, rss, cpu }' "$work/time"
}

export TIDEWELL_HOME="$work/home"
{
  echo '<?xml version="1.0"?><opml version="2.0"><head><title>bench</title></head><body>'
  awk '{ printf "<outline type=\"rss\" text=\"p%d\" xmlUrl=\"%s\"/>\n", NR, $0 }' "$work/urls"
  echo '</body></opml>'
} >"$work/library.opml"
"$tidewell" import "$work/library.opml" >/dev/null
"$tidewell" refresh >/dev/null || true
set -- $(measure "$tidewell" refresh)
tw_wall=$1 tw_rss=$2 tw_cpu=$3
failed=$("$tidewell" podcasts | grep -c '"lastFailure":"' || true)
printf "tidewell refresh, 500 podcasts: %6.2f s (CPU %5.2f s), peak %6.1f MiB (%s recorded as failed)\n" \
  "$tw_wall" "$tw_cpu" "$(echo "$tw_rss" | awk '{ print $1 / 1024 }')" "$failed"

if ! command -v newsboat >/dev/null 2>&1; then
  echo "newsboat -x reload: skipped (newsboat is not installed)"
  exit 0
fi
printf 'reload-threads 8\n' >"$work/newsboat.conf"
HOME="$work" newsboat -u "$work/urls" -c "$work/cache.db" -C "$work/newsboat.conf" -x reload >/dev/null 2>&1 || true
set -- $(measure sh -c "HOME='$work' newsboat -u '$work/urls' -c '$work/cache.db' -C '$work/newsboat.conf' -x reload")
nb_wall=$1 nb_rss=$2 nb_cpu=$3
printf "newsboat -x reload, 500 feeds:  %6.2f s (CPU %5.2f s), peak %6.1f MiB\n" "$nb_wall" "$nb_cpu" \
  "$(echo "$nb_rss" | awk '{ print $1 / 1024 }')"
awk -v t="$tw_wall" -v n="$nb_wall" 'BEGIN {
  r = t > 0 ? n / t : 0
  printf "ratio (newsboat / tidewell): %.1fx  goal >= 3x and under 3 s: %s\n", r, (r >= 3 && t < 3) ? "met" : "NOT met"
}'
