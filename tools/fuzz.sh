#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs them.
#   tools/fuzz.sh replay          every target once over its committed corpus and past crashes
#   tools/fuzz.sh explore [SECS]  each target for SECS seconds from its corpus, with a fixed seed;
#                                 without SECS each target gets its own budget (feed 60 s, url_name
#                                 and json_store 45 s, opml, resume_decision, ipc_decode and date
#                                 30 s, ipc_roundtrip 15 s: 285 s in all); new inputs go to
#                                 build-fuzz/new/<target>, crashes to tests/fuzz/crashes/<target>/
#                                 for the developer to commit with the fix
# JOBS (default: the processors this process may use) bounds the build.
# Prints one line of figures per target and a closing line "fuzz: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
mode=${1:-replay}
seconds=${2:-}
jobs=${JOBS:-$(nproc)}
build=build-fuzz
targets=(fuzz_json_store fuzz_feed fuzz_date fuzz_opml fuzz_url_name fuzz_ipc_decode fuzz_ipc_roundtrip fuzz_resume_decision)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEWELL_FUZZ=ON \
  -DBUILD_TESTING=OFF >/dev/null || exit 1
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >"$build/build.log" 2>&1 || {
  tail -40 "$build/build.log"; exit 1; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
passed=0 failed=0
for target in "${targets[@]}"; do
  corpus=tests/fuzz/corpus/$target
  crashes=tests/fuzz/crashes/$target
  mkdir -p "$corpus" "$build/new/$target" "$crashes"
  log="$build/$target.log"
  if [ "$mode" = replay ]; then
    inputs=("$corpus")
    [ -n "$(ls -A "$crashes" 2>/dev/null)" ] && inputs+=("$crashes")
    "$build/tests/fuzz/$target" -runs=0 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${inputs[@]}" >"$log" 2>&1
  else
    # A resume decision reads a journal state and one head: longer inputs add nothing.
    case $target in fuzz_resume_decision) max_len=4096 ;; *) max_len=262144 ;; esac
    budget=$seconds
    if [ -z "$budget" ]; then
      case $target in
        fuzz_feed) budget=60 ;;
        fuzz_url_name | fuzz_json_store) budget=45 ;;
        fuzz_ipc_roundtrip) budget=15 ;;
        *) budget=30 ;;
      esac
    fi
    "$build/tests/fuzz/$target" -seed=1 -max_total_time="$budget" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=512 -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$crashes/" \
      "$build/new/$target" "$corpus" >"$log" 2>&1
  fi
  status=$?
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  if [ $status -eq 0 ]; then passed=$((passed + 1)); verdict=ok; else failed=$((failed + 1)); verdict=FAILED; fi
  echo "$target: $verdict, execs ${execs:-?}, cov ${cov:-?}, corpus $(ls "$corpus" | wc -l) (log: $log)"
done
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
