#!/bin/sh
# Makes the Debian packages of this build (packaging/make-debs.sh: debhelper,
# then lintian, which must report neither an error nor a warning), checks
# what each package holds and needs, unpacks them into a temporary directory
# (not onto this machine), builds the C example against the unpacked -dev
# package and runs the unpacked halvorn demo.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
src=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-package-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$src/packaging/make-debs.sh" "$build" "$tmp/out" >"$tmp/make-debs.log" 2>&1 || { cat "$tmp/make-debs.log"; fail "make-debs.sh"; }
if grep -q '^W: ' "$tmp/make-debs.log"; then cat "$tmp/make-debs.log"; fail "lintian warns"; fi

deb() { find "$tmp/out" -maxdepth 1 -name "$1_*_*.deb" | head -1; }
# package, then what it must hold (patterns of dpkg-deb -c)
holds() {
  pkg=$1; shift
  file=$(deb "$pkg")
  [ -n "$file" ] || fail "no $pkg package"
  dpkg-deb -c "$file" >"$tmp/$pkg.contents"
  for piece in "$@"; do
    grep -q -- "$piece" "$tmp/$pkg.contents" || { cat "$tmp/$pkg.contents"; fail "$pkg lacks $piece"; }
  done
  grep -q "/usr/share/doc/$pkg/copyright\$" "$tmp/$pkg.contents" || fail "$pkg has no copyright file"
  grep -q "/usr/share/doc/$pkg/changelog.gz\$" "$tmp/$pkg.contents" || fail "$pkg has no changelog"
}
holds libhvalue2 '/libhvalue\.so\.2 -> libhvalue\.so\.2\.0\.2$' '/libhvalue\.so\.2\.0\.2$'
holds halvorn-driver '/halvorn/libhalvorn\.so$'
holds halvorn-dialog '/halvorn/libhalvorn-dialogs\.so$'
holds halvorn-tools ' \./usr/bin/halvorn$' ' \./usr/bin/finsim$' '/man1/halvorn\.1\.gz$' '/man1/finsim\.1\.gz$'
holds halvorn-dev '/include/halvorn/lumox\.h$' '/include/halvorn/fins\.h$' '/libhvalue\.so -> libhvalue\.so\.2$' \
      '/pkgconfig/halvorn\.pc$' '/cmake/Halvorn/HalvornConfig\.cmake$'
for pkg in libhvalue2 halvorn-driver halvorn-dialog halvorn-tools; do
  [ -n "$(deb "$pkg-dbgsym")" ] || fail "no $pkg-dbgsym package"
done
# Each piece lives in one package only.
cat "$tmp"/*.contents | awk '$NF !~ /\/$/ && $1 !~ /^d/ {print $6}' | grep -v '^./usr/share/doc/' | sort | uniq -d >"$tmp/twice"
[ -s "$tmp/twice" ] && { cat "$tmp/twice"; fail "files in more than one package"; }

# The library's control files: its symbols, shlibs and the ldconfig trigger.
dpkg-deb --ctrl-tarfile "$(deb libhvalue2)" | tar -t >"$tmp/control"
for f in ./symbols ./shlibs ./triggers; do grep -qx "$f" "$tmp/control" || fail "libhvalue2 has no $f"; done
dpkg-deb --info "$(deb libhvalue2)" triggers | grep -qx 'activate-noawait ldconfig' || fail "no ldconfig trigger"
# A headless server: neither the driver nor the tools pull Qt.
for pkg in libhvalue2 halvorn-driver halvorn-tools; do
  dpkg-deb -f "$(deb "$pkg")" Depends | grep -qi qt && fail "$pkg depends on Qt"
done
dpkg-deb -f "$(deb halvorn-dialog)" Depends | grep -q libqt6widgets6 || fail "halvorn-dialog does not declare Qt"
dpkg-deb -f "$(deb halvorn-driver)" Depends | grep -q 'libhvalue2 (>= 2.0.2)' || fail "halvorn-driver does not need libhvalue2"
# Stripped: the debug sections went to the -dbgsym packages.
dpkg-deb -x "$(deb halvorn-driver)" "$tmp/driver"
readelf -S "$(find "$tmp/driver" -name libhalvorn.so)" | grep -q debug_info && fail "libhalvorn.so is not stripped"

for pkg in libhvalue2 halvorn-driver halvorn-dialog halvorn-tools halvorn-dev; do dpkg-deb -x "$(deb "$pkg")" "$tmp/root"; done
lib=$(dirname "$(find "$tmp/root" -name libhvalue.so.2)")
export PKG_CONFIG_PATH="$lib/pkgconfig"
cc -std=c99 -pedantic -Wall -Wextra -Werror "$src/examples/c_host.c" "$src/examples/example_host.c" \
  $(pkg-config --cflags --libs halvorn) -lpthread -o "$tmp/c_host" || fail "the C example does not build against halvorn-dev"
[ -x "$(pkg-config --variable=module halvorn)" ] || [ -f "$(pkg-config --variable=module halvorn)" ] || fail "pkg-config names no module"
HOME=$tmp "$tmp/root/usr/bin/halvorn" demo >"$tmp/demo.log" 2>&1 || { tail -20 "$tmp/demo.log"; fail "halvorn demo from the packages"; }
echo "$(ls "$tmp/out" | wc -l) packages, lintian clean, demo ok"
