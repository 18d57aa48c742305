#!/usr/bin/env bash
# Round trip of a sync command through the page bridge in the real program's WebKitGTK view, on a
# private X session (Xvfb + openbox + D-Bus): a page script calls offline_state 1,000 times one
# after the other and the script prints the median and 95th percentile from invoke to answer
# (the page clock ticks in whole milliseconds: calls are timed in groups of ten).
#   bench/bridge.sh [BUILD_DIR] [RUNS]
# Prints figures; it does not gate anything.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-3}
if [ -z "${BENCH_IN_SESSION:-}" ]; then
  BENCH_IN_SESSION=1 exec "$here/scripts/with-x11-session.sh" "$0" "$build" "$runs"
fi
for i in $(seq 1 "$runs"); do
  root=$(mktemp -d /tmp/sorvane-bench-XXXXXX)
  log="$root/forensic.log"
  XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_RUNTIME_DIR="$root/run" NO_AT_BRIDGE=1 \
    SORVANE_UI_DIR="$here/bench/bridge_pages" SORVANE_FORENSIC_PATH="$log" "$build/sorvane" --sorvane-autostart \
    2>/dev/null &
  pid=$!
  line=""
  for _ in $(seq 1 1200); do
    line=$(grep -o '\[bench\] bridge round trip:.*' "$log" 2>/dev/null)
    [ -n "$line" ] && break
    sleep 0.05
  done
  echo "run $i: ${line:-no figure within 60 s}"
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$root"
done
