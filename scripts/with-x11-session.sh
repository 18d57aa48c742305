#!/usr/bin/env bash
# Runs a command inside a private X session: Xvfb on a free display, openbox, and a D-Bus session
# bus, with a fresh HOME and XDG folders. Everything it started is ended by process id afterwards,
# and the command's exit status is passed on.
#   scripts/with-x11-session.sh COMMAND [ARGS...]
set -uo pipefail

scratch=$(mktemp -d /tmp/sorvane-x11-XXXXXX)
mkdir -p "$scratch/home" "$scratch/config" "$scratch/data" "$scratch/cache" "$scratch/run"
chmod 700 "$scratch/run"

pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[$i]}" 2>/dev/null; done
  sleep 0.2
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill -9 "${pids[$i]}" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# Polls COMMAND every 50 ms until it succeeds; gives up after a minute, which a loaded machine
# with cold caches needs for a first start of these programs.
until_ready() {
  for _ in $(seq 1 1200); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# Xvfb picks a free display itself and writes its number, so sessions started at the same
# moment never race for one.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$scratch/display" \
  >"$scratch/xvfb.log" 2>&1 &
pids+=($!)
until_ready test -s "$scratch/display"
disp=$(head -n1 "$scratch/display")
if [ -z "$disp" ]; then
  echo "with-x11-session: Xvfb did not start" >&2
  cat "$scratch/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$disp"

export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data"
export XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run"
export NO_AT_BRIDGE=${NO_AT_BRIDGE:-1}
# A UTF-8 locale, so that xterm -u8 and the programs under test read and write UTF-8.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export GDK_BACKEND=x11
unset WAYLAND_DISPLAY

# A session bus of our own; its address file lets child processes find it.
dbus-daemon --session --nofork --nopidfile --print-address=3 \
  --address="unix:path=$scratch/run/bus" 3>"$scratch/bus-address" 2>"$scratch/dbus.log" &
pids+=($!)
if ! until_ready test -s "$scratch/bus-address"; then
  echo "with-x11-session: the session bus did not start" >&2
  cat "$scratch/dbus.log" >&2
  exit 1
fi
export DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/run/bus"

# A desktop session has its login keyring unlocked at sign-in. Without this, the first program
# that asks the Secret Service would make gnome-keyring open its unlock prompt, a window that
# takes the keyboard focus from whatever the test put in front.
printf 'x11-session' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$scratch/keyring.log" 2>&1 &
pids+=($!)
keyring_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
    | grep -q 'boolean true'
}
if ! until_ready keyring_up; then
  echo "with-x11-session: the unlocked keyring did not come up" >&2
  cat "$scratch/keyring.log" >&2
  exit 1
fi

openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
pids+=($!)
# Wait until the window manager has claimed the screen (it sets _NET_SUPPORTING_WM_CHECK).
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
if ! until_ready wm_up; then
  echo "with-x11-session: the window manager did not start" >&2
  cat "$scratch/openbox.log" >&2
  exit 1
fi

"$@"
exit $?
