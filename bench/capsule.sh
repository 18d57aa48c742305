#!/usr/bin/env bash
# Capsule figures of the real program on a private X session (Xvfb + openbox + D-Bus), connected
# to the socket.io fixture (tests/fixtures/sio-server.js):
#   - time from the server sending `audio:start` to the capsule on the screen: mapped, and its
#     page's frame painted (until then it is mapped with an empty shape), per run and the median
#     (the capsule is sent back with `audio:pause` between runs);
#   - memory of the program, its web process(es) and its network process with the main window and
#     the capsule both shown and idle for a few seconds: RSS and PSS per process from
#     /proc/PID/smaps_rollup and both summed (RSS counts shared library pages once per process,
#     PSS splits them among the processes that share them), and the number of web processes;
#     the summed PSS is printed beside the goal of at most 200 MiB. PSS also splits library pages
#     with every other program on the machine that maps them (other WebKit programs, other runs),
#     so it moves by tens of MiB with what else runs; run as root, the script also prints the
#     physical pages of the program's processes counted once each (from /proc/PID/pagemap): that
#     figure does not depend on other programs (pages shared with the X server and the system
#     libraries other programs use count in full), so it is the one to compare between builds.
#   bench/capsule.sh [BUILD_DIR] [RUNS]
# Prints figures; it does not gate anything.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-10}
if [ -z "${BENCH_IN_SESSION:-}" ]; then
  BENCH_IN_SESSION=1 exec "$here/scripts/with-x11-session.sh" "$0" "$build" "$runs"
fi

tree_pids() {  # the process and all its descendants
  local pid=$1
  echo "$pid"
  for c in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do tree_pids "$c"; done
}
rollup_kib() { awk -v k="$2:" '$1 == k {print $2}' /proc/"$1"/smaps_rollup 2>/dev/null; }
now_ms() { date +%s%3N; }
capsule_shown() {
  local id
  id=$(xdotool search --onlyvisible --name '^Sorvane Capsule$' 2>/dev/null | head -n 1)
  [ -n "$id" ] && ! xwininfo -id "$id" -shape 2>/dev/null | grep -q 'Window shape extents: *0x0+'
}

root=$(mktemp -d /tmp/sorvane-bench-XXXXXX)
mkfifo "$root/server.in"
node "$here/tests/fixtures/sio-server.js" <"$root/server.in" >"$root/server.out" 2>/dev/null &
server=$!
exec 3>"$root/server.in"
send() { echo "$1" >&3; }
port=""
for _ in $(seq 1 200); do
  port=$(grep -o '"port":[0-9]*' "$root/server.out" 2>/dev/null | head -n1 | cut -d: -f2)
  [ -n "$port" ] && break
  sleep 0.05
done
if [ -z "$port" ]; then echo "the socket.io fixture did not start"; exit 1; fi
send '{"cmd":"answer","name":"pc:register","replies":[{"token":"tok","pc_id":"pc-1","room_uuid":"room-1","connectedMobiles":[]}]}'

log="$root/forensic.log"
XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_RUNTIME_DIR="$root/run" \
  SORVANE_FORENSIC_PATH="$log" SORVANE_SERVER_URL="http://127.0.0.1:$port" "$build/sorvane" 2>/dev/null &
pid=$!
cleanup() {
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  exec 3>&-
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT

for _ in $(seq 1 1800); do
  grep -q 'fe.capsule#1 connection seed' "$log" 2>/dev/null && grep -q 'connected=true registered=true' "$log" && break
  sleep 0.05
done
if ! grep -q 'connected=true registered=true' "$log" 2>/dev/null; then echo "the program did not register"; exit 1; fi
sleep 1

times=()
for i in $(seq 1 "$runs"); do
  start=$(now_ms)
  send '{"cmd":"emit","name":"audio:start","args":[{"mode":"translate"}]}'
  shown=""
  for _ in $(seq 1 1000); do
    if capsule_shown; then shown=$(now_ms); break; fi
  done
  if [ -n "$shown" ]; then times+=($((shown - start))); echo "run $i: capsule shown $((shown - start)) ms after audio:start"
  else echo "run $i: capsule not shown"; fi
  if [ "$i" != "$runs" ]; then
    send '{"cmd":"emit","name":"audio:pause","args":[{}]}'
    for _ in $(seq 1 500); do capsule_shown || break; sleep 0.01; done
    sleep 0.3
  fi
done
if [ ${#times[@]} -gt 0 ]; then
  sorted=($(printf '%s\n' "${times[@]}" | sort -n))
  echo "audio:start to capsule shown: median ${sorted[$(( ${#sorted[@]} / 2 ))]} ms, max ${sorted[-1]} ms over ${#sorted[@]} runs"
fi

# Both windows shown (a manual launch shows the main window; the last audio:start the capsule), idle.
capsule_shown || echo "warning: the capsule is not shown"
xdotool search --onlyvisible --name '^Sorvane$' >/dev/null 2>&1 || echo "warning: the main window is not shown"
sleep 5
total_rss=0
total_pss=0
web=0
echo "memory with both windows shown and idle:"
for p in $(tree_pids "$pid"); do
  name=$(tr -d '\0' < /proc/"$p"/comm 2>/dev/null)
  rss=$(rollup_kib "$p" Rss)
  pss=$(rollup_kib "$p" Pss)
  [ -z "$rss" ] && continue
  total_rss=$((total_rss + rss))
  total_pss=$((total_pss + pss))
  case "$name" in WebKitWebProces*) web=$((web + 1)) ;; esac
  printf "  %-22s pid %-7s RSS %7d KiB  PSS %7d KiB\n" "$name" "$p" "$rss" "$pss"
done
echo "  summed: RSS $((total_rss / 1024)) MiB, PSS $((total_pss / 1024)) MiB (goal: at most 200 MiB); web processes: $web"
# Physical pages of the program's processes, each counted once (page frame numbers need root).
python3 - $(tree_pids "$pid") <<'PY'
import array, os, sys
page = os.sysconf("SC_PAGE_SIZE")
seen, readable = set(), False
for pid in sys.argv[1:]:
    try:
        spans, span = [], None
        for line in open(f"/proc/{pid}/smaps"):
            f = line.split()
            if "-" in f[0] and not f[0].endswith(":"):
                span = [int(x, 16) for x in f[0].split("-")] + [0]
                spans.append(span)
            elif f[0] == "Rss:":
                span[2] = int(f[1])
        with open(f"/proc/{pid}/pagemap", "rb") as pm:
            for lo, hi, rss in spans:
                if rss == 0:
                    continue
                pm.seek(lo // page * 8)
                entries = array.array("Q")
                entries.frombytes(pm.read((hi - lo) // page * 8))
                for e in entries:
                    if e >> 63:
                        pfn = e & ((1 << 55) - 1)
                        readable = readable or pfn != 0
                        seen.add(pfn)
    except OSError:
        pass
if readable:
    print(f"  pages of these processes, each counted once: {len(seen) * page // 1048576} MiB")
else:
    print("  pages counted once: not measured (reading page frame numbers needs root)")
PY
