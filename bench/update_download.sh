#!/usr/bin/env bash
# Update download benchmark: our download and verification of one package from the loopback
# HTTPS update fixture beside `curl -o` + `sha256sum` of the same file, printed as a ratio. Not
# part of `make test`.
#   bench/update_download.sh [BUILD_DIR] [MB, default 200] [runs, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
scripts/install-deps.sh >/dev/null
cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_update_download >/dev/null
"$BUILD/bench/bench_update_download" "$@"
