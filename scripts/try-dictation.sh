#!/usr/bin/env bash
# Tries a dictation by hand (`make try`): starts the development build of the program against the
# stand-in speech server of the tests (tests/fixtures/speech-server.js, found as its server.js
# through SORVANE_DEV_SERVER_JS_DIR) and a page on 127.0.0.1 that plays the phone
# (tests/fixtures/phone-page.js). The program runs as a tagged second instance with its own data
# folders under a scratch folder, so a real installation's registration, ledger and settings are
# left alone; everything is removed again when the program ends (close it from its tray, or
# Ctrl+C here).
#   scripts/try-dictation.sh [BUILD [PROGRAM ARGS...]]
# Ports: TRY_SERVER_PORT (the stand-in speech server, default 41891) and TRY_PHONE_PORT (the phone
# page, default 41890).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
BUILD=${1:-build}
shift || true
case "$BUILD" in
  /*) program="$BUILD/sorvane" ;;
  *) program="$root/$BUILD/sorvane" ;;
esac
server_port=${TRY_SERVER_PORT:-41891}
phone_port=${TRY_PHONE_PORT:-41890}

if [ ! -x "$program" ]; then
  echo "try: no program at $program (make try builds it)" >&2
  exit 1
fi
if [ ! -d tests/fixtures/node_modules/socket.io ]; then
  echo "try: the stand-in speech server needs tests/fixtures' npm packages (make try installs them)" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "try: no DISPLAY: the program types into X11 windows" >&2
  exit 1
fi

scratch=$(mktemp -d /tmp/sorvane-try-XXXXXX)
mkdir -p "$scratch/server" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/run"
chmod 700 "$scratch/run"
ln -s "$root/tests/fixtures/speech-server.js" "$scratch/server/server.js"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

node tests/fixtures/phone-page.js --port "$phone_port" --server "http://127.0.0.1:$server_port" &
pids+=($!)

export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/run"
export SORVANE_INSTANCE_TAG=try SORVANE_SIDECAR_PORT="$server_port"
export SORVANE_DEV_SERVER_JS_DIR="$scratch/server"
export SORVANE_FORENSIC_PATH=${SORVANE_FORENSIC_PATH:-$scratch/data/forensic.log}
unset SORVANE_SERVER_URL

cat <<EOF
try: the program starts with the stand-in speech server on 127.0.0.1:$server_port.
try: open http://127.0.0.1:$phone_port/ in a browser, type a text, press Dictate and click into
try: the window that should receive it. Forensic log: $SORVANE_FORENSIC_PATH
EOF
"$program" "$@" &
pids+=($!)
wait "${pids[-1]}"
