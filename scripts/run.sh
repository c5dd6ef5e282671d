#!/usr/bin/env bash
# Installs what is missing, builds a release binary and runs the agent on its
# defaults. From a developer checkout the data directory defaults to data/ in
# the checkout (set PELLWORTH_DATA_DIR to use another one). Settings saved in
# the console land in config.env there, which the agent reads itself at every
# start, over this environment.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target ferrand-pellworth

export PELLWORTH_DATA_DIR="${PELLWORTH_DATA_DIR:-$ROOT/data}"
export ORT_DYLIB_PATH="${ORT_DYLIB_PATH:-$ROOT/third_party/onnxruntime/lib/libonnxruntime.so}"
exec "$ROOT/build/release/pkg/app/ferrand-pellworth"
