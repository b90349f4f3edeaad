#!/bin/sh
# `tidewell parse-feed FILE` as a whole process against a bare expat pass over the same file (one
# final call, empty handlers, the same start-up of a binary linked like ours), in instructions
# counted by callgrind: the goal is at most 1.3 times. Run by `make bench` after the benchmarks.
# Usage: tools/bench/parsefeed-callgrind.sh [BUILD_DIR]   (default build-bench)
set -eu
build=${1:-build-bench}
bench=$build/tools/bench/bench_feed
tidewell=$build/app/tidewell
if ! command -v valgrind >/dev/null 2>&1; then
  echo "parse-feed instructions: skipped (valgrind is not installed)"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "$@" 2>&1 >/dev/null |
    sed -n 's/.*refs: *\([0-9,]*\).*/\1/p' | tr -d ,
}
for shape in "rss 5000" "atom 5000" "rss 500" "atom 500"; do
  set -- $shape
  feed="$work/$1-$2.xml"
  "$bench" --write "$1" "$2" "$feed"
  bare=$(instructions "$bench" --bare-whole "$feed")
  whole=$(instructions "$tidewell" parse-feed "$feed")
  awk -v kind="$1" -v items="$2" -v bare="$bare" -v whole="$whole" 'BEGIN {
    ratio = whole / bare
    printf "parse-feed %-4s %5d items: %6.1f M instructions, bare expat %6.1f M: %.3fx  goal <= 1.3x: %s\n",
           kind, items, whole / 1e6, bare / 1e6, ratio, ratio <= 1.3 ? "met" : "NOT met"
  }'
done
