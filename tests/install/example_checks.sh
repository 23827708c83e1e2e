# What each C example host must print against a simulator started with
# --preset D:100=1234 (sourced by example_test.sh and install_test.sh).
# check_examples DIR MODULE PORT: runs DIR/<example>_example (or DIR/<example>).
run_example() {
  exe="$1/${2}_example"
  [ -x "$exe" ] || exe="$1/$2"
  "$exe" "$3" 127.0.0.1 "$4" 2>&1 || { echo "$exe exited with $?" >&2; return 1; }
}
expect_line() {
  printf '%s\n' "$1" | grep -qxF -- "$2" || { printf '%s\n' "$1"; fail "$3: no line '$2'"; }
}
check_examples() {
  dir=$1 module=$2 port=$3
  out=$(run_example "$dir" c_host "$module" "$port") || fail "c_host: $out"
  expect_line "$out" "D100 = 1234" c_host
  expect_line "$out" "IO.PhysicalLayerStatus = 2" c_host

  out=$(run_example "$dir" c_write "$module" "$port") || fail "c_write: $out"
  for line in "D100 = 1234" "D102 = -70000" "D104 = 2.5" "D110 = 'HALVORN   '"; do
    expect_line "$out" "$line" c_write
  done
  printf '%s\n' "$out" | grep -q "^PLC.Model refused: DRIVER: IOWrite(): ERROR - Controller data 0 is read only" \
    || { printf '%s\n' "$out"; fail "c_write: no reason for the refused write"; }

  out=$(run_example "$dir" c_block "$module" "$port") || fail "c_block: $out"
  expect_line "$out" "D200[4] = 10 20 30 40" c_block
  expect_line "$out" "D200[4].2 = 99" c_block
  expect_line "$out" "D200[4] = 10 20 99 40" c_block
  # The reason is the PLC's end code, not the request's trace line.
  expect_line "$out" "D32760[100] failed: hr=80004005 DRIVER: IOReceiveBuffer(): ERROR - Command Error, Returned end-code [1103h]." c_block

  out=$(run_example "$dir" c_events "$module" "$port") || fail "c_events: $out"
  expect_line "$out" "event information source -1 number 6: Physical layer connected!" c_events
  expect_line "$out" "4 events, then 0" c_events
  [ "$(printf '%s\n' "$out" | grep -c "Physical layer initialized!")" = 2 ] || { printf '%s\n' "$out"; fail "c_events: two starts"; }
  printf '%s\n' "$out" | grep -q "Physical layer terminated!" || { printf '%s\n' "$out"; fail "c_events: no stop event"; }
}
