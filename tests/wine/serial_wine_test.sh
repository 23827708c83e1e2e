#!/bin/bash
# serial_wine_test.sh WINDOWS_BIN WINEPREFIX LINUX_FINSIM
# The Windows COM port end to end under Wine: COM5 and COM6 of the prefix are
# links to pseudo-terminals of the Linux finsim (COM6's echoes every byte, as
# a two-wire line does); halvorn.exe writes and reads D100 through them with
# the FINS defaults (9600 7E2), with and without echo suppression. A pty keeps
# 8 data bits without parity and has no RS-485 mode: the log says so and the
# driver goes on, toggling RTS itself. A port that does not exist is refused
# with the system's error number.
set -u -o pipefail
bin=$1
export WINEPREFIX=$2 WINEDEBUG=-all
linux_finsim=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-wine-serial-XXXXXX")
dosdevices="$WINEPREFIX/dosdevices"
. "$(dirname "$0")/line_session.sh"
cleanup() {
    stop_simulators
    rm -f "$dosdevices/com5" "$dosdevices/com6"
    rm -rf "$work"
}
trap cleanup EXIT

# start_pty NAME COM OPTIONS...: a Linux finsim on a new pty, linked as COM.
start_pty() {
    local name=$1 com=$2 out="$work/$1.out"
    shift 2
    "$linux_finsim" --pty "$work/$name.link" "$@" >"$out" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 100); do
        [ -e "$work/$name.link" ] && break
        kill -0 "${pids[-1]}" 2>/dev/null || fail "$name: finsim ended: $(cat "$out")"
        sleep 0.1
    done
    [ -e "$work/$name.link" ] || fail "$name: finsim made no link: $(cat "$out")"
    ln -sfn "$work/$name.link" "$dosdevices/$com"
}

start_pty plain com5
start_pty echo com6 --echo

new_settings plain serial://COM5
write_read plain 1234
expect plain '	Opening COM5:9600,7,EVEN,2 ...'
expect plain '	Port opened!'
expect plain 'WARNING: \\.\COM5 does not take 7 data bits, EVEN parity; going on with what it took'
echo "ok: COM5, 7E2 requested"

# Echo suppression: every byte sent comes back first; only the reply counts as received.
new_settings echo serial://COM6
set_all echo IO.Serial.SupressEcho 1 bool IO.Serial.RTS 2 u32
write_read echo 4321
expect echo '	Opening COM6:9600,7,EVEN,2 ...'
expect echo 'RTS toggled by the driver: \\.\COM6 has no RS-485 mode'
expect echo 'TERMINATED! (50 bytes sent, 39 bytes received)'
echo "ok: COM6 with echo suppression and RTS toggle"

# The same line without suppression: the echo is taken for the reply and refused.
set_all echo IO.Serial.SupressEcho 0 bool
out=$(halvorn read D100) && fail "echo without suppression: read D100 succeeded: $out"
echo "ok: COM6 without echo suppression fails"

# A port nobody linked.
new_settings missing serial://COM9
out=$(halvorn read D100) && fail "missing: read D100 succeeded: $out"
expect missing 'ERROR, failed to open port \\.\COM9 (2)'
echo "ok: all"
