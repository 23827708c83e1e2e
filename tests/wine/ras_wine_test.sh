#!/bin/bash
# ras_wine_test.sh WINDOWS_BIN WINEPREFIX LINUX_FINSIM
# RAS dial-through over Winsock under Wine: halvorn.exe connects to the Linux
# finsim's simulated RAS device, sends the AT command, waits for CONNECT and
# writes and reads D100 in Host Link frames; a device that answers ERROR
# fails the request.
set -u -o pipefail
bin=$1
export WINEPREFIX=$2 WINEDEBUG=-all
linux_finsim=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-wine-ras-XXXXXX")
. "$(dirname "$0")/line_session.sh"
cleanup() {
    stop_simulators
    rm -rf "$work"
}
trap cleanup EXIT

out="$work/finsim.out"
"$linux_finsim" --tcp 127.0.0.1:0 --ras --connect-rate 19200 >"$out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
    grep -q ' on 127\.0\.0\.1:' "$out" && break
    kill -0 "${pids[-1]}" 2>/dev/null || fail "finsim ended: $(cat "$out")"
    sleep 0.1
done
port=$(sed -n 's|^finsim: .* on 127\.0\.0\.1:\([0-9]*\).*|\1|p' "$out" | head -1)
[ -n "$port" ] || fail "finsim named no port: $(cat "$out")"

new_settings ras "ras://127.0.0.1:$port/ATD5550199"
write_read ras 2468
expect ras "Sending AT command 'ATD5550199'..."
expect ras "Received RAS response: 'CONNECT 19200'"
expect ras 'RAS connected!'
echo "ok: RAS dial-through"

# Not an AT command: the device answers ERROR and no frame is sent.
new_settings refused "ras://127.0.0.1:$port/XYZ"
out=$(halvorn read D100) && fail "refused: read D100 succeeded: $out"
expect refused "Received RAS response: 'ERROR'"
grep -q 'TX: @00FA' "$log" && fail "refused: a frame was sent after ERROR"
echo "ok: all"
