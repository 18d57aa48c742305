#!/usr/bin/env bash
# socket.io benchmark: starts the fixture server (tests/fixtures/sio-server.js) on 127.0.0.1,
# runs bench_socketio (our client) and the official Node client against it in the same run, and
# prints their figures side by side. Not part of `make test`.
#   bench/socketio.sh [BUILD_DIR] [benchmark flags…]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
scripts/install-deps.sh >/dev/null
cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_socketio >/dev/null

coproc SERVER { exec node tests/fixtures/sio-server.js --quiet; }
server_pid=$SERVER_PID
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
read -r -t 20 ready <&"${SERVER[0]}"
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' <<<"$ready")
if [ -z "$port" ]; then
  echo "socketio.sh: the fixture server did not start" >&2
  exit 1
fi

SORVANE_SOURCE_DIR=$PWD SORVANE_BENCH_SIO_URL="http://127.0.0.1:$port" \
  "$BUILD/bench/bench_socketio" "$@"
