#!/usr/bin/env bash
# Window shell figures of the real program on a private X session (Xvfb + openbox + D-Bus):
#   - time from launch to the main window shown (mapped and visible), per run and the median;
#   - resident memory (RSS) of the program and of every process below it (the web and network
#     processes) once both pages have loaded and the program has been idle for a few seconds,
#     and how many web processes serve the two windows.
#   bench/window_shell.sh [BUILD_DIR] [RUNS]
# Prints figures; it does not gate anything.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-5}
if [ -z "${BENCH_IN_SESSION:-}" ]; then
  BENCH_IN_SESSION=1 exec "$here/scripts/with-x11-session.sh" "$0" "$build" "$runs"
fi

tree_pids() {  # the process and all its descendants
  local pid=$1
  echo "$pid"
  for c in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do tree_pids "$c"; done
}
rss_kib() { awk '/^VmRSS:/ {print $2}' /proc/"$1"/status 2>/dev/null || echo 0; }
now_ms() { date +%s%3N; }

times=()
for i in $(seq 1 "$runs"); do
  root=$(mktemp -d /tmp/sorvane-bench-XXXXXX)
  log="$root/forensic.log"
  start=$(now_ms)
  XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_RUNTIME_DIR="$root/run" \
    SORVANE_FORENSIC_PATH="$log" "$build/sorvane" 2>/dev/null &
  pid=$!
  shown=""
  for _ in $(seq 1 400); do
    if xdotool search --onlyvisible --pid "$pid" --name '^Sorvane$' >/dev/null 2>&1; then shown=$(now_ms); break; fi
    sleep 0.01
  done
  if [ -n "$shown" ]; then times+=($((shown - start))); echo "run $i: main window shown after $((shown - start)) ms"
  else echo "run $i: main window not shown within 4 s"; fi

  if [ "$i" = "$runs" ]; then
    for _ in $(seq 1 300); do
      grep -q 'fe.capsule#1 connection seed' "$log" 2>/dev/null && grep -q 'fe.bridge#1 initBridge' "$log" && break
      sleep 0.05
    done
    sleep 5  # idle
    total=0
    web=0
    echo "memory with both windows loaded and idle:"
    for p in $(tree_pids "$pid"); do
      name=$(tr -d '\0' < /proc/"$p"/comm 2>/dev/null)
      kib=$(rss_kib "$p")
      [ -z "$kib" ] && continue
      total=$((total + kib))
      case "$name" in WebKitWebProces*) web=$((web + 1)) ;; esac
      printf "  %-22s pid %-7s %7d KiB\n" "$name" "$p" "$kib"
    done
    echo "  total RSS: $((total / 1024)) MiB over the program and its processes; web processes: $web"
  fi
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$root"
done
if [ ${#times[@]} -gt 0 ]; then
  sorted=($(printf '%s\n' "${times[@]}" | sort -n))
  echo "launch to main window shown: median ${sorted[$(( ${#sorted[@]} / 2 ))]} ms over ${#sorted[@]} runs"
fi
