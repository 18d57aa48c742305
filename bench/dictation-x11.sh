#!/usr/bin/env bash
# Dictation latency under a private X session: the real program types what the socket.io fixture
# sends into xterm running `cat`; prints p50/p95 of inject:request -> inject:result for single
# requests and a burst of 50. Not part of the test run.
#   bench/dictation-x11.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
cmake --build "$BUILD" --target bench_dictation_x11 sorvane >/dev/null
exec scripts/with-x11-session.sh "$BUILD/bench/bench_dictation_x11"
