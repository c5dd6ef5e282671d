#!/usr/bin/env bash
# Installs what is missing, builds the suite with warnings as errors and runs
# it with CTest. Extra arguments go to ctest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
JOBS="$(nproc)"

cmake --preset ci >/dev/null
cmake --build --preset ci -j "$JOBS"
ctest --preset ci -j "$JOBS" "$@"

# The console's pages in Debian's Chromium, driven by playwright-core,
# against the agent just built (src/httpserver/ui/browser/).
if [ ! -x /usr/bin/chromium ]; then
  echo "browser tests skipped: /usr/bin/chromium is not installed" >&2
elif [ ! -d "$ROOT/third_party/node/node_modules/playwright-core" ]; then
  echo "browser tests skipped: playwright-core is not installed in third_party/node" >&2
else
  node --test src/httpserver/ui/browser/
fi

# The suites that exercise threads and memory ownership run again under
# AddressSanitizer + UndefinedBehaviorSanitizer (scripts/asan-suites.txt)
# and ThreadSanitizer (scripts/tsan-suites.txt): one test binary a line.
sanitizer_pass() {
  local preset="$1" list="$ROOT/scripts/$1-suites.txt"
  [ -f "$list" ] || return 0
  local suites
  mapfile -t suites < <(grep -v '^\s*#' "$list" | grep -v '^\s*$')
  [ "${#suites[@]}" -gt 0 ] || return 0
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS" --target "${suites[@]}"
  local labels
  labels="^($(IFS='|'; echo "${suites[*]}"))\$"
  echo "$preset: ${suites[*]}"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp" \
    ctest --test-dir "build/$preset" -j "$JOBS" --output-on-failure -L "$labels" -E "${exclude[$preset]:-^$}"
}

# Under ThreadSanitizer the model runtime's own thread pool (not
# instrumented) reports its condition-variable use at exit: the test of the
# real OCR models runs in the other passes only.
declare -A exclude=([tsan]='^OcrPipelineRealModels\.')

if [ "${FP_SKIP_SANITIZERS:-0}" != "1" ]; then
  sanitizer_pass asan
  sanitizer_pass tsan
fi
