#!/bin/bash
# ethernet_wine_test.sh WINDOWS_BIN WINEPREFIX [LINUX_FINSIM]
# The Windows products end to end under Wine: halvorn.exe loads halvorn.dll and
# writes and reads D100 against finsim.exe and (when given) the Linux finsim,
# over UDP, Host Link/TCP and FINS/TCP; the log goes where IO.Log.Filename says,
# in the log's line layout. Then the registry's simulation switch routes a
# connection for an address nobody serves to finsim.exe.
set -u -o pipefail
bin=$1
export WINEPREFIX=$2 WINEDEBUG=-all
linux_finsim=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-wine-XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    wine reg delete 'HKLM\Software\Brennic Software\Lumox' /f /reg:64 >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
# Wine's console ends lines with CR LF.
halvorn() { wine "$bin/halvorn.exe" --settings "$cfg" "$@" 2>&1 | tr -d '\r'; }

# start_simulator NAME COMMAND...: starts a simulator on free loopback ports and
# waits (bounded) until it names them; sets udp, tcp and fins_tcp.
start_simulator() {
    local name=$1 out="$work/$1.out"
    shift
    "$@" --udp 127.0.0.1:0 --tcp 127.0.0.1:0 --fins-tcp 127.0.0.1:0 >"$out" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 600); do
        [ "$(grep -c ' on 127\.0\.0\.1:' "$out")" -ge 3 ] && break
        kill -0 "${pids[-1]}" 2>/dev/null || fail "$name ended: $(cat "$out")"
        sleep 0.1
    done
    udp=$(sed -n 's|^finsim: FINS/UDP on 127\.0\.0\.1:\([0-9]*\).*|\1|p' "$out" | tr -d '\r')
    tcp=$(sed -n 's|^finsim: Host Link/TCP on 127\.0\.0\.1:\([0-9]*\).*|\1|p' "$out" | tr -d '\r')
    fins_tcp=$(sed -n 's|^finsim: FINS/TCP on 127\.0\.0\.1:\([0-9]*\).*|\1|p' "$out" | tr -d '\r')
    [ -n "$udp" ] && [ -n "$tcp" ] && [ -n "$fins_tcp" ] || fail "$name named no ports: $(cat "$out")"
}

# session NAME TARGET VALUE: a new settings file aimed at TARGET with its log in
# the work folder; D100 is written with VALUE and read back.
session() {
    local name=$1 target=$2 value=$3 out
    cfg=$(winpath "$work/$name.cfg")
    log="$work/$name.log"
    halvorn config init >/dev/null || fail "$name: config init"
    out=$(halvorn config target "$target") || fail "$name: config target: $out"
    out=$(halvorn config set IO.Log.Enable 1 --type bool) || fail "$name: log on: $out"
    out=$(halvorn config set IO.Log.Filename "$(winpath "$log")") || fail "$name: log name: $out"
    out=$(halvorn write D100 "$value") || fail "$name: write D100: $out"
    [ "$out" = "OK" ] || fail "$name: write D100 printed '$out'"
    out=$(halvorn read D100) || fail "$name: read D100: $out"
    [ "$out" = "$value" ] || fail "$name: read D100 printed '$out', not $value"
    [ -s "$log" ] || fail "$name: no log at $log"
    # "DD/MM/YYYY hh:mm:ss.mmm (TTTT) CATEGORY<TAB>text"
    grep -qP '^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} \([0-9A-F]{4,}\) [A-Z]+\t' "$log" ||
        fail "$name: log lines not in the log's layout: $(head -3 "$log")"
    echo "ok: $name"
}

start_simulator finsim.exe wine "$bin/finsim.exe"
win_udp=$udp win_tcp=$tcp win_fins_tcp=$fins_tcp
session windows-udp "udp://127.0.0.1:$win_udp" 1234
session windows-tcp "tcp://127.0.0.1:$win_tcp" 4321
session windows-fins-tcp "fins-tcp://127.0.0.1:$win_fins_tcp" 777

if [ -n "$linux_finsim" ]; then
    start_simulator finsim "$linux_finsim"
    session linux-udp "udp://127.0.0.1:$udp" 1111
    session linux-tcp "tcp://127.0.0.1:$tcp" 2222
    session linux-fins-tcp "fins-tcp://127.0.0.1:$fins_tcp" 3333
fi

# The simulation switch: 192.0.2.1 (a documentation address) is never asked.
# /reg:64: the view halvorn.dll reads; with Wine's 32-bit part installed, `wine reg`
# is the 32-bit reg.exe, which sees the Wow6432Node view.
key='HKLM\Software\Brennic Software\Lumox'
wine reg add "$key" /v EnableTCPSimulation /t REG_DWORD /d 1 /f /reg:64 >/dev/null 2>&1 || fail "reg add"
wine reg add "$key" /v SimulatorIP /t REG_SZ /d 127.0.0.1 /f /reg:64 >/dev/null 2>&1 || fail "reg add"
wine reg add "$key" /v SimulatorPort /t REG_DWORD /d "$win_tcp" /f /reg:64 >/dev/null 2>&1 || fail "reg add"
session simulation-switch "tcp://192.0.2.1:9" 4242
grep -q "Simulation ENABLED (192.0.2.1:9 routed to 127.0.0.1:$win_tcp)" "$log" ||
    fail "simulation switch not logged: $(grep SOCKET "$log" | head -5)"
echo "ok: all"
