#!/usr/bin/env bash
# Runs every test suite: unit, peer and pages tests directly, x11 tests inside a private X session
# (Xvfb + openbox + D-Bus) started and ended by scripts/with-x11-session.sh.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
JOBS=$(nproc)
status=0
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" -LE 'x11|pages') || status=1
# The pages' suites: Vitest and headless Chromium; one at a time, they share the two cores.
(cd "$BUILD" && ctest --output-on-failure -L pages) || status=1
if (cd "$BUILD" && ctest -N -L x11 | grep -q 'Total Tests: [1-9]'); then
  scripts/with-x11-session.sh bash -c "cd '$BUILD' && ctest --output-on-failure -L x11" || status=1
fi
exit $status
