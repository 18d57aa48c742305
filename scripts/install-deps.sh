#!/usr/bin/env bash
# Installs the Debian packages and npm packages that one use of the tree needs, skipping what is
# already there. Safe to run again: a machine that has everything is left alone within a second.
#   scripts/install-deps.sh [run|try|test|fuzz]
#     run   the program and its pages (make run)
#     try   that, and the stand-in speech server's npm packages (make try)
#     test  everything the tests and benchmarks need as well (make test; the default)
#     fuzz  the fuzz targets' compiler and libraries (make fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
MODE=${1:-test}

# The program and its pages (Node builds the pages).
RUN_PACKAGES=(
  g++ cmake ninja-build ccache pkg-config make
  libfmt-dev nlohmann-json3-dev libboost-dev libssl-dev libcurl4-openssl-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxext-dev libxtst-dev libxfixes-dev libxres-dev libatspi2.0-dev
  libgdk-pixbuf-2.0-dev webp-pixbuf-loader libsecret-1-dev
  # a font the pages name that has the Latin and Cyrillic letters and the signs (the ellipsis) of their texts
  fonts-dejavu-core
  nodejs
)
# The fuzz targets: Debian's clang 16 (clang 14 cannot compile the project's headers) with its
# libFuzzer and sanitizer runtimes, and the few libraries the readers under test use.
FUZZ_PACKAGES=(
  clang-16 libclang-rt-16-dev cmake ninja-build ccache make
  libfmt-dev nlohmann-json3-dev libssl-dev zlib1g-dev
)
TEST_PACKAGES=(
  "${RUN_PACKAGES[@]}"
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth openbox dbus gnome-keyring at-spi2-core xdotool xclip xterm stterm x11-utils x11-xkb-utils
  x11-xserver-utils imagemagick fonts-wqy-microhei fonts-noto-color-emoji
  openssl
  # the ZIP tests and benchmarks check our archives against Info-ZIP and Python's zipfile
  zip unzip python3
  # the pages' browser tests (driven by playwright-core; no browser download)
  chromium
  # the fake StatusNotifierWatcher of the tray tests, and a tray host of the XEmbed kind
  python3-gi trayer
  # reading the quit question as a screen reader does
  gir1.2-atspi-2.0
)

case "$MODE" in
  run | try) PACKAGES=("${RUN_PACKAGES[@]}"); NPM_DIRS=(ui) ;;
  test) PACKAGES=("${TEST_PACKAGES[@]}"); NPM_DIRS=(tests/fixtures ui) ;;
  fuzz) PACKAGES=("${FUZZ_PACKAGES[@]}"); NPM_DIRS=() ;;
  *) echo "install-deps: unknown mode $MODE (run, try, test or fuzz)" >&2; exit 2 ;;
esac
if [ "$MODE" = try ]; then NPM_DIRS=(tests/fixtures ui); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm ships with Debian's nodejs as its own package; the nodesource build bundles it.
if [ ${#NPM_DIRS[@]} -gt 0 ] && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=()
  if [ "$(id -u)" != 0 ]; then SUDO=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages, from lock files only.
for dir in "${NPM_DIRS[@]}"; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp="$dir/node_modules/.installed-lock"
    if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
      echo "install-deps: npm ci in $dir"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      cp "$dir/package-lock.json" "$stamp"
    fi
  fi
done
