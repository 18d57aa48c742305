#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time on its seed corpus (fuzz/corpus/<name>;
# what a run adds goes to <build>/corpus/<name>, never into the repository), then prints one line
# per target: executions, corpus size and findings. A finding (crash, sanitizer report, leak,
# timeout or memory limit) is kept as <build>/findings/<name>/<kind>-<hash> and fails the run.
#   fuzz/run.sh BUILD SECONDS [TARGET...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
seconds=$2
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/fuzz_*; do targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
fi

status=0
summary=()
for name in "${targets[@]}"; do
  bin="$build/fuzz_$name"
  work="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$work" "$findings"
  log="$build/fuzz-$name.log"
  # Each input has 10 s and 2 GiB; UBSan reports stop the run like ASan's.
  # The readers that take a path work in a scratch folder: in memory where the machine has one.
  TMPDIR=$([ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}") \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "$here/corpus/$name" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  units=$(find "$work" -type f | wc -l)
  found=$(find "$findings" -type f | wc -l)
  summary+=("$(printf '%-18s %10s execs  %5s corpus  %s finding(s)' "$name" "${execs:-?}" "$units" "$found")")
  if [ $rc -ne 0 ] || [ "$found" -ne 0 ]; then
    status=1
    echo "fuzz: $name FAILED (exit $rc); its log: $log" >&2
    grep -m1 -E 'ERROR: |runtime error|SUMMARY' "$log" >&2
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
