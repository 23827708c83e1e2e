#!/bin/bash
# modem_wine_test.sh WINDOWS_BIN WINEPREFIX LINUX_FINSIM
# The AT modem end to end under Wine: the registry lists a modem on COM7,
# which is linked to the Linux finsim's simulated modem; halvorn.exe dials
# it, writes and reads D100 through the call's byte stream and hangs up (a
# pty has no DTR to drop: the "+++" escape and ATH). A busy number ends with
# the reason in the log. Before the registry lists it, there is no line
# device at all: Wine's TAPI has none, and the start fails saying so.
set -u -o pipefail
bin=$1
export WINEPREFIX=$2 WINEDEBUG=-all
linux_finsim=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-wine-modem-XXXXXX")
dosdevices="$WINEPREFIX/dosdevices"
key='HKLM\Software\Brennic Software\Lumox\Modems\4242'
. "$(dirname "$0")/line_session.sh"
# /reg:64: the view halvorn.dll reads (a 32-bit reg.exe sees Wow6432Node).
forget_modems() { wine reg delete 'HKLM\Software\Brennic Software\Lumox\Modems' /f /reg:64 >/dev/null 2>&1; }
cleanup() {
    stop_simulators
    forget_modems
    rm -f "$dosdevices/com7"
    rm -rf "$work"
}
trap cleanup EXIT
forget_modems  # what an interrupted run left

"$linux_finsim" --pty "$work/modem.link" --modem --guard-ms 200 --connect-rate 14400 >"$work/finsim.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
    [ -e "$work/modem.link" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || fail "finsim ended: $(cat "$work/finsim.out")"
    sleep 0.1
done
[ -e "$work/modem.link" ] || fail "finsim made no link: $(cat "$work/finsim.out")"
ln -sfn "$work/modem.link" "$dosdevices/com7"

new_settings none modem://0/5550199
out=$(halvorn read D100) && fail "no devices: read D100 succeeded: $out"
expect none 'GetDevID:  couldn'"'"'t find permanent ID (0) within 0 devices!'
expect none 'OpenLine:  Error in GetDeviceID!'
expect none "ModemStatus: 'Modem error at initialization!'"
echo "ok: no line devices"

reg() { wine reg add "$key" /v "$1" /t "$2" /d "$3" /f /reg:64 >/dev/null 2>&1 || fail "reg add $1"; }
reg Name REG_SZ "Wine test modem"
reg Device REG_SZ 'COM7'
reg Baud REG_DWORD 9600
reg Init REG_SZ ATZ
reg GuardMs REG_DWORD 200

new_settings dial modem://4242/5550199
write_read dial 1357
expect dial "ModemStatus: 'Connecting...'"
expect dial 'OnLineConnected:  baudrate = 14400'
expect dial "ModemStatus: 'Connected!'"
expect dial "ModemStatus: 'Disconnected OK!'"
echo "ok: dialled, D100 written and read, hung up"

new_settings busy modem://4242/5550100
out=$(halvorn read D100) && fail "busy: read D100 succeeded: $out"
expect busy "ModemStatus: 'Error: busy!'"
echo "ok: all"
