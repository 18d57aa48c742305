#!/usr/bin/env bash
# Builds the two forms the program ships in, from a build folder, into OUT (BUILD/packages by
# default):
#   scripts/package.sh deb BUILD [OUT]       -> OUT/sorvane_<version>_amd64.deb
#       installs /opt/sorvane/sorvane-desktop with the pages, the local server's runtime "node"
#       and its resources, a desktop entry and icons; dependencies from the libraries the
#       executable links.
#   scripts/package.sh portable BUILD [OUT]  -> OUT/Sorvane-portable-<version>-linux-x64.zip
#       one top folder "Sorvane-portable" holding the executable "sorvane", "node", the pages and
#       the resources; Unix modes kept in the external attributes (Info-ZIP), folders included.
# BUILD must be a release build (configured with SORVANE_RELEASE_BUILD=ON, as `make deb` and
# `make portable` do) holding every file the installed program needs; anything missing stops the
# script with a message and nothing is packaged. Only the tests package a development build, and
# they say so with SORVANE_PACKAGE_DEVELOPMENT_BUILD=1.
set -euo pipefail
kind=${1:?deb or portable}
build=$(cd "${2:?build folder}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
exe="$build/sorvane"
[ -x "$exe" ] || { echo "no executable at $exe: run make build first" >&2; exit 1; }
if [ "${SORVANE_PACKAGE_DEVELOPMENT_BUILD:-}" != 1 ] &&
   ! grep -qx 'SORVANE_RELEASE_BUILD:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "$build is not a release build (SORVANE_RELEASE_BUILD=ON): a development build honours test switches" \
       "and must not be shipped; use make deb or make portable" >&2
  exit 1
fi
version=$(sed -n 's/.*kAppVersion = "\([0-9.]*\)".*/\1/p' "$src/src/version/app_version.cpp")
[ -n "$version" ] || { echo "cannot read the version" >&2; exit 1; }

# The built pages: the pages build writes them into BUILD/ui, beside the build system's own files.
pages="$build/ui"
# What the installed program needs beside its executable; the staged tree of a portable update is
# checked for the same files.
missing=""
for f in ui/index.html ui/capsule.html node resources/server.js resources/package.json \
         resources/node_modules/sherpa-onnx-node/package.json \
         resources/node_modules/sherpa-onnx-linux-x64/sherpa-onnx.node; do
  [ -f "$build/$f" ] && [ -s "$build/$f" ] || missing="$missing $f"
done
if [ -n "$missing" ]; then
  echo "$build lacks what the installed program needs:$missing — nothing was packaged" >&2
  exit 1
fi

out=${3:-$build/packages}
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d "$out/stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# $1: the folder to fill; $2: the executable's name in it.
fill_app_folder() {
  mkdir -p "$1"
  install -m 0755 "$exe" "$1/$2"
  strip --strip-unneeded "$1/$2" 2>/dev/null || true
  install -m 0755 "$build/node" "$1/node"
  # The pages without the build system's files that share their folder.
  mkdir -p "$1/ui"
  (cd "$pages" && tar -cf - --exclude=./CMakeFiles --exclude=./cmake_install.cmake \
     --exclude=./CTestTestfile.cmake --exclude=./Makefile --exclude=./build.ninja .) | tar -C "$1/ui" -xf -
  mkdir -p "$1/resources"
  cp -R "$build/resources/." "$1/resources/"
  chmod -R u=rwX,go=rX "$1"
}

case "$kind" in
  deb)
    root="$stage/root"
    fill_app_folder "$root/opt/sorvane" sorvane-desktop
    install -D -m 0644 "$src/packaging/sorvane.desktop" "$root/usr/share/applications/sorvane.desktop"
    install -D -m 0644 "$src/packaging/sorvane.svg" "$root/usr/share/icons/hicolor/scalable/apps/sorvane.svg"
    for s in 48 256; do
      install -D -m 0644 "$src/packaging/sorvane-$s.png" "$root/usr/share/icons/hicolor/${s}x${s}/apps/sorvane.png"
    done
    # The packages that own the shared libraries the executable names itself (DT_NEEDED).
    needed=$(objdump -p "$exe" | awk '$1 == "NEEDED" {print $2}')
    libs=$(ldd "$exe" | awk -v want="$(echo $needed)" '
      BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) keep[w[i]] = 1 }
      $2 == "=>" && ($1 in keep) && $3 ~ /^\// { print $3 }')
    depends=$( { for lib in $libs; do echo "$lib"; readlink -f "$lib"; done; } | sort -u |
      { xargs -r dpkg -S 2>/dev/null || true; } | grep -v '^diversion' | cut -d: -f1 | cut -d, -f1 | sort -u |
      paste -sd, | sed 's/,/, /g')
    mkdir -p "$root/DEBIAN"
    installed_kb=$(du -sk "$root" | cut -f1)
    cat > "$root/DEBIAN/control" <<CONTROL
Package: sorvane
Version: $version
Architecture: amd64
Maintainer: Sorvane <support@sorvane.app>
Installed-Size: $installed_kb
Depends: $depends
Section: utils
Priority: optional
Description: Sorvane desktop
 Types the text dictated on a paired phone into the focused window.
CONTROL
    target="$out/sorvane_${version}_amd64.deb"
    dpkg-deb --root-owner-group -Zxz --build "$root" "$target" >/dev/null
    echo "$target"
    ;;
  portable)
    fill_app_folder "$stage/Sorvane-portable" sorvane
    target="$out/Sorvane-portable-${version}-linux-x64.zip"
    rm -f "$target"
    (cd "$stage" && zip -q -r -X -y "$target" Sorvane-portable)
    echo "$target"
    ;;
  *)
    echo "unknown package kind: $kind (deb or portable)" >&2
    exit 2
    ;;
esac
