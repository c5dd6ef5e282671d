#!/usr/bin/env bash
# Installs what is missing, builds the suite with warnings as errors and runs
# it, then prints how long each phase took. Extra arguments go to the main
# ctest run.
#
# The passes, sized for a 2-core machine with a cold compiler cache:
#   ci     every suite under AddressSanitizer + UndefinedBehaviorSanitizer
#          (the tests' own code under AddressSanitizer only), then the
#          console's browser tests against that build's agent;
#   alone  every source of the packages compiled on its own, syntax only
#          (the `alone_check` target of the ci build; the sources that open
#          a unity batch of the ci build, or of what the plain and tsan
#          builds build, are left to those builds): the unity builds
#          compile a file beside its batch neighbours, which hides what it
#          uses without declaring or including it, and the presets without
#          batches (release, debug) then fail to build;
#   tsan   the suites of scripts/tsan-suites.txt under ThreadSanitizer;
#   plain  an optimised build without sanitizers: the suites of
#          scripts/plain-suites.txt, what only runs on the real allocator
#          (profiles, frame recycling, allocator figures) and the full
#          count of the heavy drills that the sanitizer passes run fewer
#          rounds of, and the agent that the last phases package;
#   package  the Debian package of that agent (scripts/package.sh), then,
#          as root, its check (scripts/package-check.sh): lintian, install,
#          the units, the agent as its user, upgrade, purge.
# The plain and tsan builds run beside the ci build and the ci and browser
# tests, the alone check beside the tests, at a lower priority.
# FP_SKIP_SANITIZERS=1 leaves out the tsan pass (for a quick local run).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

JOBS="$(nproc)"
# Most end-to-end cases wait on the agent's own timers rather than compute,
# so a small machine still runs four at a time.
TEST_JOBS=$(( JOBS < 4 ? 4 : JOBS ))
START=$(date +%s)
PHASES=()
CURRENT=""
CURRENT_T=0

phase() {
  finish_phase ok
  CURRENT="$1"
  CURRENT_T=$(date +%s)
  echo "=== $CURRENT"
}

finish_phase() {
  [ -n "$CURRENT" ] || return 0
  PHASES+=("$CURRENT|$(($(date +%s) - CURRENT_T))|$1")
  CURRENT=""
}

BG_PIDS=()
report() {
  local rc=$?
  # A build still running beside a failed pass goes with the script.
  local pid
  for pid in "${BG_PIDS[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
  finish_phase "$([ "$rc" = 0 ] && echo ok || echo FAILED)"
  echo
  echo "phase                          seconds  result"
  local row name secs res
  for row in "${PHASES[@]}"; do
    IFS='|' read -r name secs res <<<"$row"
    printf '%-30s %7d  %s\n' "$name" "$secs" "$res"
  done
  printf '%-30s %7d  %s\n' "total" "$(($(date +%s) - START))" "$([ "$rc" = 0 ] && echo ok || echo FAILED)"
  if command -v ccache >/dev/null 2>&1; then
    echo "compiler cache: $(ccache --print-stats 2>/dev/null | awk -F'\t' '$1=="direct_cache_hit"{d=$2} $1=="preprocessed_cache_hit"{p=$2} $1=="cache_miss"{m=$2} END{printf "%d hits, %d misses", d+p, m}')"
  fi
  exit "$rc"
}
trap report EXIT

phase setup
bash scripts/setup.sh

# One compiler cache for every clone: paths under the checkout are hashed
# relative to it and the working directory is left out of the hash, so a
# fresh clone at another path rebuilds from the cache.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
# (Depend mode would save a preprocessor run per miss, but a clone at another
# path then finds nothing: its hits come from the preprocessed hash.)
ccache --zero-stats >/dev/null 2>&1 || true

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp"

# The test binaries of one list file (one a line, # comments).
suites_of() {
  sed 's/#.*//' "$ROOT/scripts/$1-suites.txt" | awk 'NF {print $1}'
}

# The binaries of a list file that run whole (no second field "=...").
whole_suites_of() {
  sed 's/#.*//' "$ROOT/scripts/$1-suites.txt" | awk 'NF && !(NF > 1 && substr($2, 1, 1) == "=") {print $1}'
}

# "binary pattern" for each binary of a list file that runs only the tests
# its second field names ("=pattern").
only_of() {
  sed 's/#.*//' "$ROOT/scripts/$1-suites.txt" | awk 'NF > 1 && substr($2, 1, 1) == "=" {print $1, substr($2, 2)}'
}

# The test names a list file leaves out (second fields starting with "!"),
# as one ctest pattern; a pattern that matches nothing when there are none.
excluded_of() {
  local pats
  pats=$(sed 's/#.*//' "$ROOT/scripts/$1-suites.txt" | awk 'NF > 1 && substr($2, 1, 1) == "!" {print substr($2, 2)}' | paste -sd'|')
  echo "${pats:-^\$}"
}

# Builds the named targets of a preset (all of them when none are named),
# configured with CONFIGURE_ARGS.
CONFIGURE_ARGS=()
build() {
  local preset="$1"; shift
  phase "build $preset"
  cmake --preset "$preset" "${CONFIGURE_ARGS[@]}" >/dev/null
  if [ "$#" -gt 0 ]; then
    cmake --build --preset "$preset" -j "$JOBS" --target "$@"
  else
    cmake --build --preset "$preset" -j "$JOBS"
  fi
}

# Runs the suites of a preset; a list of suites limits it to their labels.
run_suites() {
  local preset="$1"; shift
  phase "test $preset"
  local args=()
  if [ "$#" -gt 0 ]; then
    args+=(-L "^($(IFS='|'; echo "$*"))\$")
  fi
  ctest --test-dir "build/$preset" -j "$TEST_JOBS" --output-on-failure --no-tests=error "${args[@]}" "${EXTRA_CTEST[@]}"
}

# Runs the tests of one binary whose names match a pattern, inside the
# current phase.
run_only() {
  local preset="$1" suite="$2" pattern="$3"
  echo "--- $suite: only $pattern"
  ctest --test-dir "build/$preset" -j "$TEST_JOBS" --output-on-failure --no-tests=error -L "^$suite\$" -R "$pattern"
}

EXTRA_CTEST=("$@")

# The check of each source alone and the plain and ThreadSanitizer builds
# run in the background, at a lower priority, each with a job a core: the
# plain and ThreadSanitizer builds from the start of the ci build, whose
# configure and last links leave a core idle, and the check, a target of the
# ci build, once that build is done. All three run beside the ci tests and
# the browser tests: those tests mostly wait on the agent's timers, and
# their deadlines are sized for a loaded machine (the whole script passes
# with a CPU-bound load beside it), so the builds take the processor time
# the tests leave. One after another, each one's last link and longest unit
# left a core idle while the next had yet to start.
mapfile -t PLAIN < <(suites_of plain)
mapfile -t TSAN < <(suites_of tsan)
# What the plain and ThreadSanitizer builds build: their suites and the agent.
PLAIN_TARGETS=("${PLAIN[@]}" ferrand-pellworth)
TSAN_TARGETS=("${TSAN[@]}" ferrand-pellworth)
BG_DIR="$ROOT/build/background"
rm -rf "$BG_DIR"
mkdir -p "$BG_DIR"
BG_PIDS=()
# Starts the named builds (alone, plain, tsan) at once in a process group of
# their own; each leaves its log, and its end time or a failure mark.
background() {
  setsid -w nice -n 10 bash -c '
    # Where the kernel groups processes by session, a session of its own
    # shares the processor equally with the tests, whatever the nice value
    # of each of its processes, unless the group itself is niced.
    if [ -w /proc/self/autogroup ]; then echo 10 > /proc/self/autogroup || true; fi
    jobs="$1" plain_targets="$2" skip_tsan="$3" tsan_targets="$4" dir="$5"
    shift 5
    build_alone() { cmake --build --preset ci -j "$jobs" --target alone_check; }
    build_plain() { cmake --preset plain >/dev/null && cmake --build --preset plain -j "$jobs" --target $plain_targets; }
    build_tsan() {
      [ "$skip_tsan" = 1 ] && return 0
      cmake --preset tsan >/dev/null && cmake --build --preset tsan -j "$jobs" --target $tsan_targets
    }
    one() {
      if "build_$1" > "$dir/$1.log" 2>&1; then date +%s > "$dir/$1.end"; else touch "$dir/$1.failed"; return 1; fi
    }
    pids=()
    for b in "$@"; do one "$b" & pids+=($!); done
    rc=0
    for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
    exit "$rc"
  ' background-builds "$JOBS" "${PLAIN_TARGETS[*]}" "${FP_SKIP_SANITIZERS:-0}" "${TSAN_TARGETS[*]}" "$BG_DIR" "$@" &
  BG_PIDS+=($!)
}
background plain tsan

# The check of each source alone leaves to the plain and ThreadSanitizer
# builds, turned by one and two places, the sources that open their batches
# of what they build; without the ThreadSanitizer build, only the plain
# build's.
LEAVE="1=$(IFS=,; echo "${PLAIN_TARGETS[*]}")"
if [ "${FP_SKIP_SANITIZERS:-0}" != 1 ]; then LEAVE="$LEAVE;2=$(IFS=,; echo "${TSAN_TARGETS[*]}")"; fi
CONFIGURE_ARGS=(-D "FP_ALONE_LEAVE_TURNED=$LEAVE")
build ci
CONFIGURE_ARGS=()
# The rows of the background builds count from here, where the tests begin.
BG_START=$(date +%s)
background alone

run_suites ci
EXTRA_CTEST=()

# The console's pages in Debian's Chromium, driven by playwright-core,
# against the agent just built (src/httpserver/ui/browser/).
phase "browser tests"
if [ ! -x /usr/bin/chromium ]; then
  echo "browser tests skipped: /usr/bin/chromium is not installed" >&2
elif [ ! -d "$ROOT/third_party/node/node_modules/playwright-core" ]; then
  echo "browser tests skipped: playwright-core is not installed in third_party/node" >&2
else
  FP_BUILD_DIR="$ROOT/build/ci" node --test src/httpserver/ui/browser/
fi

phase "alone + plain + tsan (the rest)"
BG_FAILED=0
for pid in "${BG_PIDS[@]}"; do wait "$pid" || BG_FAILED=1; done
BG_PIDS=()
if [ "$BG_FAILED" = 1 ]; then
  for b in alone plain tsan; do
    [ -f "$BG_DIR/$b.failed" ] || continue
    tail -n 200 "$BG_DIR/$b.log"
    if [ "$b" = alone ]; then
      echo "a source does not compile on its own (whole log: $BG_DIR/$b.log)" >&2
    else
      echo "the $b build failed (whole log: $BG_DIR/$b.log)" >&2
    fi
  done
  exit 1
fi
for b in plain tsan; do
  if [ -f "$BG_DIR/$b.log" ]; then grep -E '^\[[0-9]+/[0-9]+\] Linking' "$BG_DIR/$b.log" | tail -n 2 || true; fi
done
finish_phase ok
BG_LAST=$(cat "$BG_DIR"/*.end | sort -n | tail -n 1)
PHASES+=("  (each source alone, beside)|$(($(cat "$BG_DIR/alone.end") - BG_START))|ok")
PHASES+=("  (all three, beside tests)|$((BG_LAST - BG_START))|ok")

mapfile -t PLAIN_WHOLE < <(whole_suites_of plain)
run_suites plain "${PLAIN_WHOLE[@]}"
while read -r suite pattern; do
  run_only plain "$suite" "$pattern"
done < <(only_of plain)

if [ "${FP_SKIP_SANITIZERS:-0}" != "1" ]; then
  EXTRA_CTEST=(-E "$(excluded_of tsan)")
  run_suites tsan "${TSAN[@]}"
fi

# Last: the check installs and purges the package on this machine.
phase "package"
rm -rf build/package
DEB="$(bash scripts/package.sh --build-dir build/plain --out build/package)"
phase "package check"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO bash scripts/package-check.sh "$DEB"
