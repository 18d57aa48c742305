#!/usr/bin/env bash
# ZIP benchmark: our writer and reader beside Info-ZIP zip/unzip on the same files in the same
# run, printed as ratios. Not part of `make test`.
#   bench/zip_archive.sh [BUILD_DIR] [MB per case, default 100]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
scripts/install-deps.sh >/dev/null
cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_zip_archive >/dev/null
"$BUILD/bench/bench_zip_archive" "$@"
