#!/bin/sh
# Installs the build into a temporary prefix, builds the C example against the
# installed pkg-config file (C99, -pedantic, warnings as errors) and against the
# CMake package, and runs both against the installed simulator.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
src=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-install-XXXXXX")
sim=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }

pc=$(find "$prefix" -name halvorn.pc)
[ -n "$pc" ] || fail "no halvorn.pc installed"
export PKG_CONFIG_PATH="$(dirname "$pc")"
module=$(pkg-config --variable=module halvorn)
libdir=$(pkg-config --variable=libdir halvorn)
for f in "$prefix/bin/halvorn" "$prefix/bin/finsim" "$module" "$libdir/libhvalue.so" "$libdir/libhvalue.so.2" \
         "$prefix/share/man/man1/halvorn.1" "$prefix/share/man/man1/finsim.1" \
         "$prefix/include/halvorn/lumox.h" "$prefix/include/halvorn/tags.h" "$prefix/include/halvorn/fins.h"; do
  [ -e "$f" ] || fail "$f is not installed"
done
# No RUNPATH may point into the build tree.
for f in "$prefix/bin/halvorn" "$prefix/bin/finsim" "$module"; do
  runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  case "$runpath" in *"$build"*) fail "$f has RUNPATH $runpath";; esac
done

mkdir "$tmp/examples"
for example in c_host c_write c_block c_events; do
  cc -std=c99 -pedantic -Wall -Wextra -Werror "$src/examples/$example.c" "$src/examples/example_host.c" \
    $(pkg-config --cflags --libs halvorn) -lpthread -o "$tmp/examples/$example" \
    || fail "the C example $example does not build against the installed headers"
done

cmake -S "$src/tests/install/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DHALVORN_EXAMPLES="$src/examples" >"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; fail "find_package(Halvorn)"; }
cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; fail "the CMake consumer does not build"; }
found=$(sed -n 's/^-- HALVORN_MODULE=//p' "$tmp/consumer.log")
[ "$(realpath "$found")" = "$(realpath "$module")" ] || fail "HALVORN_MODULE is $found, not $module"

# The file exists before the simulator starts: the loop below may look first.
: >"$tmp/finsim.out"
"$prefix/bin/finsim" --udp 127.0.0.1:0 --preset D:100=1234 >"$tmp/finsim.out" 2>&1 &
sim=$!
port=""
for _ in $(seq 100); do  # at most 10 s on a busy machine
  port=$(sed -n 's/^finsim: FINS\/UDP on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/finsim.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$tmp/finsim.out"; fail "the installed finsim did not start"; }

. "$src/tests/install/example_checks.sh"
export LD_LIBRARY_PATH="$libdir"
check_examples "$tmp/examples" "$module" "$port"
check_examples "$tmp/consumer" "$module" "$port"
unset LD_LIBRARY_PATH

# The installed halvorn finds the installed module by itself.
"$prefix/bin/halvorn" --version | grep -q "module: .*/halvorn/libhalvorn.so" || fail "halvorn --version"
"$prefix/bin/halvorn" --settings "$tmp/s.cfg" config init >/dev/null
"$prefix/bin/halvorn" --settings "$tmp/s.cfg" config target "udp://127.0.0.1:$port" >/dev/null
[ "$("$prefix/bin/halvorn" --settings "$tmp/s.cfg" read D100)" = 1234 ] || fail "installed halvorn read D100"
echo "installed into $prefix: C example and halvorn read the simulator"
