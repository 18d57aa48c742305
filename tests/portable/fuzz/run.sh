#!/usr/bin/env bash
# Builds the ZIP reader's libFuzzer target with clang (AddressSanitizer on, allocations above
# 64 MiB reported as failures) and runs it for the given seconds (default 60) from a corpus
# seeded with the crafted archives and the other tools' archives.
#   tests/portable/fuzz/run.sh [seconds] [work folder]
set -euo pipefail
cd "$(dirname "$0")/../../.."
secs=${1:-60}
work=${2:-$(mktemp -d /tmp/sorvane-zip-fuzz-XXXXXX)}
mkdir -p "$work/corpus" "$work/seeds"
python3 tests/fixtures/zip/make_error_archives.py "$work/seeds" >/dev/null
tests/fixtures/zip/make_tool_archives.sh "$work/tools" >/dev/null
for f in "$work"/seeds/*.zip; do cp "$f" "$work/corpus/crafted-$(basename "$f")"; done
for f in "$work"/tools/*.zip; do cp "$f" "$work/corpus/tool-$(basename "$f")"; done
rm -f "$work/corpus/crafted-name_65535.zip"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc \
  tests/portable/fuzz/zip_reader_fuzzer.cpp src/portable/zip.cpp src/portable/zip_stream.cpp \
  src/util/text.cpp -lfmt -lz -o "$work/zip_reader_fuzzer"
"$work/zip_reader_fuzzer" -max_total_time="$secs" -rss_limit_mb=512 -malloc_limit_mb=64 \
  -max_len=300000 "$work/corpus"
echo "fuzz: done, work folder $work"
