#!/bin/sh
# Makes the Debian packages of a finished build with debhelper (rules and
# control files in packaging/debian) and checks them with lintian: errors
# fail, warnings are printed. Nothing is compiled and nothing is installed
# on this machine; the work happens in a temporary copy of packaging/debian.
# Usage: make-debs.sh BUILD_DIR OUT_DIR
set -eu
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUT_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
logged=$(dpkg-parsechangelog -l "$src/packaging/debian/changelog" -S Version)
if [ "$version" != "$logged" ]; then
  echo "packaging/debian/changelog ends at $logged but the build is $version: add an entry (dch -v $version)" >&2
  exit 1
fi

stage=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-debs-XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp -R "$src/packaging/debian" "$stage/debian"
rm -f "$out"/*.deb
(cd "$stage" && HALVORN_BUILD="$build" HALVORN_OUT="$out" debian/rules binary) >"$stage/dh.log" 2>&1 || {
  cat "$stage/dh.log" >&2
  echo "debhelper failed" >&2
  exit 1
}
ls "$out"/*.deb
# Warnings are listed (and explained in the README); an error fails.
lintian --fail-on error "$out"/*.deb
