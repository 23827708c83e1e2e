#!/bin/sh
# Builds the Debian package, checks that it holds every piece, unpacks it into
# a temporary directory (not onto this machine) and runs its halvorn demo there.
# Usage: package_test.sh BUILD_DIR
set -eu
build=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-package-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(find "$tmp/out" -maxdepth 1 -name 'halvorn_*.deb')
[ -n "$deb" ] || fail "no .deb made"
dpkg-deb -c "$deb" >"$tmp/contents"
for piece in ./usr/bin/halvorn ./usr/bin/finsim '/halvorn/libhalvorn.so$' '/libhvalue.so' \
             ./usr/include/halvorn/lumox.h ./usr/include/halvorn/tags.h '/pkgconfig/halvorn.pc' \
             '/cmake/Halvorn/HalvornConfig.cmake'; do
  grep -q -- "$piece" "$tmp/contents" || { cat "$tmp/contents"; fail "the package lacks $piece"; }
done
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "the package declares no dependencies"
dpkg-deb -x "$deb" "$tmp/root"
HOME=$tmp "$tmp/root/usr/bin/halvorn" demo >"$tmp/demo.log" 2>&1 || { tail -20 "$tmp/demo.log"; fail "halvorn demo from the package"; }
echo "$deb: $(wc -l <"$tmp/contents") entries, demo ok"
