#!/usr/bin/env bash
# Main job of `make demo`: the halvorn host command against the built driver.
#   scripts/demo.sh BIN_DIR
# Creates a settings file in a temporary directory, turns the log on there,
# shows the configuration, runs a short request session and prints the log.
# When the finsim simulator is built it also reads and writes PLC memory over UDP.
set -euo pipefail

bin=${1:?usage: demo.sh BIN_DIR}
bin=$(cd "$bin" && pwd)
halvorn="$bin/halvorn"
[ -x "$halvorn" ] || { echo "demo: $halvorn is not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-demo.XXXXXX")
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

settings="$work/plant.cfg"
run() { echo "\$ halvorn $*"; "$halvorn" --settings "$settings" "$@"; }

echo "== settings file from the driver's defaults"
run config init
run config set IO.Log.Enable 1 --type bool
run config set IO.Log.Filename "$work/FINS_%DATE%.log"

# A simulator to talk to, when one is built; otherwise the driver starts OFFLINE.
port=""
if [ -x "$bin/finsim" ]; then
    "$bin/finsim" --udp 127.0.0.1:0 --node 1 >"$work/finsim.out" 2>&1 &
    sim_pid=$!
    # It prints the port it bound: "finsim: FINS/UDP on 127.0.0.1:PORT".
    for _ in $(seq 50); do
        port=$(sed -n 's/^finsim: FINS\/UDP on .*:\([0-9][0-9]*\)$/\1/p' "$work/finsim.out")
        [ -n "$port" ] || ! kill -0 "$sim_pid" 2>/dev/null && break
        sleep 0.1
    done
    if [ -n "$port" ]; then
        echo "== simulated PLC (finsim, node 1) on UDP port $port"
        run config target "udp://127.0.0.1:$port" --fins 0.1.0
    else
        echo "(finsim did not start: $(cat "$work/finsim.out"))"
        kill "$sim_pid" 2>/dev/null || true
        sim_pid=""
    fi
fi
[ -n "$port" ] || run config set IO.Type None

echo
echo "== configuration"
run config show

echo
echo "== a request session (exec)"
session="start
read IO.WorkOnline
read IO.LumoxEvent
stop"
if [ -n "$port" ]; then
    session="start
read IO.WorkOnline
write D100 1234
read D100
write D200:f32 2.5
read D200:f32
read IO.LumoxEvent
stop"
fi
echo "$session" | sed 's/^/  > /'
status=0
echo "$session" | "$halvorn" --settings "$settings" exec || status=$?

if [ -n "$port" ]; then
    echo
    echo "== polling D100 three times"
    run poll D100 IO.PhysicalLayerStatus --interval 200 --count 3 || status=$?
fi

echo
echo "== the log"
for log in "$work"/FINS_*.log; do
    echo "--- $(basename "$log")"
    cat "$log"
done
exit "$status"
