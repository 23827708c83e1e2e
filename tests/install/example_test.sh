#!/bin/sh
# Runs the C example hosts, built in this tree, against the simulator built beside it.
# Usage: example_test.sh BIN_DIR
set -eu
bin=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-example-XXXXXX")
sim=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# The file exists before the simulator starts: the loop below may look first.
: >"$tmp/finsim.out"
"$bin/finsim" --udp 127.0.0.1:0 --preset D:100=1234 >"$tmp/finsim.out" 2>&1 &
sim=$!
port=""
for _ in $(seq 100); do  # at most 10 s on a busy machine
  port=$(sed -n 's/^finsim: FINS\/UDP on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/finsim.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$tmp/finsim.out"; exit 1; }
. "$(dirname "$0")/example_checks.sh"
check_examples "$bin" "$bin/libhalvorn.so" "$port"
