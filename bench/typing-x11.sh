#!/usr/bin/env bash
# Typing throughput and correctness under a private X session (Xvfb + openbox): the X11 keyboard
# against `xdotool type` on the same texts. Prints a table; not part of the test run.
#   bench/typing-x11.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
cmake --build "$BUILD" --target bench_typing_x11 sorvane_target_app >/dev/null
exec scripts/with-x11-session.sh "$BUILD/bench/bench_typing_x11"
