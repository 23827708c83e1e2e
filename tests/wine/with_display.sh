#!/bin/bash
# with_display.sh PREFIX COMMAND...: runs COMMAND (a Wine command line) on a
# virtual X display of its own, in the Wine prefix PREFIX. Xvfb takes the
# first free display number itself (-displayfd) and is ended by its PID, as
# is the prefix's wineserver (wineserver -k) after the run. A new prefix is
# made first, without the Mono and Gecko installers (they would wait for a
# click), with Wine drawing its own window frames (there is no window manager).
set -u -o pipefail
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
work=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-display-XXXXXX")
xvfb=""
cleanup() {
    wineserver -k >/dev/null 2>&1
    if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 1 200); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || { echo "FAIL: Xvfb ended: $(cat "$work/xvfb.log")"; exit 1; }
    sleep 0.05
done
display=$(tr -dc 0-9 <"$work/display")
[ -n "$display" ] || { echo "FAIL: Xvfb named no display"; exit 1; }
export DISPLAY=":$display"

mkdir -p "$prefix"
if [ ! -f "$prefix/system.reg" ]; then
    wineboot -i >"$prefix/wineboot.log" 2>&1
fi
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
"$@"
