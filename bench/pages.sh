#!/usr/bin/env bash
# Figures of the pages:
#   - their built size (JS and CSS of both pages, raw and gzip), from <build>/ui;
#   - time from launching the real program (private X session: Xvfb + openbox + D-Bus) to the
#     main page's first render, as the page reports it in the forensic log ("fe.ui#1 first render
#     at N ms", N since the page's navigation started), per run and the median.
#   bench/pages.sh [BUILD_DIR] [RUNS]
# Prints figures; it does not gate anything.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-5}
if [ -z "${BENCH_IN_SESSION:-}" ]; then
  pages="$build/ui"
  raw=0; gz=0
  echo "built pages in $pages:"
  for f in "$pages"/assets/*.js "$pages"/assets/*.css; do
    [ -f "$f" ] || continue
    r=$(stat -c %s "$f"); g=$(gzip -9 -c "$f" | wc -c)
    raw=$((raw + r)); gz=$((gz + g))
    printf "  %-32s %8d bytes  %7d gzip\n" "$(basename "$f")" "$r" "$g"
  done
  echo "pages' JS+CSS: $raw bytes, $gz bytes gzip"
  BENCH_IN_SESSION=1 exec "$here/scripts/with-x11-session.sh" "$0" "$build" "$runs"
fi
now_ms() { date +%s%3N; }

times=()
for i in $(seq 1 "$runs"); do
  root=$(mktemp -d /tmp/sorvane-bench-XXXXXX)
  log="$root/forensic.log"
  start=$(now_ms)
  XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_RUNTIME_DIR="$root/run" \
    SORVANE_FORENSIC_PATH="$log" "$build/sorvane" 2>/dev/null &
  pid=$!
  seen=""
  for _ in $(seq 1 1500); do
    if grep -q 'fe.ui#1 first render at' "$log" 2>/dev/null; then seen=$(now_ms); break; fi
    sleep 0.01
  done
  if [ -n "$seen" ]; then
    page=$(grep -o 'fe.ui#1 first render at [0-9]* ms' "$log" | head -1 | grep -o '[0-9]* ms')
    times+=($((seen - start)))
    echo "run $i: first render logged $((seen - start)) ms after launch (page: $page after its navigation start)"
  else
    echo "run $i: no first render within 15 s"
  fi
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$root"
done
if [ ${#times[@]} -gt 0 ]; then
  sorted=($(printf '%s\n' "${times[@]}" | sort -n))
  echo "launch to main page first render: median ${sorted[$(( ${#sorted[@]} / 2 ))]} ms over ${#sorted[@]} runs"
fi
