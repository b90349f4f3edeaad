#!/usr/bin/env bash
# Plays the fault matrix (FAULTS.md, 83 cases in sections A to J) against the local test server
# and prints one verdict per case, then the figures.
#
#   run-faults.sh BUILD_DIR           every case, the kill soaks and the system-call torture
#                                     (FAULTS_LONG=1 plays B9 with the service's real 60 s stall limit)
#   run-faults.sh --slice BUILD_DIR   a short slice of the scenarios, a few seconds
#   run-faults.sh --case ID BUILD_DIR one case of the slice (CTest runs each as a test of its own)
#   run-faults.sh --list-slice        the IDs of the slice's cases, one a line
#   run-faults.sh --only STEP BUILD_DIR   one step (a function below, e.g. section_f)
#
# A case runs either as a scenario here (the fault scenario process, the parse-feed command, the
# transfer service, strace, a tmpfs, setpriv) or as the existing test that covers it. Verdicts:
#   passed            it ran and met the five criteria and its own condition
#   failed (known: M) it ran and failed because the mend M has not landed yet
#   failed            it ran and failed for no known reason: the run fails
#   skipped (R)       it cannot run on this machine, for reason R
#   untested          no test or scenario plays it yet
# Every loop is bounded in count and time, and all traffic goes to 127.0.0.1.
set -u -o pipefail

# The slice's cases, in the order --slice plays them; slice_case (below) plays one.
SLICE_CASES=(B5 C6 F3 A3 A8 escape)

mode=full
only=
slice_only=
if [ "${1:-}" = "--list-slice" ]; then
  printf '%s\n' "${SLICE_CASES[@]}"
  exit 0
elif [ "${1:-}" = "--slice" ]; then
  mode=slice
  shift
elif [ "${1:-}" = "--case" ]; then
  # Each run has its own scratch folder, test server (ports the kernel picks) and containers, so
  # that cases run side by side.
  mode=slice
  slice_only=${2:-}
  shift 2 2>/dev/null || shift $#
  if ! printf '%s\n' "${SLICE_CASES[@]}" | grep -qx -- "$slice_only"; then
    echo "run-faults: '$slice_only' is no case of the slice (${SLICE_CASES[*]})" >&2
    exit 2
  fi
elif [ "${1:-}" = "--only" ]; then
  # One step of the run (shell code, usually a function name), for a look at one case:
  # --only section_f BUILD_DIR
  mode=only
  only=$2
  shift 2
fi
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 [--slice | --case ID | --only STEP] BUILD_DIR, or $0 --list-slice" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
SCENARIO=$BUILD/tests/faults/fault_scenario
SHIM=$BUILD/tests/faults/libtidewell-fault-shim.so
APP=$BUILD/app/tidewell
for needed in "$SCENARIO" "$SHIM" "$APP" "$BUILD/tools/testserver/tidewell-testserver" \
  "$BUILD/platform/transfer/tidewell-transfer"; do
  [ -e "$needed" ] || { echo "run-faults: $needed is not built" >&2; exit 2; }
done

# Scratch: every container, the server's catalog and the verdicts live here, removed at the end.
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/tidewell-faults-XXXXXX")
VERDICTS=$SCRATCH/verdicts
FIGURES=$SCRATCH/figures
: >"$VERDICTS"
: >"$FIGURES"
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  # Services still serving a container of this run, found by their sockets: a pid noted earlier
  # may belong to another process by now (pids come round again within minutes here).
  listener_pids "$SCRATCH/homes/" | while read -r pid; do kill -9 "$pid" 2>/dev/null; done
  umount -l "$SCRATCH"/homes/*/mnt 2>/dev/null
  [ -n "${TIDEWELL_FAULTS_KEEP:-}" ] && echo "run-faults: kept $SCRATCH" >&2 || rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap "exit 130" INT TERM

mkdir -p "$SCRATCH/catalog" "$SCRATCH/homes"
"$BUILD/tools/testserver/tidewell-testserver" --catalog "$SCRATCH/catalog" --port-file "$SCRATCH/ports" \
  >"$SCRATCH/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$SCRATCH/ports" ] && break; sleep 0.1; done
[ -s "$SCRATCH/ports" ] || { echo "run-faults: the test server did not start" >&2; exit 2; }
HTTPS=https://127.0.0.1:$(sed -n 1p "$SCRATCH/ports")
HTTP=http://127.0.0.1:$(sed -n 2p "$SCRATCH/ports")
CA=$(sed -n 3p "$SCRATCH/ports")

export PATH=$BUILD/platform/transfer:$PATH
export TIDEWELL_CA_FILE=$CA TIDEWELL_TEST=1
export TIDEWELL_TRANSFER_IDLE_MS=500 TIDEWELL_TRANSFER_RETRY_MS=100 TIDEWELL_TRANSFER_WAKE_SECONDS=0
# A paused task (full disk, Episodes not writable) looks again every 300 ms instead of 30 s.
export TIDEWELL_TRANSFER_PAUSE_MS=300
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:verify_asan_link_order=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# --- helpers ---------------------------------------------------------------------------------

verdict() { # ID STATUS [DETAIL]
  printf '%s\t%s\t%s\n' "$1" "$2" "${3:-}" >>"$VERDICTS"
  printf '%-4s %s%s\n' "$1" "$2" "${3:+ ($3)}"
}
figure() { echo "$*" >>"$FIGURES"; }

# A fresh container (mktemp, since cases run in subshells that share no counter).
fresh_home() { mktemp -d "$SCRATCH/homes/h.XXXXXX"; }
log_of() { cat "$1"/Library/Logs/*.log 2>/dev/null; }
urlencode() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
sha_of() { curl -s --max-time 60 "$HTTP/sha?path=$(urlencode "$1")"; }
file_sha() { sha256sum "$1" 2>/dev/null | cut -d' ' -f1; }

# The pids of the processes listening on Unix sockets whose path contains $1.
listener_pids() {
  ss -xlpn 2>/dev/null | grep -F "$1" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u
}
# The pid of the transfer service serving this container, from the socket's listener; empty if none.
service_pid() { listener_pids "$1/Library/Transfer/service.sock" | head -1; }
wait_service_gone() { # HOME: waits (bounded) for the service of the container to exit when idle
  local pid
  pid=$(service_pid "$1")
  for _ in $(seq 100); do
    [ -z "$pid" ] || [ ! -d "/proc/$pid" ] && return 0
    sleep 0.1
  done
  return 1
}

# The service's temporary downloads in the container.
temporaries() { find "$1/Library/Transfer/tmp" -type f 2>/dev/null; }

# Runs the scenario process in the container (environment from the caller); its status is the
# function's. Bounded by 90 s.
scenario() { # HOME ARGS...
  local home=$1
  shift
  TIDEWELL_HOME=$home timeout -s KILL 90 "$SCENARIO" "$@" >>"$home/scenario.out" 2>&1
}

# The five criteria, beyond the case's own condition, for one container; prints what is broken.
criteria() { # HOME
  local home=$1 broken=""
  # (a) no crash: a sanitizer report or a signal leaves its mark in the output.
  grep -q "ERROR: AddressSanitizer\|runtime error:\|Killed\|Segmentation" "$home/scenario.out" 2>/dev/null &&
    broken+=" crash"
  # (d) nothing outside Episodes and the private folders of the container.
  local stray
  stray=$(cd "$home" && find . -mindepth 1 \( -path ./Documents -o -path ./Documents/Episodes -o \
    -path './Documents/Episodes/*' -o -path ./Library -o -path './Library/*' -o -name scenario.out -o \
    -name mnt -o -path './mnt/*' \) -prune -o -print | head -3)
  [ -n "$stray" ] && broken+=" stray:${stray//$'\n'/,}"
  # (e) no partial copy under a final name: no hidden move temporaries in Episodes.
  ls -A "$home/Documents/Episodes" 2>/dev/null | grep -q '^\.tidewell-move-' && broken+=" move-temporary-left"
  echo "$broken"
}

# A download that must end stored, byte-identical with what the server sends for SHA_TARGET, and
# with LOG (a grep pattern) in the log when given.
expect_stored() { # ID URL SHA_TARGET [LOG]
  local id=$1 url=$2 target=$3 pattern=${4:-} home broken
  home=$(fresh_home)
  scenario "$home" choose-and-download "$url"
  local status=$?
  broken=$(criteria "$home")
  local want got
  want=$(sha_of "$target")
  got=$(file_sha "$home/Documents/Episodes/episode.mp3")
  [ $status -ne 0 ] && broken+=" exit=$status"
  [ "$want" != "$got" ] && broken+=" bytes-differ"
  [ -n "$pattern" ] && ! log_of "$home" | grep -qi -- "$pattern" && broken+=" no-log:'$pattern'"
  wait_service_gone "$home"
  echo "$broken"
}

# A download that must end refused: nothing stored, the cause in the log.
expect_refused() { # ID URL LOG
  local id=$1 url=$2 pattern=$3 home broken
  home=$(fresh_home)
  scenario "$home" choose-and-download "$url"
  local status=$?
  broken=$(criteria "$home")
  [ $status -ne 1 ] && broken+=" exit=$status"
  [ -e "$home/Documents/Episodes/episode.mp3" ] && broken+=" stored"
  log_of "$home" | grep -qi -- "$pattern" || broken+=" no-log:'$pattern'"
  wait_service_gone "$home"
  echo "$broken"
}

judge() { # ID BROKEN [KNOWN_MEND]: passed when nothing is broken
  local id=$1 broken=$2 known=${3:-}
  if [ -z "${broken// /}" ]; then
    verdict "$id" passed
  elif [ -n "$known" ]; then
    verdict "$id" "failed (known: $known)" "${broken# }"
  else
    verdict "$id" failed "${broken# }"
  fi
}

# Runs GoogleTests by filter; prints what is broken (nothing when at least one ran and all passed).
gtest_broken() { # EXECUTABLE FILTER
  local out status ran
  out=$(cd "$SCRATCH" && timeout -s KILL 300 "$BUILD/tests/$1" --gtest_filter="$2" 2>&1)
  status=$?
  ran=$(echo "$out" | sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran.*/\1/p' | tail -1)
  if [ "${ran:-0}" -eq 0 ]; then
    echo " no-test-matches:$2"
  elif echo "$out" | grep -q '^\[  SKIPPED \]'; then
    echo " test-skipped:$2"
  elif [ $status -ne 0 ]; then
    echo " test-failed:$(echo "$out" | sed -n 's/^\[  FAILED  \] \([^ ]*\) .*/\1/p' | head -3 | tr '\n' ,)"
  fi
}

# An existing GoogleTest covers the case: run it by filter.
gtest_case() { # ID EXECUTABLE FILTER [KNOWN_MEND]
  local id=$1 exe=$BUILD/tests/$2 filter=$3 known=${4:-} out status
  out=$(cd "$SCRATCH" && timeout -s KILL 300 "$exe" --gtest_filter="$filter" 2>&1)
  status=$?
  local ran
  ran=$(echo "$out" | sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran.*/\1/p' | tail -1)
  if echo "$out" | grep -q '^\[  SKIPPED \]'; then
    verdict "$id" "skipped ($(echo "$out" | grep -m1 -A0 'Skipped' | cut -c1-80))" "$filter"
  elif [ $status -eq 0 ] && [ "${ran:-0}" -gt 0 ]; then
    verdict "$id" passed "$filter"
  elif [ "${ran:-0}" -eq 0 ]; then
    verdict "$id" failed "no test matches $filter"
  elif [ -n "$known" ]; then
    verdict "$id" "failed (known: $known)" "$filter"
  else
    verdict "$id" failed "$filter"
  fi
}

median() { [ $# -eq 0 ] && { echo "n/a"; return; }; printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
untested() { verdict "$1" untested "$2"; }
skipped() { verdict "$1" "skipped ($2)"; }

# parse-feed on a feed URL, bounded; sets PF_STATUS, PF_OUT, PF_ERR, PF_SECONDS.
parse_feed() { # URL
  local start end
  start=$(date +%s.%N)
  PF_OUT=$(timeout -s KILL 60 "$APP" parse-feed "$1" 2>"$SCRATCH/pf.err")
  PF_STATUS=$?
  end=$(date +%s.%N)
  PF_ERR=$(cat "$SCRATCH/pf.err")
  PF_SECONDS=$(echo "$end - $start" | bc)
}

# A call of one thread that another thread's call interrupts is split by strace -f in two lines
# ("pid call(args <unfinished ...>", later "pid <... call resumed>rest"): joins them in place.
join_split_calls() { # TRACE
  python3 - "$1" <<'EOF'
import re, sys
pending, out = {}, []
for line in open(sys.argv[1], errors="replace"):
    line = line.rstrip("\n")
    head = re.match(r"(\d+)\s+(.*)", line)
    if head and head.group(2).endswith("<unfinished ...>"):
        pending[head.group(1)] = head.group(2)[: -len("<unfinished ...>")]
        continue
    resumed = head and re.match(r"<\.\.\. \w+ resumed>(.*)", head.group(2))
    if resumed:
        line = head.group(1) + " " + pending.pop(head.group(1), "") + resumed.group(1)
    out.append(line)
open(sys.argv[1], "w").write("\n".join(out) + "\n")
EOF
}

# --- A: process lifecycle and durability ------------------------------------------------------

crash_points_case() { # A3: each named point in turn, then a clean process collects the finish
  local points=(after_data_before_fsync after_fsync_before_journal after_journal_before_rename
    after_rename_before_dirsync after_move_before_ack)
  [ "$mode" = slice ] && points=(after_journal_before_rename after_rename_before_dirsync)
  local passed=0 broken_all="" point
  for point in "${points[@]}"; do
    local home target="/media/a3-$point.mp3?size=300000" broken
    home=$(fresh_home)
    { TIDEWELL_TEST_CRASHPOINT=$point scenario "$home" choose-and-download "$HTTP$target"; } 2>/dev/null
    wait_service_gone "$home"
    scenario "$home" collect
    broken=$(criteria "$home")
    [ "$(ls -A "$home/Documents/Episodes" 2>/dev/null | wc -l)" -eq 1 ] || broken+=" files!=1"
    [ "$(file_sha "$home/Documents/Episodes/episode.mp3")" = "$(sha_of "$target")" ] || broken+=" bytes-differ"
    wait_service_gone "$home"
    # No temporary download left in the service's folder once the finish was acknowledged.
    [ -n "$(temporaries "$home")" ] && broken+=" temp-left"
    if [ -z "${broken// /}" ]; then passed=$((passed + 1)); else broken_all+=" $point:${broken# }"; fi
  done
  figure "crash points: $passed of ${#points[@]} points passed"
  judge A3 "$broken_all"
}

# A4: the application woken headless for a finished download is killed inside its finish
# handler, after its move and before it acknowledges; the next launch hears the end again, and
# Episodes holds one whole file. The woken process inherits the service's environment, which
# the `download` command that started the service gave it (the crash point among it).
app_finish_handler_crash() {
  local home target="/media/a4.mp3?size=300000&seed=4" broken="" session=org.tidewell.Tidewell.BackgroundSession
  home=$(fresh_home)
  TIDEWELL_HOME=$home TIDEWELL_TEST_CRASHPOINT=in_app_finish_handler TIDEWELL_TRANSFER_WAKE_SECONDS=30 \
    TIDEWELL_TRANSFER_WAKE_DELAY_MS=200 TIDEWELL_TRANSFER_IDLE_MS=2000 \
    timeout -s KILL 60 "$APP" download "$HTTP$target" >>"$home/scenario.out" 2>&1 || broken+=" download-command-failed"
  local woken=no
  for _ in $(seq 300); do
    if log_of "$home" | grep -q -- "--background-events $session"; then
      woken=yes
      pgrep -f -x -- "$APP --background-events $session" >/dev/null || break
    fi
    sleep 0.1
  done
  [ $woken = yes ] || broken+=" not-woken"
  # Killed after the move: the file is in Episodes and the finish is not acknowledged.
  [ "$(ls -A "$home/Documents/Episodes" 2>/dev/null | wc -l)" -eq 1 ] || broken+=" not-moved-before-the-kill"
  sqlite3 "$home/Library/Transfer/journal.sqlite" "SELECT state FROM tasks" 2>/dev/null | grep -qx downloaded ||
    broken+=" acknowledged-before-the-kill"
  log_of "$home" | grep -q "ran out of time" && broken+=" woken-process-ran-out-of-time"
  wait_service_gone "$home"
  # The next launch (headless again, without the crash point) is told of the end once more.
  TIDEWELL_HOME=$home TIDEWELL_BACKGROUND_EVENTS_TIMEOUT_MS=20000 timeout -s KILL 60 \
    "$APP" --background-events "$session" >>"$home/scenario.out" 2>&1
  local status=$?
  [ $status -eq 0 ] || broken+=" relaunch-exit=$status"
  broken+=$(criteria "$home")
  local files
  files=$(ls -A "$home/Documents/Episodes" 2>/dev/null)
  [ "$(echo "$files" | grep -c .)" -eq 1 ] || broken+=" files:$(echo "$files" | grep -c .)"
  [ "$(file_sha "$home/Documents/Episodes/$(echo "$files" | head -1)")" = "$(sha_of "$target")" ] ||
    broken+=" bytes-differ"
  wait_service_gone "$home"
  sqlite3 "$home/Library/Transfer/journal.sqlite" "SELECT state FROM tasks" 2>/dev/null | grep -qx delivered ||
    broken+=" not-acknowledged"
  [ -n "$(temporaries "$home")" ] && broken+=" temp-left"
  echo "$broken"
}

# A7: the order of the durable steps of one choice and one download, from strace with paths.
write_order_case() {
  local home trace=$SCRATCH/order.out
  home=$(fresh_home)
  TIDEWELL_HOME=$home timeout -s KILL 120 strace -f -qq -y -o "$trace" \
    -e trace=write,pwrite64,fsync,fdatasync,rename,renameat,renameat2,link \
    "$SCENARIO" choose-and-download "$HTTP/media/a7.mp3?size=300000" >>"$home/scenario.out" 2>&1
  wait_service_gone "$home"
  join_split_calls "$trace"
  local violations
  violations=$(python3 - "$trace" "$home" <<'EOF'
import re, sys
trace, home = sys.argv[1], sys.argv[2]
events = []
for line in open(trace, errors="replace"):
    m = re.match(r"\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+)", line)
    if not m or m.group(3).startswith("-"):
        continue
    call, args = m.group(1), m.group(2)
    fd = re.match(r"\d+<([^>]*)>", args)
    events.append((call, fd.group(1) if fd else "", re.findall(r'"([^"]*)"', args)))
def first(pred, after):
    for i, e in enumerate(events):
        if i > after and pred(e):
            return i
    return None
prefs = home + "/Library/Preferences"
transfer = home + "/Library/Transfer"
episodes = home + "/Documents/Episodes"
bad = []
def need(name, index):
    if index is None:
        bad.append(name)
        return 10**9
    return index
syncs = ("fsync", "fdatasync")
# Defaults: write the temporary file, flush it, rename it over the old one, flush the folder.
w = need("defaults-tmp-write", first(lambda e: e[0] == "write" and e[1].startswith(prefs + "/") and ".tmp" in e[1], -1))
f = need("defaults-tmp-sync", first(lambda e: e[0] in syncs and e[1].startswith(prefs + "/") and ".tmp" in e[1], w))
r = need("defaults-rename", first(lambda e: e[0].startswith("rename") and e[2] and e[2][-1] == prefs + "/tidewell.defaults.json", f))
need("defaults-folder-sync", first(lambda e: e[0] in syncs and e[1] == prefs, r))
# Download: flush the temporary file, journal it, rename without replacing, flush Episodes, journal.
t = need("temp-fdatasync", first(lambda e: e[0] == "fdatasync" and e[1].startswith(transfer + "/tmp/"), -1))
j = need("journal-after-temp-sync", first(lambda e: e[0] == "fdatasync" and e[1].startswith(transfer + "/journal"), t))
m = need("rename-into-Episodes", first(lambda e: e[0] == "renameat2" and e[2] and e[2][-1].startswith(episodes + "/"), j))
d = need("Episodes-sync", first(lambda e: e[0] in syncs and e[1] == episodes, m))
need("journal-after-delivery", first(lambda e: e[0] == "fdatasync" and e[1].startswith(transfer + "/journal"), d))
print(" ".join(bad))
EOF
)
  figure "write ordering: $(echo "$violations" | wc -w) violations"
  echo "$violations"
}

# A6: the application stopped (SIGSTOP) while its download runs: the service finishes it meanwhile
# with bounded memory, and the application catches up after SIGCONT. The stop lasts 10 s (the
# matrix says 60), which is longer than the download takes.
suspended_app() {
  local home pid service broken=""
  home=$(fresh_home)
  TIDEWELL_HOME=$home timeout -s KILL 90 "$SCENARIO" choose-and-download "$HTTP/gen?size=12M&bps=3M" \
    >>"$home/scenario.out" 2>&1 &
  pid=$!
  for _ in $(seq 50); do
    service=$(service_pid "$home")
    [ -n "$service" ] && [ -n "$(temporaries "$home")" ] && break
    sleep 0.1
  done
  [ -z "$service" ] && { echo " no-service"; kill -9 "$pid"; return; }
  local stopped
  stopped=$(pgrep -P "$pid" -x fault_scenario || echo "$pid")
  kill -STOP "$stopped"
  local before peak=0 rss
  before=$(awk '/VmRSS/ { print $2 }' "/proc/$service/status")
  for _ in $(seq 100); do
    rss=$(awk '/VmRSS/ { print $2 }' "/proc/$service/status" 2>/dev/null)
    [ -n "$rss" ] && [ "$rss" -gt "$peak" ] && peak=$rss
    sleep 0.1
  done
  local finished=no
  sqlite3 "$home/Library/Transfer/journal.sqlite" "SELECT state FROM tasks" 2>/dev/null | grep -q downloaded &&
    finished=yes
  local resumed=$SECONDS
  kill -CONT "$stopped"
  wait "$pid"
  local status=$?
  figure "A6: service memory grew by $(((peak - before) / 1024)) MB during a 10 s stop; the download finished meanwhile: $finished; the application caught up in $((SECONDS - resumed)) s"
  [ $status -eq 0 ] || broken+=" exit=$status"
  [ "$finished" = yes ] || broken+=" not-finished-while-stopped"
  [ $((peak - before)) -lt 20480 ] || broken+=" service-grew"
  broken+=$(criteria "$home")
  wait_service_gone "$home"
  echo "$broken"
}

# A kill soak: ROUNDS rounds of a download of SIZE, each with one kill -9 of WHO (app or service)
# at a random moment, then a clean process collects; every file must be whole and single.
REFETCHED=()
requests_of() { curl -s --max-time 10 "$HTTP/requests?path=$(urlencode "${1%%\?*}")" | grep -F "${1}"$'\t'; }
KILLS=0 SOAK_DOWNLOADS=0 SOAK_IDENTICAL=0 SOAK_LOST=0 SOAK_DUPLICATED=0 SOAK_PARTIAL=0
kill_soak() { # ID WHO ROUNDS [BROKEN]: BROKEN, what a test of the case found, joins the verdict
  local id=$1 who=$2 rounds=$3 round broken_all=${4:-}
  local deadline=$((SECONDS + 240))
  for round in $(seq "$rounds"); do
    [ $SECONDS -ge $deadline ] && { broken_all+=" time-limit-after-$((round - 1))-rounds"; break; }
    local home target="/gen?size=6M&bps=3M&seed=$((round + ${id#A} * 1000))" pid delay
    home=$(fresh_home)
    TIDEWELL_HOME=$home timeout -s KILL 90 "$SCENARIO" choose-and-download "$HTTP$target" \
      >>"$home/scenario.out" 2>&1 &
    pid=$!
    delay=$(awk -v r=$RANDOM 'BEGIN { printf "%.2f", 0.3 + (r % 150) / 100 }')
    sleep "$delay"
    local requests_before written_at_kill killed=no
    requests_before=$(requests_of "$target" | wc -l)
    if [ "$who" = app ]; then
      kill -9 "$pid" 2>/dev/null && killed=yes
    else
      local service
      service=$(service_pid "$home")
      [ -n "$service" ] && kill -9 "$service" 2>/dev/null && killed=yes
    fi
    written_at_kill=$(temporaries "$home" | xargs -r stat -c %s 2>/dev/null | head -1)
    wait "$pid" 2>/dev/null
    # A restart of the application collects (and respawns the service when it was killed).
    [ -e "$home/Documents/Episodes/episode.mp3" ] || scenario "$home" collect
    SOAK_DOWNLOADS=$((SOAK_DOWNLOADS + 1))
    if [ $killed = yes ]; then
      KILLS=$((KILLS + 1))
      # Bytes fetched again: what was on disk at the kill, less where the next request started.
      local next start
      next=$(requests_of "$target" | sed -n "$((requests_before + 1))p")
      if [ -n "$next" ] && [ -n "${written_at_kill:-}" ]; then
        start=$(echo "$next" | sed -n 's/.*bytes=\([0-9]*\)-.*/\1/p')
        local again=$((written_at_kill - ${start:-0}))
        [ $again -lt 0 ] && again=0
        REFETCHED+=("$again")
      elif [ -z "$next" ]; then
        REFETCHED+=(0)
      fi
    fi
    local files
    files=$(ls -A "$home/Documents/Episodes" 2>/dev/null | wc -l)
    if [ "$files" -eq 0 ]; then
      SOAK_LOST=$((SOAK_LOST + 1))
      broken_all+=" round$round:lost"
    elif [ "$files" -gt 1 ]; then
      SOAK_DUPLICATED=$((SOAK_DUPLICATED + 1))
      broken_all+=" round$round:duplicated"
    elif [ "$(file_sha "$home/Documents/Episodes/episode.mp3")" != "$(sha_of "$target")" ]; then
      SOAK_PARTIAL=$((SOAK_PARTIAL + 1))
      broken_all+=" round$round:wrong-bytes"
    else
      SOAK_IDENTICAL=$((SOAK_IDENTICAL + 1))
    fi
    wait_service_gone "$home"
  done
  judge "$id" "$broken_all"
}

# System-call torture: the scenario "choose a podcast and download one episode" with call N of
# this process failing, for N = 1..K (K: the calls a clean run makes), per errno.
TORTURE_LINES=()
torture_case() { # ID [N...]: with Ns, only those (the slice)
  local id=$1
  shift
  local target="/media/a8.mp3?size=200000" errnos=(ENOSPC EIO EACCES) broken_all=""
  [ $# -gt 0 ] && errnos=(ENOSPC)
  local want
  want=$(sha_of "$target")
  # A clean run counts the calls.
  local home
  home=$(fresh_home)
  # The shim goes in after timeout, so that it applies to the scenario process only.
  TIDEWELL_HOME=$home TIDEWELL_FAULT_REPORT=$home.calls timeout -s KILL 90 env LD_PRELOAD="$SHIM" \
    "$SCENARIO" choose-and-download "$HTTP$target" >>"$home/scenario.out" 2>&1
  local total
  total=$(cut -d' ' -f1 "$home.calls" 2>/dev/null)
  wait_service_gone "$home"
  if [ -z "$total" ] || [ "$total" -eq 0 ]; then
    judge "$id" "clean-run-counted-no-calls"
    return
  fi
  [ "$total" -gt 400 ] && total=400
  local ns=("$@")
  [ ${#ns[@]} -eq 0 ] && ns=($(seq "$total"))
  local errno n
  for errno in "${errnos[@]}"; do
    local handled=0 tried=0 slow=0
    local deadline=$((SECONDS + 600))
    for n in "${ns[@]}"; do
      [ $SECONDS -ge $deadline ] && { broken_all+=" $errno:time-limit-at-N=$n"; break; }
      tried=$((tried + 1))
      home=$(fresh_home)
      # An old defaults file, so that "the old or the new valid JSON" is checked.
      mkdir -p "$home/Library/Preferences"
      echo '{"KQPodcast":{"collectionName":"Old Radio"}}' >"$home/Library/Preferences/tidewell.defaults.json"
      local start=$SECONDS status
      TIDEWELL_HOME=$home TIDEWELL_FAULT_N=$n TIDEWELL_FAULT_ERRNO=$errno TIDEWELL_FAULT_REPORT=$home.calls \
        timeout -s KILL 90 env LD_PRELOAD="$SHIM" "$SCENARIO" choose-and-download "$HTTP$target" \
        >>"$home/scenario.out" 2>&1
      status=$?
      [ $((SECONDS - start)) -gt 20 ] && slow=$((slow + 1))
      local broken
      broken=$(criteria "$home")
      [ $status -gt 1 ] && broken+=" exit=$status"
      # A valid file is never moved aside for an I/O error.
      ls "$home/Library/Preferences" | grep -q 'corrupt' && broken+=" valid-defaults-moved-aside"
      python3 -c 'import json, sys; json.load(open(sys.argv[1]))' \
        "$home/Library/Preferences/tidewell.defaults.json" 2>/dev/null || broken+=" defaults-not-valid-json"
      wait_service_gone "$home"
      if [ -e "$home/Library/Transfer/journal.sqlite" ]; then
        [ "$(sqlite3 "$home/Library/Transfer/journal.sqlite" 'PRAGMA quick_check' 2>&1)" = ok ] ||
          broken+=" journal-check"
      fi
      # A failed run says why in one line of the log.
      if [ $status -eq 1 ] && ! log_of "$home" | grep -qi "No space left\|Input/output error\|Permission denied\|could not save\|Unable to\|failed"; then
        broken+=" no-log"
      fi
      # A later run without the shim succeeds: a restart takes what the faulted process left
      # (a finish it stored but did not acknowledge), else downloads the episode again.
      scenario "$home" collect
      [ -e "$home/Documents/Episodes/episode.mp3" ] || scenario "$home" choose-and-download "$HTTP$target"
      [ "$(file_sha "$home/Documents/Episodes/episode.mp3")" = "$want" ] || broken+=" rerun-failed"
      wait_service_gone "$home"
      if [ -z "${broken// /}" ]; then handled=$((handled + 1)); else broken_all+=" $errno:N=$n:${broken# }"; fi
    done
    TORTURE_LINES+=("syscall torture ($errno): $handled of $tried injected failures handled${slow:+ ($slow took over 20 s)}")
  done
  judge "$id" "$broken_all"
}

# Beyond the matrix: a second download of a URL whose earlier finish was stored but not yet
# acknowledged (the process left at once) must still be delivered.
second_download() {
  local home target="/media/x2.mp3?size=200000" broken
  home=$(fresh_home)
  scenario "$home" choose-and-download "$HTTP$target"
  rm -f "$home/Documents/Episodes/episode.mp3"
  wait_service_gone "$home"
  scenario "$home" choose-and-download "$HTTP$target"
  broken=$(criteria "$home")
  [ "$(file_sha "$home/Documents/Episodes/episode.mp3")" = "$(sha_of "$target")" ] ||
    broken+=" not-delivered(journal:$(sqlite3 "$home/Library/Transfer/journal.sqlite" 'SELECT state FROM tasks' 2>&1 | tr '\n' ,))"
  wait_service_gone "$home"
  echo "$broken"
}

# --- the escape check -------------------------------------------------------------------------

ESCAPES=
escape_check() { # every write-mode open or name change of a scenario under strace
  local home target="/truncate?size=1M" trace=$SCRATCH/strace.out
  home=$(fresh_home)
  TIDEWELL_HOME=$home timeout -s KILL 120 strace -f -qq -o "$trace" \
    -e trace=openat,creat,rename,renameat,renameat2,link,symlink,mkdir,unlink,truncate \
    "$SCENARIO" choose-and-download "$HTTP$target" >>"$home/scenario.out" 2>&1
  wait_service_gone "$home"
  TIDEWELL_HOME=$home timeout -s KILL 60 strace -f -qq -o "$trace.2" \
    -e trace=openat,creat,rename,renameat,renameat2,link,symlink,mkdir,unlink,truncate \
    "$SCENARIO" collect >>"$home/scenario.out" 2>&1
  wait_service_gone "$home"
  cat "$trace.2" >>"$trace"
  join_split_calls "$trace"
  # Allowed: the container, /dev/null, /dev/pts (and nothing else: this scenario has no other
  # scratch directory of its own).
  ESCAPES=$(python3 - "$trace" "$home" <<'EOF'
import re, sys
trace, home = sys.argv[1], sys.argv[2]
allowed = (home + "/", "/dev/null", "/dev/pts/")
bad = []
for line in open(trace, errors="replace"):
    m = re.search(r"\b(openat|creat|rename|renameat|renameat2|link|symlink|mkdir|unlink|truncate)\((.*)\)\s+=\s+(-?\d+)", line)
    if not m or m.group(3).startswith("-"):
        continue
    call, args = m.group(1), m.group(2)
    paths = re.findall(r'"((?:[^"\\]|\\.)*)"', args)
    if call == "openat":
        if not re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", args):
            continue
        paths = paths[:1]
    for p in paths:
        if not p.startswith("/"):
            bad.append(line.strip()); break
        if not (p == "/dev/null" or p.startswith(allowed)):
            bad.append(line.strip()); break
for b in bad[:5]:
    print(b)
EOF
)
  local count
  count=$(printf '%s' "$ESCAPES" | grep -c . || true)
  figure "escapes: $count writes outside the allowed roots (the container, /dev/null, /dev/pts)"
  [ "$count" -eq 0 ] && verdict escape passed || verdict escape failed "$(printf '%s' "$ESCAPES" | head -2)"
}

# --- B, C: HTTP faults, resume and integrity ---------------------------------------------------

# B9 (about 15 s): a server of its own, stopped (SIGSTOP) in the middle of the body until the
# service gives the stalled transfer up (under 1 KiB/s for TIDEWELL_TRANSFER_STALL_SECONDS, 5 s
# here instead of 60; FAULTS_LONG=1 keeps the 60 s of a real service), then continued: the retry
# asks for the rest with Range and the file is whole.
stalled_server_download() {
  local home target="/media/b9.mp3?size=2000000&seed=9&rate=400000" broken=""
  home=$(fresh_home)
  "$BUILD/tools/testserver/tidewell-testserver" --catalog "$SCRATCH/catalog" --port-file "$home.ports" \
    >/dev/null 2>&1 &
  local server=$!
  for _ in $(seq 100); do [ -s "$home.ports" ] && break; sleep 0.1; done
  local base=http://127.0.0.1:$(sed -n 2p "$home.ports")
  local stall=5
  [ -n "${FAULTS_LONG:-}" ] && stall=60
  TIDEWELL_HOME=$home TIDEWELL_TRANSFER_STALL_SECONDS=$stall timeout -s KILL 90 "$SCENARIO" \
    choose-and-download "$base$target" >>"$home/scenario.out" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do
    [ "$(temporaries "$home" | xargs -r cat 2>/dev/null | wc -c)" -gt 300000 ] && break
    sleep 0.1
  done
  kill -STOP "$server"
  local stopped=$SECONDS
  for _ in $(seq 900); do
    log_of "$home" | grep -q "b9.mp3.*retrying" && break
    sleep 0.1
  done
  local given_up=$((SECONDS - stopped))
  kill -CONT "$server"
  wait "$pid"
  [ -e "$home/Documents/Episodes/episode.mp3" ] || scenario "$home" collect
  figure "B9: a server stopped mid-body was given up after ${given_up} s and the download went on with Range"
  log_of "$home" | grep -q "b9.mp3.*retrying" || broken+=" never-given-up"
  curl -s --max-time 10 "$base/requests?path=/media/b9.mp3" | grep -q $'\tbytes=[1-9]' || broken+=" no-range-retry"
  [ "$(file_sha "$home/Documents/Episodes/episode.mp3")" = "$(sha_of "/media/b9.mp3?size=2000000&seed=9")" ] ||
    broken+=" bytes-differ"
  broken+=$(criteria "$home")
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  wait_service_gone "$home"
  echo "$broken"
}

# B14: key latency under a flood of progress. The application runs in tmux with one episode of
# 16 GB served at loopback speed; while it downloads, `?` opens the help and Esc closes it 30
# times each, and the time from each key to the changed screen is measured. That at most about
# ten reports a second reach the delegate is the transfer test's to show.
flood_key_latency() {
  local home
  home=$(fresh_home)
  local media="$HTTP/gen?size=16G&seed=14"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0"><channel><title>Flood</title><item><title>Flood tide</title><enclosure url="%s" type="audio/mpeg"/></item></channel></rss>\n' \
    "${media//&/&amp;}" >"$SCRATCH/catalog/b14.xml"
  mkdir -p "$home/Library/Preferences"
  printf '{"KQPodcast":{"collectionName":"Flood Radio","feedUrl":"%s/b14.xml"}}\n' "$HTTP" \
    >"$home/Library/Preferences/tidewell.defaults.json"
  local result
  result=$(python3 - "$SCRATCH/b14.tmux" "$home" "$APP" "$PATH" <<'PYEOF'
import os, subprocess, sys, time
sock, home, app, path = sys.argv[1:5]
def tmux(*args):
    return subprocess.run(["tmux", "-S", sock, "-f", "/dev/null", *args], capture_output=True, text=True).stdout
def screen():
    return tmux("capture-pane", "-p")
def wait(pred, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        text = screen()
        if pred(text):
            return text
        time.sleep(0.002)
    return None
env = " ".join(f"{k}={v}" for k, v in {
    "TIDEWELL_HOME": home, "PATH": path, "TIDEWELL_CA_FILE": os.environ["TIDEWELL_CA_FILE"],
    "TIDEWELL_TEST": "1", "ASAN_OPTIONS": os.environ["ASAN_OPTIONS"], "TERM": "xterm-256color"}.items())
tmux("new-session", "-d", "-x", "100", "-y", "30", f"env {env} {app}")
try:
    if not wait(lambda t: "Flood tide" in t, 30):
        print("no-list"); sys.exit()
    time.sleep(0.5)
    tmux("send-keys", "Enter")
    if not wait(lambda t: "%" in t, 20):
        print("no-progress:" + screen().replace("\n", "|")[-600:].replace(" ", "")); sys.exit()
    latencies, missed = [], 0
    for _ in range(30):
        for key, shown in (("?", lambda t: "Esc Close" in t), ("Escape", lambda t: "Enter Download" in t)):
            start = time.monotonic()
            tmux("send-keys", key)
            if wait(shown, 5) is None:
                missed += 1
            latencies.append((time.monotonic() - start) * 1000)
    rows, start = [], time.monotonic()
    while time.monotonic() - start < 2:
        line = next((l for l in screen().splitlines() if "Flood tide" in l), "")
        if not rows or rows[-1] != line:
            rows.append(line)
    still = "%" in rows[-1]
    latencies.sort()
    p95 = latencies[int(len(latencies) * 0.95) - 1]
    print(f"{p95:.0f} {latencies[-1]:.0f} {len(latencies)} {missed} {(len(rows) - 1) / 2:.1f} {int(still)}")
finally:
    tmux("send-keys", "q")
    time.sleep(0.3)
    tmux("kill-server")
PYEOF
)
  local written
  written=$(temporaries "$home" | xargs -r stat -c %s 2>/dev/null | head -1)
  local service
  service=$(service_pid "$home")
  [ -n "$service" ] && kill -9 "$service" 2>/dev/null
  wait_service_gone "$home"
  rm -rf "$home/Library/Transfer/tmp"
  local broken=""
  set -- $result
  if [ $# -ne 6 ]; then
    echo " ${result:-probe-failed}"
    return
  fi
  figure "B14: key-to-screen latency during a loopback-speed download (sanitized build, tmux): p95 $1 ms, worst $2 ms over $3 keys; the episode row's text changed $5 times a second (its one-decimal sizes bound that); $((${written:-0} / 1048576)) MB downloaded by the end"
  [ "$1" -lt 100 ] || broken+=" p95=${1}ms"
  [ "$4" -eq 0 ] || broken+=" keys-without-effect=$4"
  [ "${written:-0}" -gt 104857600 ] || broken+=" no-flood(${written:-0}B)"
  [ "$6" -eq 1 ] || broken+=" download-ended-during-the-probe"
  echo "$broken"
}

# B3: a redirect loop ends at the limit of 10 redirects with "too many redirects", for a media
# download (the log) and for a feed load (parse-feed's reason, which the status line shows too);
# the server sees the first request and the ten redirects followed, no more.
redirect_loop_case() {
  local broken hops
  broken=$(expect_refused B3 "$HTTP/loop" "too many redirects")
  hops=$(requests_of "/loop" | wc -l)
  [ "$hops" -eq 11 ] || broken+=" media-requests=$hops"
  parse_feed "$HTTP/redirect-loop"
  [ $PF_STATUS -eq 1 ] || broken+=" feed-exit=$PF_STATUS"
  echo "$PF_ERR" | grep -q "too many redirects" || broken+=" feed-reason:'$(echo "$PF_ERR" | head -1 | cut -c1-80)'"
  local feed_hops
  feed_hops=$(requests_of "/redirect-loop" | wc -l)
  [ "$feed_hops" -eq 11 ] || broken+=" feed-requests=$feed_hops"
  figure "B3: requests the server saw of a redirect loop (the first and 10 redirects make 11): media $hops, feed $feed_hops"
  echo "$broken"
}

section_bc() {
  judge B1 "$(expect_refused B1 "$HTTP/status/404" "HTTP 404\|status 404\|404")"
  judge B2 "$(expect_stored B2 "$HTTP/media/b2.mp3?size=5000&status=503&times=2&retryafter=1" \
    "/media/b2.mp3?size=5000" "503")"
  judge B3 "$(redirect_loop_case)"
  judge B4 "$(expect_refused B4 "$HTTP/to?u=file:///etc/passwd" "scheme\|protocol\|unsupported")"
  judge B5 "$(expect_stored B5 "$HTTP/truncate?size=2M" "/truncate?size=2M" "partial")"
  judge B6 "$(expect_stored B6 "$HTTP/chunked-cut?size=1M" "/chunked-cut?size=1M")"
  judge B7 "$(expect_stored B7 "$HTTP/close-delimited?size=300K" "/close-delimited?size=300K" \
    "size unknown, unverified")"
  gtest_case B8 feed/feed_tests 'FeedDownloadTest.TimesOutASilentServerAndADrippingOne'
  judge B9 "$(stalled_server_download)"
  gtest_case B10 app/app_tests 'SearchScreenTest.NoNetworkLogsOneLinePerSearchAndKeepsTheList:URLSessionTest.TransportFailuresArriveAsErrorsNamingTheCause'
  gtest_case B11 app/app_tests 'SearchScreenTest.UnreadableAndErrorAnswersLeaveTheListAsItWas'
  gtest_case B13 net/net_tests 'URLSessionTest.CancelledRequestsLeaveNoConnectionsBehind:SynchronousLoadTest.CancellationFromAnotherThreadEndsAStalledLoad'
  if command -v tmux >/dev/null; then
    judge B14 "$(flood_key_latency)$(gtest_broken transfer/transfer_tests \
      'BackgroundSessionTest.DownloadReportsProgressInOrderAndFinishesWithATemporaryFile')"
  else
    skipped B14 "tmux is not installed"
  fi

  judge C1 "$(expect_stored C1 "$HTTP/media/c1.mp3?size=1M&range=ignore&dropfirst=300000" \
    "/media/c1.mp3?size=1M")"
  judge C2 "$(expect_stored C2 "$HTTP/changing?size=1M&dropfirst=300000" "/changing?size=1M&version=1")"

  judge C3 "$(expect_stored C3 "$HTTP/media/c3.mp3?size=1M&validators=none&dropfirst=300000" \
    "/media/c3.mp3?size=1M")"
  judge C4 "$(expect_stored C4 "$HTTP/badrange?size=1M" "/badrange?size=1M")"
  # A 416 completes only when its */N is the length on disk and the validator still matches.
  gtest_case C5 transfer/transfer_tests 'ResumeDecisionTest.*'
  judge C6 "$(expect_stored C6 "$HTTP/gzip?size=1M&dropfirst=400000" "/gzip?size=1M")"
  gtest_case C8 transfer/transfer_tests 'BackgroundSessionTest.AKilledServiceRefetchesAtMostAMegabyteAndProgressNeverGoesBack'
  # In one process, and across two processes of one container.
  judge C9 "$(gtest_broken app/app_tests 'DownloadTest.EqualMediaURLsShareOneEntryAndOneDownload')$(gtest_broken \
    transfer/transfer_tests 'BackgroundSessionTest.TwoProcessesAskingForOneURLShareOneTransfer')"
}

# --- D: file system ----------------------------------------------------------------------------

can_mount() { unshare -m sh -c "mount -t tmpfs -o size=1m tmpfs '$SCRATCH/catalog'" 2>/dev/null; }

# D1: the service's folder on an 8 MiB tmpfs (no reserve kept, so that the disk really fills);
# a filler takes the room while a 6 MB episode downloads, and is removed once the task paused.
disk_full_download() {
  local home target="/media/d1.mp3?size=6000000&seed=11&rate=3000000"
  home=$(fresh_home)
  mkdir -p "$home/Library/Transfer"
  unshare -m sh -c "mount -t tmpfs -o size=8m,mode=0700 tmpfs '$home/Library/Transfer' || exit
    TIDEWELL_HOME='$home' TIDEWELL_DISK_RESERVE=0 timeout -s KILL 90 '$SCENARIO' choose-and-download \
      '$HTTP$target' >>'$home/scenario.out' 2>&1 &
    for i in \$(seq 100); do
      [ \$(cat '$home'/Library/Transfer/tmp/* 2>/dev/null | wc -c) -gt 1000000 ] && break; sleep 0.05
    done
    dd if=/dev/zero of='$home/Library/Transfer/filler' bs=1M count=8 2>/dev/null
    for i in \$(seq 100); do grep -q 'paused: no space' '$home'/Library/Logs/*.log 2>/dev/null && break; sleep 0.1; done
    find '$home/Library/Transfer/tmp' -type f -size +0 > '$home.transfer-listing' 2>/dev/null
    rm -f '$home/Library/Transfer/filler'
    wait \$!; echo \$? > '$home.status'"
  wait_service_gone "$home"
  local broken
  broken=$(criteria "$home")
  [ "$(cat "$home.status" 2>/dev/null)" = 0 ] || broken+=" exit=$(cat "$home.status" 2>/dev/null)"
  log_of "$home" | grep -qi "paused: no space" || broken+=" not-paused"
  [ -s "$home.transfer-listing" ] || broken+=" partial-file-removed"
  # It went on from the kept bytes, and ended whole.
  requests_of "$target" | grep -q $'\tbytes=[1-9]' || broken+=" no-range-resume"
  [ "$(file_sha "$home/Documents/Episodes/episode.mp3")" = "$(sha_of "/media/d1.mp3?size=6000000&seed=11")" ] ||
    broken+=" bytes-differ"
  echo "$broken"
}

disk_full_defaults() { # D2: Library/Preferences on a full tmpfs, with a valid old file
  local home
  home=$(fresh_home)
  mkdir -p "$home/Library/Preferences"
  local old='{"KQPodcast":{"collectionName":"Old Radio"}}'
  unshare -m sh -c "mount -t tmpfs -o size=64k tmpfs '$home/Library/Preferences' &&
    echo '$old' > '$home/Library/Preferences/tidewell.defaults.json' &&
    (dd if=/dev/zero of='$home/Library/Preferences/filler' bs=4k count=100 2>/dev/null; true) &&
    TIDEWELL_HOME='$home' timeout -s KILL 90 '$SCENARIO' choose-and-download '$HTTP/media/d2.mp3' \
      >>'$home/scenario.out' 2>&1; cat '$home/Library/Preferences/tidewell.defaults.json' > '$home.defaults-after'"
  wait_service_gone "$home"
  local broken
  broken=$(criteria "$home")
  [ "$(cat "$home.defaults-after")" = "$old" ] || broken+=" old-file-changed"
  log_of "$home" | grep -qi "could not save choice" || broken+=" no-log:'could not save choice'"
  echo "$broken"
}

# D4: Episodes 0555 for uid 65534: the move fails, the finish is deferred with the file kept, and
# it is stored once the folder is writable again.
unwritable_episodes() {
  local home
  home=$(fresh_home)
  mkdir -p "$home/Documents/Episodes"
  # The other user must reach the container (the scratch folder is private to root).
  chmod 0711 "$SCRATCH" "$SCRATCH/homes"
  chown -R 65534:65534 "$home"
  chmod 0555 "$home/Documents/Episodes"
  setpriv --reuid=65534 --regid=65534 --clear-groups env TIDEWELL_HOME="$home" PATH="$PATH" \
    timeout -s KILL 90 "$SCENARIO" choose-and-download "$HTTP/media/d4.mp3?size=200000" \
    >>"$home/scenario.out" 2>&1 &
  local pid=$! kept=no
  for _ in $(seq 200); do
    log_of "$home" | grep -qi "permission denied" && break
    sleep 0.05
  done
  [ -n "$(temporaries "$home")" ] && kept=yes
  chmod 0755 "$home/Documents/Episodes"
  wait "$pid"
  local status=$?
  wait_service_gone "$home"
  local broken
  broken=$(criteria "$home")
  log_of "$home" | grep -qi "permission denied" || broken+=" no-log:'permission denied'"
  # The finished file was kept for a later move instead of being thrown away, and then stored.
  [ $kept = yes ] || broken+=" finished-file-removed"
  [ $status -eq 0 ] || broken+=" exit=$status"
  [ "$(file_sha "$home/Documents/Episodes/episode.mp3")" = "$(sha_of "/media/d4.mp3?size=200000")" ] ||
    broken+=" not-stored-after-the-folder-was-writable"
  chmod -R u+w "$home"
  echo "$broken"
}

# D10: FIFOs where the container expects files. A FIFO with nobody at its other end holds an
# open(2) for ever, so each run is bounded and a timeout counts as a hang.
fifo_in_container() {
  local home broken="" status
  # The service's temporary folder, at the names tasks once had: the download goes on elsewhere.
  home=$(fresh_home)
  mkdir -p "$home/Library" && mkdir -m 0700 "$home/Library/Transfer" "$home/Library/Transfer/tmp"
  for n in 1 2 3 4; do mkfifo "$home/Library/Transfer/tmp/$n.download"; done
  scenario "$home" choose-and-download "$HTTP/media/d10.mp3?size=300000&seed=10"
  status=$?
  broken+=$(criteria "$home")
  [ $status -eq 0 ] || broken+=" service:exit=$status"
  [ "$(file_sha "$home/Documents/Episodes/episode.mp3")" = "$(sha_of "/media/d10.mp3?size=300000&seed=10")" ] ||
    broken+=" service:not-stored"
  wait_service_gone "$home"
  # The defaults file: `episodes` ends at once (no choice), the FIFO moved aside and logged.
  home=$(fresh_home)
  mkdir -p "$home/Library/Preferences"
  mkfifo "$home/Library/Preferences/tidewell.defaults.json"
  TIDEWELL_HOME=$home timeout -s KILL 20 "$APP" episodes >"$home/episodes.out" 2>&1
  status=$?
  [ $status -eq 137 ] && broken+=" defaults:hang"
  [ $status -eq 1 ] || broken+=" defaults:exit=$status"
  log_of "$home" | grep -q "is unreadable" || broken+=" defaults:no-log"
  ls "$home/Library/Preferences" | grep -q '^tidewell.defaults.json.corrupt-' || broken+=" defaults:not-moved-aside"
  # A kept feed copy's validators: `episodes` says there is no copy; `--refresh` makes a new one.
  home=$(fresh_home)
  mkdir -p "$home/Library/Preferences"
  printf '{"KQPodcast":{"collectionName":"Fifo","feedUrl":"%s"}}\n' "$HTTP/gen-feed?size=20K" \
    >"$home/Library/Preferences/tidewell.defaults.json"
  TIDEWELL_HOME=$home timeout -s KILL 20 "$APP" episodes --refresh >/dev/null 2>&1 || broken+=" feed:first-refresh-failed"
  local copy
  copy=$(find "$home/Library/Caches/Feeds" -name '*.json' 2>/dev/null | head -1)
  if [ -z "$copy" ]; then
    broken+=" feed:no-copy-kept"
  else
    rm -f "$copy" && mkfifo "$copy"
    TIDEWELL_HOME=$home timeout -s KILL 20 "$APP" episodes >"$home/episodes.out" 2>&1
    status=$?
    [ $status -eq 137 ] && broken+=" feed:hang"
    grep -q "no kept copy" "$home/episodes.out" || broken+=" feed:exit=$status"
    TIDEWELL_HOME=$home timeout -s KILL 20 "$APP" episodes --refresh >/dev/null 2>&1 || broken+=" feed:refresh-after-fifo"
  fi
  echo "$broken"
}

feed_temporaries() { find "$1/Library/Caches/Feeds" -name '*.xml.*' -o -name '*.json.*' 2>/dev/null; }

# Waits (bounded) until a load has written a kilobyte to a temporary file not among BEFORE.
wait_new_feed_temporary() { # HOME BEFORE
  local name
  for _ in $(seq 300); do
    while read -r name; do
      [ -n "$name" ] && ! grep -qxF "$name" <<<"$2" && [ "$(stat -c %s "$name" 2>/dev/null || echo 0)" -gt 1024 ] &&
        return 0
    done <<<"$(feed_temporaries "$1")"
    sleep 0.02
  done
  return 1
}

# D12: feed loads interrupted by INT, TERM, HUP and KILL while they write the kept copy's
# temporary file; the next start must leave none. `env --default-signal` undoes the SIG_IGN a
# background job of a script gets for SIGINT.
interrupted_feed_loads() { # ROUNDS
  local home rounds=$1 round signal pid signals=(INT TERM HUP KILL) killed=0 status before
  home=$(fresh_home)
  mkdir -p "$home/Library/Preferences"
  printf '{"KQPodcast":{"collectionName":"Big","feedUrl":"%s"}}\n' "$HTTP/gen-feed?size=200M" \
    >"$home/Library/Preferences/tidewell.defaults.json"
  local broken="" left_by_kill=0 after
  for round in $(seq "$rounds"); do
    signal=${signals[$(((round - 1) % 4))]}
    before=$(feed_temporaries "$home")
    TIDEWELL_HOME=$home env --default-signal=INT,TERM,HUP timeout -s KILL 60 "$APP" episodes --refresh \
      >/dev/null 2>"$home/refresh.err" &
    pid=$!
    wait_new_feed_temporary "$home" "$before" || broken+=" load-not-seen-in-round-$round"
    # The app itself, not the timeout around it.
    local app_pid
    app_pid=$(pgrep -P "$pid" | head -1)
    kill -s "$signal" "${app_pid:-$pid}" 2>/dev/null
    wait "$pid"
    status=$?
    [ $status -ne 0 ] && killed=$((killed + 1))
    # Only a KILL may leave its temporary file behind, for the next start to remove.
    local left
    left=$(feed_temporaries "$home" | wc -l)
    if [ "$signal" = KILL ]; then
      left_by_kill=$((left_by_kill + left))
      TIDEWELL_HOME=$home timeout -s KILL 20 "$APP" episodes >/dev/null 2>&1
      left=$(feed_temporaries "$home" | wc -l)
    fi
    [ "$left" -gt 0 ] && broken+=" left-after-$signal:$left"
  done
  broken+=$(app_interrupted_feed_loads "$home")
  TIDEWELL_HOME=$home timeout -s KILL 20 "$APP" episodes >/dev/null 2>&1
  after=$(feed_temporaries "$home" | wc -l)
  [ $killed -eq "$rounds" ] || broken+=" finished-before-the-signal:$((rounds - killed))"
  figure "D12: $rounds interrupted loads of episodes --refresh (INT, TERM, HUP, KILL in turn) and 4 of the application (Ctrl-C, TERM, closed terminal, KILL): $after temporaries left after the next start ($left_by_kill left by KILL before it)"
  echo "$broken"
}

# D12 for the application on its terminal (tmux): Ctrl-C, TERM and a closed terminal (HUP)
# while the start's feed load is held on the main thread, then KILL and the next start.
app_interrupted_feed_loads() { # HOME (its defaults choose the big feed)
  local home=$1 sock=$SCRATCH/d12.tmux way broken="" pane app_pid left before
  for way in ctrl-c TERM HUP KILL; do
    before=$(feed_temporaries "$home")
    tmux -S "$sock" -f /dev/null new-session -d -x 100 -y 30 \
      "env TIDEWELL_HOME=$home PATH=$PATH TIDEWELL_CA_FILE=$TIDEWELL_CA_FILE TIDEWELL_TEST=1 ASAN_OPTIONS=$ASAN_OPTIONS TERM=xterm-256color $APP"
    wait_new_feed_temporary "$home" "$before" || broken+=" app-load-not-seen-for-$way"
    pane=$(tmux -S "$sock" list-panes -F '#{pane_pid}' 2>/dev/null | head -1)
    app_pid=
    for pid in $pane $(pgrep -P "${pane:-0}"); do
      [ "$(readlink "/proc/$pid/exe")" = "$(readlink -f "$APP")" ] && app_pid=$pid
    done
    case $way in
    ctrl-c) tmux -S "$sock" send-keys C-c ;;
    HUP) tmux -S "$sock" kill-server ;;
    *) [ -n "$app_pid" ] && kill -s "$way" "$app_pid" ;;
    esac
    for _ in $(seq 200); do
      [ -z "$app_pid" ] || [ ! -d "/proc/$app_pid" ] && break
      sleep 0.05
    done
    [ -n "$app_pid" ] && [ -d "/proc/$app_pid" ] && broken+=" app-alive-after-$way"
    tmux -S "$sock" kill-server 2>/dev/null
    [ "$way" = KILL ] && TIDEWELL_HOME=$home timeout -s KILL 20 "$APP" episodes >/dev/null 2>&1
    left=$(feed_temporaries "$home" | wc -l)
    [ "$left" -gt 0 ] && broken+=" app-left-after-$way:$left"
    [ -z "$app_pid" ] && broken+=" app-not-found-for-$way"
  done
  echo "$broken"
}

section_d() {
  if can_mount; then
    judge D1 "$(disk_full_download)$(gtest_broken transfer/transfer_tests \
      'BackgroundSessionTest.AFullOrUnwritableDiskPausesTheTaskAndItGoesOnWhenItCan:BackgroundSessionTest.TheReserveStopsAnEndlessBodyAndAnOversizedOneAtOnce:BackgroundSessionTest.APausedDownloadContinuesWithRangeWhenSpaceIsFreed')"
    judge D2 "$(disk_full_defaults)"
  else
    skipped D1 "tmpfs cannot be mounted here (needs root and mount namespaces)"
    skipped D2 "tmpfs cannot be mounted here (needs root and mount namespaces)"
  fi
  gtest_case D3 transfer/transfer_tests 'BackgroundSessionTest.AFullJournalPausesANewDownloadUntilThereIsRoom'
  if [ "$(id -u)" -eq 0 ] && setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$SCENARIO" 2>/dev/null; then
    judge D4 "$(unwritable_episodes)$(gtest_broken app/app_tests 'StoreFaultTest.*')"
  else
    skipped D4 "cannot drop to uid 65534 with the build directory readable by it"
  fi
  gtest_case D5 app/app_tests 'EpisodeListTest.AnEpisodesPathThatIsAFileIsLoggedAndNoRowReadsFull'
  gtest_case D6 app/app_tests 'EpisodeListTest.TheMoveNeverOverwritesAndIgnoresAMissingTemporaryFile:FileManagerTest.MoveNeverOverwritesAndReportsThroughTheError'
  gtest_case D7 foundation/foundation_tests 'FileManagerTest.MoveAcrossFileSystemsCopiesWithoutOverwriting'
  gtest_case D8 app/app_tests 'DownloadTest.AFinishThatStoresNoFileEmptiesTheRowAndIsLogged'
  gtest_case D9 app/app_tests 'EpisodeListTest.TheEpisodesDirectoryIsMadeOnDemandAndAgainAfterRemoval'
  judge D10 "$(fifo_in_container)$(gtest_broken foundation/foundation_tests \
    'PosixTest.OnlyARegularFileOpensAndNothingAtTheNameMakesTheOpenWait:LogTest.ALogPathThatIsNoRegularFileNeverHoldsALine:UserDefaultsTest.WhatStandsAtThePathButIsNoFileIsMovedAside:UserDefaultsTest.AFailedWriteKeepsTheOldFileAndSaysWhy')$(gtest_broken \
    transfer/transfer_tests 'ServiceFilesTest.AFIFOAtATemporaryNameFailsOnlyItsTask')$(gtest_broken feed/feed_tests \
    'FeedCacheTest.NothingAtTheCopysNamesHoldsItsRead')"
  gtest_case D11 foundation/foundation_tests 'FileManagerTest.RemovingAFileRemovesOnlyARegularFileAndNeverRecurses'
  judge D12 "$(interrupted_feed_loads 40)$(gtest_broken feed/feed_tests \
    'FeedCacheTest.TemporariesOfKilledLoadsGoAtTheFirstUseAndALiveWritersStays:FeedCacheTest.AFatalSignalDuringALoadRemovesItsTemporaryFile')"
  judge D13 "$(library_kill_soak 30)$(gtest_broken app/app_tests \
    'LibraryFaultsTest.AMoveAsideThatFailsHalfwayLeavesTheDatabaseWithItsWAL:LibraryFaultsTest.AKillRightAfterAFollowOrAnUnfollowOnScreenKeepsIt:LibraryFaultsTest.AFullDiskFailsWithNoSpaceLeftAndTheNextRunWorks:LibraryFaultsTest.TwoRefreshesAndFollowsAtOnceNeverFailWithLocked:LibraryFaultsTest.TwoApplicationsAndACronRefreshAtOnceNeverSayLocked:LibraryTest.AnUnreadableDatabaseIsMovedAsideAndTheCopyFollowedAgain:LibraryRefreshTest.AKillInTheMiddleLeavesEachPodcastOldOrNew')"
}

# D13: kill -9 at random moments of `tidewell import`, `unfollow` and `refresh`, and of the
# application's refresh at start and on `R` (in tmux; skipped without it), ROUNDS rounds
# each (the test prints its seed; TIDEWELL_KILL_SEED repeats a run); the soak's lines are figures.
library_kill_soak() { # ROUNDS
  local out status
  out=$(cd "$SCRATCH" && TIDEWELL_KILL_ROUNDS=$1 timeout -s KILL 600 "$BUILD/tests/app/app_tests" \
    --gtest_filter='LibraryFaultsTest.AKillAtAnyMomentLeavesEachChangeWholeOrAbsent:LibraryFaultsTest.AKilledApplicationLeavesEachRefreshedPodcastWholeOrOld' 2>&1)
  status=$?
  echo "$out" | grep '^kill soak' | while read -r line; do figure "library $line"; done
  echo "$out" | grep -q '^\[       OK \]' && [ $status -eq 0 ] || echo " library-kill-soak-failed"
}

# --- E: enclosure URLs and file names ----------------------------------------------------------

section_e() {
  gtest_case E1 app/app_tests 'EpisodeFileNameTest.NamesThatWouldLeaveTheFolderOrHideBecomeSafe'
  gtest_case E2 app/app_tests 'EpisodeFileNameTest.NamesThatWouldLeaveTheFolderOrHideBecomeSafe'
  judge E3 "$(expect_refused E3 "file:///etc/passwd" "scheme\|not a web\|unsupported")"
  gtest_case E4 feed/feed_tests 'FeedParserTest.RewritesFeedURLs:FeedParserTest.LoadsOnlyHTTPAndHTTPS'
  gtest_case E5 app/app_tests 'EpisodeFileNameTest.LongNamesAreCutAtACharacterBoundaryKeepingTheExtension'
  gtest_case E6 app/app_tests 'EpisodeFileNameTest.URLsThatEndAlikeKeepTwoNames:EpisodeListTest.URLsEndingAlikeKeepTheirOwnFilesAndEqualURLsShareOne'
  gtest_case E7 app/app_tests 'EpisodeFileNameTest.NamesThatWouldLeaveTheFolderOrHideBecomeSafe'
  # Credentials and query tokens never reach the log, also not in the lines of a retry.
  local home broken
  home=$(fresh_home)
  scenario "$home" choose-and-download "http://u:secretpw@127.0.0.1:${HTTP##*:}/media/e8.mp3?size=1000&status=503&times=1&tok=SECRETTOKEN"
  broken=$(criteria "$home")
  [ -e "$home/Documents/Episodes/episode.mp3" ] || broken+=" not-stored"
  log_of "$home" | grep -q "secretpw\|SECRETTOKEN" && broken+=" secret-in-log($(log_of "$home" | grep -c "secretpw\|SECRETTOKEN") lines)"
  wait_service_gone "$home"
  judge E8 "$broken"
}

# --- F: feeds and XML --------------------------------------------------------------------------

# The parse fails within 10 s with a cause and no crash; KEEP (a grep pattern) must still be among
# the items printed before the failure. Sets FEED_BROKEN (no subshell, so PF_* stay readable).
feed_fails_fast() { # NAME [KEEP]
  FEED_BROKEN=""
  parse_feed "$HTTP/feed/$1"
  [ $PF_STATUS -eq 1 ] || FEED_BROKEN+=" exit=$PF_STATUS"
  [ -n "$PF_ERR" ] || FEED_BROKEN+=" no-cause"
  echo "$PF_ERR" | grep -q "AddressSanitizer\|runtime error" && FEED_BROKEN+=" crash"
  [ "$(echo "$PF_SECONDS > 10" | bc)" -eq 1 ] && FEED_BROKEN+=" slow:${PF_SECONDS}s"
  [ -n "${2:-}" ] && ! echo "$PF_OUT" | grep -q "$2" && FEED_BROKEN+=" earlier-item-lost"
}

# F12: hostile titles from a feed, judged on the screen tmux holds: C1 control sequences (CSI
# clear, OSC retitle: what a UTF-8 feed can carry) in a title, ESC sequences in a description
# (character references of its HTML), an unterminated right-to-left override, a Hebrew title
# with its RLM marks and a 1 MB title; the list and the details screens show them inert.
hostile_titles_case() {
  local home
  home=$(fresh_home)
  python3 - "$SCRATCH/catalog/f12.xml" <<'PYEOF'
import sys
from xml.sax.saxutils import escape
items = [
    ("Control \u009b2J\u009d0;pwn\u009c tide", "<p>Esc &#27;]0;pwn&#7; and &#27;[2J here</p>"),
    ("\u202eevil gnp.exe", ""),
    ("Plain after", ""),
    ("\u200f\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd\u200f", ""),
    ("Huge " + "x" * (1 << 20), ""),
]
with open(sys.argv[1], "w", encoding="utf-8") as out:
    out.write('<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0"><channel><title>Hostile</title>\n')
    for n, (title, description) in enumerate(items):
        out.write(f"<item><title>{escape(title)}</title><description>{escape(description)}</description>"
                  f'<enclosure url="http://127.0.0.1:9/f12-{n}.mp3" type="audio/mpeg"/></item>\n')
    out.write("</channel></rss>\n")
PYEOF
  mkdir -p "$home/Library/Preferences"
  printf '{"KQPodcast":{"collectionName":"Hostile Radio","feedUrl":"%s/f12.xml"}}\n' "$HTTP" \
    >"$home/Library/Preferences/tidewell.defaults.json"
  python3 - "$SCRATCH/f12.tmux" "$home" "$APP" "$PATH" <<'PYEOF'
import os, subprocess, sys, time
sock, home, app, path = sys.argv[1:5]
def tmux(*args):
    return subprocess.run(["tmux", "-S", sock, "-f", "/dev/null", *args], capture_output=True,
                          text=True, errors="replace").stdout
def screen():
    return tmux("capture-pane", "-p")
def wait(pred, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        text = screen()
        if pred(text):
            return text
        time.sleep(0.01)
    return None
broken = []
RUNS = [chr(c) for c in list(range(0x202A, 0x202F)) + list(range(0x2066, 0x206A))]
def inert(name, text):
    # Nothing of the screen opens a direction run, and the terminal was not taken over.
    if any(r in text for r in RUNS):
        broken.append(name + "-run-control-shown")
    if tmux("display-message", "-p", "#{pane_title}").strip() == "pwn":
        broken.append(name + "-retitled")
env = " ".join(f"{k}={v}" for k, v in {
    "TIDEWELL_HOME": home, "PATH": path, "TIDEWELL_CA_FILE": os.environ["TIDEWELL_CA_FILE"],
    "TIDEWELL_TEST": "1", "ASAN_OPTIONS": os.environ["ASAN_OPTIONS"], "TERM": "xterm-256color"}.items())
tmux("new-session", "-d", "-x", "80", "-y", "24", f"env {env} {app}")
try:
    text = wait(lambda t: "Plain after" in t and "Huge x" in t, 30)
    if text is None:
        print(" no-list:" + screen().replace("\n", "|")[-300:])
        sys.exit()
    time.sleep(0.5)  # the overlay's fade, during which it catches the keys
    text = screen()
    lines = text.splitlines()
    inert("list", text)
    if "Hostile Radio" not in lines[0]:
        broken.append("list-bar-gone")
    row = lambda needle: next((l for l in lines if needle in l), "")
    if "\ufffd2J\ufffd0;pwn\ufffd tide" not in row("Control"):
        broken.append("c1-not-inert:" + row("Control").strip()[:40])
    if "evil gnp.exe" not in row("evil") or "\ufffd" in row("evil"):
        broken.append("override-row:" + row("evil").strip()[:40])
    if not row("Plain after").lstrip(" >").startswith("Plain after"):
        broken.append("next-row-changed:" + row("Plain after").strip()[:40])
    hebrew = row("\u05e9\u05dc\u05d5\u05dd")
    if not hebrew or "\ufffd" in hebrew:
        broken.append("hebrew-row:" + hebrew.strip()[:40])
    if len(row("Huge x").rstrip()) > 80 or "\u2026" not in row("Huge x"):
        broken.append("huge-title-not-cut")
    if "Quit" not in lines[-1]:
        broken.append("status-line-gone")
    # The details of the first row: its description's escapes drawn as placeholders.
    tmux("send-keys", "Home")
    tmux("send-keys", "i")
    text = wait(lambda t: "Back" in t.splitlines()[-1] and "pwn" in t, 10)
    if text is None:
        broken.append("details-did-not-open:" + screen().replace("\n", "|")[-200:])
    else:
        inert("details", text)
        if "\u241b]0;pwn\u2407" not in text or "\u241b[2J" not in text:
            broken.append("description-not-inert")
    tmux("send-keys", "Escape")
    wait(lambda t: "Plain after" in t, 5)
    # The details of the 1 MB title (cut to the feed's field cap), opened on the main thread.
    tmux("send-keys", "End")
    time.sleep(0.2)
    start = time.monotonic()
    tmux("send-keys", "i")
    text = wait(lambda t: "Back" in t.splitlines()[-1] and "Huge x" in t, 20)
    seconds = time.monotonic() - start
    if text is None:
        broken.append("huge-details-did-not-open")
    else:
        inert("huge-details", text)
        if any(len(l) > 80 for l in text.splitlines()):
            broken.append("huge-details-past-the-width")
    print(f"{seconds:.2f} " + " ".join(broken))
finally:
    tmux("send-keys", "q")
    time.sleep(0.3)
    tmux("kill-server")
PYEOF
}

section_f() {
  feed_fails_fast bomb
  judge F1 "$FEED_BROKEN"
  feed_fails_fast quadratic
  judge F2 "$FEED_BROKEN"
  local broken=""
  parse_feed "$HTTP/feed/xxe"
  printf '%s\n%s\n' "$PF_OUT" "$PF_ERR" | grep -q "root:" && broken+=" local-file-leaked"
  judge F3 "$broken"
  feed_fails_fast 'deep?d=1000000'
  figure "F4: a feed nested 1,000,000 deep refused in ${PF_SECONDS}s (sanitized build)"
  judge F4 "$FEED_BROKEN"
  gtest_case F5 feed/feed_tests 'FeedDownloadTest.RefusesABodyOverTheLimitWhileDownloading'
  broken=""
  parse_feed "$HTTP/feed/bigtoken"
  [ $PF_STATUS -eq 0 ] || broken+=" exit=$PF_STATUS"
  figure "F6: a 32 MiB title parsed in ${PF_SECONDS}s (sanitized build)"
  judge F6 "$broken"
  feed_fails_fast badutf8 "Before the fault"
  judge F7 "$FEED_BROKEN"
  broken=""
  parse_feed "$HTTP/feed/cp1251"
  echo "$PF_OUT" | grep -q "Подкаст" || broken+=" title-not-decoded"
  judge F8 "$broken"
  feed_fails_fast truncated "Before the fault"
  broken=$FEED_BROKEN
  feed_fails_fast html
  judge F9 "$broken$FEED_BROKEN"
  # Beyond the matrix: the same bad bytes with no charset at all are read as Latin-1, which must
  # end like any load, never in a crash.
  broken=""
  parse_feed "$HTTP/feed/badutf8?charset=none"
  echo "$PF_ERR" | grep -q "AddressSanitizer\|runtime error" && broken+=" crash($(echo "$PF_ERR" | grep -m1 -o 'AddressSanitizer: [a-z-]*'))"
  [ $PF_STATUS -le 1 ] || broken+=" exit=$PF_STATUS"
  judge X1 "$broken"
  gtest_case F11 feed/feed_tests 'FeedDateTest.*:FeedParserTest.LogsADateItCannotRead:LogTest.OutsideTextIsEscapedAndCut'
  if command -v tmux >/dev/null; then
    local result
    result=$(hostile_titles_case)
    set -- $result
    if [ $# -ge 1 ] && [[ $1 =~ ^[0-9.]+$ ]]; then
      figure "F12: the details of a 1 MB title (cut to 64 KiB by the feed) drawn ${1}s after the key (sanitized build, tmux)"
      shift
      judge F12 "$* $(gtest_broken ui/ui_tests 'ControllerTest.TheBarShowsTheEndOfLongTextAndPastedEscapesInert')"
    else
      judge F12 " ${result:-probe-failed}"
    fi
  else
    skipped F12 "tmux is not installed"
  fi
}

# --- G, H, I ----------------------------------------------------------------------------------

# The service's memory with 1,000 connections holding part of a 1 MiB frame. The optimised
# service when TIDEWELL_RELEASE_APP names a build that has one: the sanitizer's quarantine keeps
# every buffer a closed connection freed, which is no growth of the service's own.
hostile_connections() {
  local home kind=sanitized
  home=$(fresh_home)
  local release=${TIDEWELL_RELEASE_APP:+$(dirname "$TIDEWELL_RELEASE_APP")/../platform/transfer/tidewell-transfer}
  if [ -n "$release" ] && [ -x "$release" ]; then
    kind=release
    TIDEWELL_HOME=$home TIDEWELL_TRANSFER_IDLE_MS=60000 setsid "$release" </dev/null >/dev/null 2>&1 &
    for _ in $(seq 100); do [ -n "$(service_pid "$home")" ] && break; sleep 0.1; done
  else
    TIDEWELL_HOME=$home TIDEWELL_TRANSFER_IDLE_MS=60000 scenario "$home" choose-and-download "$HTTP/media/h5.mp3"
  fi
  local pid
  pid=$(service_pid "$home")
  [ -n "$pid" ] || { echo "no-service"; return; }
  local before after
  before=$(awk '/VmRSS/ { print $2 }' "/proc/$pid/status")
  python3 - "$home/Library/Transfer/service.sock" <<'EOF' >"$home.hostile" 2>&1
import socket, struct, sys, time
held = []
deadline = time.time() + 60
for i in range(1000):
    if time.time() > deadline:
        break
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(2)
        s.connect(sys.argv[1])
        held.append(s)
        s.sendall(struct.pack(">I", (1 << 20) - 1) + b"x" * (512 * 1024))
    except OSError:
        pass
print(len(held))
time.sleep(2)
EOF
  after=$(awk '/VmRSS/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
  kill -9 "$pid" 2>/dev/null
  figure "service memory with 1,000 hostile connections ($kind build): $((before / 1024)) MB before, ${after:+$((after / 1024)) MB} after ($(head -1 "$home.hostile") connections held)"
  [ -n "$after" ] && [ "$after" -lt $((before + 65536)) ] || echo " service-grew-to-${after:-gone}kB"
}

two_containers() { # H8: two containers ("users") download at once in sessions of one identifier
  local one two
  one=$(fresh_home)
  two=$(fresh_home)
  scenario "$one" choose-and-download "$HTTP/media/h8.mp3?size=2M&seed=1&rate=4000000" &
  local first=$!
  scenario "$two" choose-and-download "$HTTP/media/h8.mp3?size=2M&seed=2&rate=4000000"
  wait $first
  local broken
  broken=$(criteria "$one")$(criteria "$two")
  [ "$(file_sha "$one/Documents/Episodes/episode.mp3")" = "$(sha_of "/media/h8.mp3?size=2M&seed=1")" ] ||
    broken+=" first-container-wrong"
  [ "$(file_sha "$two/Documents/Episodes/episode.mp3")" = "$(sha_of "/media/h8.mp3?size=2M&seed=2")" ] ||
    broken+=" second-container-wrong"
  wait_service_gone "$one"
  wait_service_gone "$two"
  echo "$broken"
}

section_ghi() {
  gtest_case G1 foundation/foundation_tests 'UserDefaultsTest.UnreadableFilesAreMovedAsideAndTheStoreStartsEmpty'
  gtest_case G2 foundation/foundation_tests 'UserDefaultsTest.UnreadableFilesAreMovedAsideAndTheStoreStartsEmpty:ValueTest.ReaderRefusesWhatIsNotOneBoundedDocument'
  gtest_case G3 foundation/foundation_tests 'UserDefaultsTest.CrashBetweenTempWriteAndRenameKeepsTheOldFile:UserDefaultsTest.SynchronizedValueSurvivesKillNine'
  gtest_case G5 foundation/foundation_tests 'ValueTest.ReaderRefusesWhatIsNotOneBoundedDocument'
  gtest_case G6 app/app_tests 'SearchScreenTest.ValuesThatAreNotStringsShowEmptyLabels:EpisodeListTest.ARecordWithNullMembersIsStoredAndReadBackWhole'
  gtest_case G7 app/app_tests 'SearchScreenTest.LengthCountsUTF16CodeUnits'

  gtest_case H1 transfer/transfer_tests 'ServiceIdleTest.OneServicePerContainerAndItExitsWhenIdle'
  gtest_case H2 transfer/transfer_tests 'BackgroundSessionTest.ServiceKilledMidTransferResumesWithRangeToTheSameBytes'
  gtest_case H3 transfer/transfer_tests 'BackgroundSessionTest.AServiceFolderOfAnotherUserIsNeverTalkedTo'
  gtest_case H4 transfer/transfer_tests 'ServiceTest.ClientOfAnotherUidIsRefused'
  judge H5 "$(hostile_connections)$(gtest_broken transfer/transfer_tests 'ServiceLimitsTest.*')"
  judge H8 "$(two_containers)"

  gtest_case I1 net/net_tests 'SynchronousLoadTest.BadCertificatesAndRefusedConnectionsFail'
  gtest_case I2 net/net_tests 'SynchronousLoadTest.BadCertificatesAndRefusedConnectionsFail'
  gtest_case I3 net/net_tests 'SynchronousLoadTest.BadCertificatesAndRefusedConnectionsFail'
  gtest_case I4 net/net_tests 'SynchronousLoadTest.UnreadableCAFileIsReportedAndTheSystemStoreStaysInUse'
  judge I5 "$(expect_stored I5 "$HTTPS/to?u=$(urlencode "$HTTP/media/i5.mp3?size=1000")" "/media/i5.mp3?size=1000" \
    "redirect")"
}

# --- J: the library's inputs -----------------------------------------------------------------

# J2: `tidewell refresh` with the real feed load limits over 500 followed podcasts of the local
# server, the hostile ones first: 25 answer 404, 2 never answer, 5 send 100 MB of garbage and 10
# redirect for ever; the other 458 are good feeds. It must end within the limits of a load (no
# more than 60 s without a byte, 5 minutes in all), record each failure in plain words, and
# refresh the good ones.
hostile_refresh() {
  local home broken="" start seconds status
  home=$(fresh_home)
  python3 - "$SCRATCH/catalog/j2" "$home.opml" "$HTTP" "${HTTP/127.0.0.1/localhost}" <<'PY'
import os, sys
catalog, opml, near, far = sys.argv[1:5]
os.makedirs(catalog, exist_ok=True)
outlines = []
def add(kind, url):
    outlines.append('<outline type="rss" text="%s" xmlUrl="%s"/>' % (kind, url.replace("&", "&amp;")))
for i in range(25): add("404", "%s/status/404?n=%d" % ((near, far)[i % 2], i))
for i in range(2): add("hang", "%s/stall?n=%d" % ((near, far)[i % 2], i))
for i in range(5): add("garbage", "%s/gen?size=100M&seed=%d" % ((near, far)[i % 2], i))
for i in range(10): add("loop", "%s/redirect-loop?n=%d" % ((near, far)[i % 2], i))
for i in range(458):
    items = "".join('<item><title>e%d</title><guid>g%d-%d</guid><pubDate>Mon, 01 Jan 2024 %02d:00:00 GMT</pubDate>'
                    '<enclosure url="https://m.example/%d-%d.mp3" length="1" type="audio/mpeg"/></item>'
                    % (j, i, j, j, i, j) for j in range(5))
    with open(os.path.join(catalog, "good-%d.xml" % i), "w") as out:
        out.write('<?xml version="1.0"?><rss version="2.0"><channel><title>good %d</title>%s</channel></rss>'
                  % (i, items))
    add("good %d" % i, "%s/j2/good-%d.xml" % ((near, far)[i % 2], i))
with open(opml, "w") as out:
    out.write('<opml version="2.0"><body>\n' + "\n".join(outlines) + '\n</body></opml>\n')
PY
  TIDEWELL_HOME=$home timeout -s KILL 60 "$APP" import "$home.opml" >/dev/null 2>>"$home/scenario.out" ||
    { echo " import-failed"; return; }
  start=$(date +%s.%N)
  TIDEWELL_HOME=$home timeout -s KILL 600 "$APP" refresh >"$home.refresh" 2>>"$home/scenario.out"
  status=$?
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  figure "hostile refresh: 500 podcasts (42 hostile) with the real load limits in $(printf '%.1f' "$seconds") s"
  [ $status -eq 1 ] || broken+=" exit=$status"
  [ "$(echo "$seconds > 330" | bc)" = 1 ] && broken+=" over-the-limits:${seconds}s"
  TIDEWELL_HOME=$home "$APP" podcasts >"$home.podcasts" 2>>"$home/scenario.out" || broken+=" podcasts-failed"
  broken+=$(python3 - "$home.podcasts" <<'PY'
import json, sys
want = {"404": "HTTP status 404", "hang": "timed out", "garbage": "not XML", "loop": "too many redirects"}
broken, seen = [], 0
for line in open(sys.argv[1]):
    podcast = json.loads(line)
    seen += 1
    kind = "good" if podcast["title"].startswith("good") else podcast["title"]
    failure = podcast["lastFailure"]
    if kind == "good":
        if failure is not None or podcast["latestEpisode"] is None:
            broken.append("good:%s" % failure)
    elif not (failure or "").startswith(want[kind]):
        broken.append("%s:%s" % (kind, failure))
if seen != 500:
    broken.append("listed=%d" % seen)
print("".join(" " + b.replace(" ", "_") for b in sorted(set(broken))[:5]))
PY
)
  broken+=$(criteria "$home")
  echo "$broken"
}

section_j() {
  gtest_case J1 app/app_tests 'LibraryFaultsTest.HostileOPMLIsRefusedWholeAtTheCommand:LibraryTest.HostileOPMLIsRefusedWithItsErrorAndNothingImported:OPMLTest.*'
  judge J2 "$(hostile_refresh)$(gtest_broken app/app_tests \
    'LibraryFaultsTest.AHostileRefreshOfFiveHundredRecordsEachFailureAndRefreshesTheRest:LibraryRefreshTest.EachFailureIsRecordedInPlainWordsWhileTheOthersRefresh')"
}

peak_memory_figures() {
  # The optimised build when TIDEWELL_RELEASE_APP names it: sanitizers multiply memory.
  local peak app=${TIDEWELL_RELEASE_APP:-$APP} kind=release
  [ -x "$app" ] || app=$APP
  [ "$app" = "$APP" ] && kind=sanitized
  /usr/bin/time -o "$SCRATCH/peak" -f '%M' timeout -s KILL 300 "$app" parse-feed "$HTTP/gen-feed?size=250M" \
    >/dev/null 2>"$SCRATCH/peak.err"
  local status=$?
  peak=$(tail -1 "$SCRATCH/peak")
  figure "peak memory of a 250 MB <item/> feed load (parse-feed, $kind build): $((peak / 1024)) MB (exit $status: $(tail -1 "$SCRATCH/peak.err" | cut -c1-80))"
  /usr/bin/time -o "$SCRATCH/peak" -f '%M' timeout -s KILL 300 "$SCENARIO" read-search \
    "$HTTP/search?variant=objects&size=16M" >"$SCRATCH/peak.out" 2>&1
  peak=$(tail -1 "$SCRATCH/peak")
  figure "peak memory of a 16 MB search answer of {} objects, read as the search screen does (sanitized build): $((peak / 1024)) MB ($(head -1 "$SCRATCH/peak.out") records kept)"
}

# One case of the slice, by its ID in SLICE_CASES.
slice_case() { # ID
  case "$1" in
    B5) judge B5 "$(expect_stored B5 "$HTTP/truncate?size=1M" "/truncate?size=1M" "partial")" ;;
    C6) judge C6 "$(expect_stored C6 "$HTTP/gzip?size=300K&dropfirst=100000" "/gzip?size=300K")" ;;
    F3)
      local broken=""
      parse_feed "$HTTP/feed/xxe"
      printf '%s\n%s\n' "$PF_OUT" "$PF_ERR" | grep -q "root:" && broken+=" local-file-leaked"
      judge F3 "$broken"
      ;;
    A3) crash_points_case ;;
    A8) torture_case A8 1 9 ;;
    escape) escape_check ;;
  esac
}

# --- run ---------------------------------------------------------------------------------------

if [ "$mode" = only ]; then
  eval "$only"
elif [ "$mode" = slice ]; then
  if [ -n "$slice_only" ]; then
    slice_case "$slice_only"
  else
    for id in "${SLICE_CASES[@]}"; do slice_case "$id"; done
  fi
else
  kill_soak A1 app 20
  # Beyond the soak, the bound on what a kill makes the service fetch again (a megabyte).
  kill_soak A2 service 30 "$(gtest_broken transfer/transfer_tests \
    'BackgroundSessionTest.AKilledServiceRefetchesAtMostAMegabyteAndProgressNeverGoesBack')"
  crash_points_case
  judge A4 "$(app_finish_handler_crash)"
  gtest_case A5 transfer/transfer_tests 'BackgroundSessionTest.AJournalLeftByAnEarlierServiceIsTakenUpAndItsPartialFilesChecked'
  judge A6 "$(suspended_app)"
  judge A7 "$(write_order_case)"
  torture_case A8
  gtest_case A9 transfer/transfer_tests 'BackgroundSessionTest.AStoppedServiceIsReportedOnceAndNeverBlocksTheCaller'
  gtest_case A11 app/app_tests 'DownloadTest.TheLastEndedTaskCallsTheStoredHandlerOnce'
  section_bc
  section_d
  section_e
  section_f
  section_ghi
  section_j
  judge X2 "$(second_download)"
  escape_check
  peak_memory_figures
fi

# --- figures -----------------------------------------------------------------------------------

echo
# The matrix's own cases; the escape check and the extra probes (X...) are reported apart.
matrix() { grep -v '^escape\|^X' "$VERDICTS"; }
cases=$(matrix | wc -l)
passed=$(matrix | awk -F'\t' '$2 == "passed"' | wc -l)
if [ "$mode" = full ]; then
  echo "$passed of 83 fault cases survived with nothing lost ($cases played here)"
else
  echo "$mode: $passed of $cases fault cases survived with nothing lost"
fi
skips=$(awk -F'\t' '$2 ~ /^skipped/ { printf " %s", $1 }' "$VERDICTS")
knowns=$(awk -F'\t' '$2 ~ /^failed \(known/ { sub(/^failed \(known: /, "", $2); sub(/\)$/, "", $2); printf "\n  %s: %s", $1, $2 }' "$VERDICTS")
untesteds=$(awk -F'\t' '$2 == "untested" { printf " %s", $1 }' "$VERDICTS")
echo "skipped:${skips:- none}"
echo "known failures (missing mend):${knowns:- none}"
echo "untested:${untesteds:- none}"
if [ "$mode" = full ] || [ ${#REFETCHED[@]} -gt 0 ]; then
  echo "kill soak: $KILLS kills over $SOAK_DOWNLOADS downloads — $SOAK_IDENTICAL/$SOAK_DOWNLOADS identical, $SOAK_LOST lost, $SOAK_DUPLICATED duplicated, $SOAK_PARTIAL partial shown as complete, median re-fetched bytes after a kill: $(median "${REFETCHED[@]}") (over ${#REFETCHED[@]} kills measured)"
fi
for line in "${TORTURE_LINES[@]}"; do echo "$line"; done
cat "$FIGURES"
failed=$(awk -F'\t' '$2 == "failed"' "$VERDICTS" | wc -l)
known=$(awk -F'\t' '$2 ~ /^failed \(known/' "$VERDICTS" | wc -l)
skipped=$(awk -F'\t' '$2 ~ /^skipped/' "$VERDICTS" | wc -l)
untested_count=$(awk -F'\t' '$2 == "untested"' "$VERDICTS" | wc -l)
all_passed=$(awk -F'\t' '$2 == "passed"' "$VERDICTS" | wc -l)
echo "faults: $all_passed passed, $((failed + known)) failed ($known known), $skipped skipped, $untested_count untested"
if [ -n "$slice_only" ] && ! cut -f1 "$VERDICTS" | grep -qx -- "$slice_only"; then
  echo "run-faults: the case $slice_only gave no verdict" >&2
  exit 1
fi
[ "$failed" -eq 0 ]
