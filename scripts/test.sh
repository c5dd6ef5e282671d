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

# The suites that exercise threads and memory ownership run again under
# AddressSanitizer + UndefinedBehaviorSanitizer.
if [ -f "$ROOT/scripts/asan-suites.txt" ] && [ "${FP_SKIP_ASAN:-0}" != "1" ]; then
  mapfile -t suites < <(grep -v '^\s*#' "$ROOT/scripts/asan-suites.txt" | grep -v '^\s*$')
  if [ "${#suites[@]}" -gt 0 ]; then
    cmake --preset asan >/dev/null
    cmake --build --preset asan -j "$JOBS" --target "${suites[@]}"
    # Run each sanitizer binary directly: its tests are discovered per binary.
    for s in "${suites[@]}"; do
      bin="$(find build/asan -type f -name "$s" -perm -u+x | head -n1)"
      [ -n "$bin" ] || { echo "asan: $s not built" >&2; exit 1; }
      echo "asan: $s"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$bin" --gtest_brief=1
    done
  fi
fi
