#!/usr/bin/env bash
# Timeline page figures in headless Chromium (Debian's, driven by playwright-core): the page
# mounted over a store of 1,000 and of 5,000 rows (bounds lifted for the 5,000), the time from
# render to the first frame after it, and from a search box input to the frame showing the
# narrowed list; p50 and p95 over RUNS runs each, plus the store's start from storage.
#   bench/timeline.sh [RUNS] [COUNTS]     (defaults: 20, 1000,5000)
# Prints figures; it does not gate anything.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d /tmp/sorvane-bench-timeline-XXXXXX)
trap 'rm -rf "$out"' EXIT
node "$here/bench/timeline_pages/build.mjs" "$out"
node "$here/bench/timeline_pages/run.mjs" "$out" "${1:-20}" "${2:-1000,5000}"
