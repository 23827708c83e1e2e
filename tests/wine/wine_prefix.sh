#!/bin/sh
# wine_prefix.sh start|stop PREFIX: the Wine prefix of one test run.
#   start: makes the prefix (if new) and starts its wineserver, whose output
#          goes to PREFIX/wineserver.log;
#   stop:  ends that wineserver (and every Wine process of the prefix).
set -eu
action=$1
prefix=$2
export WINEPREFIX="$prefix" WINEDEBUG=-all
case "$action" in
  start)
    mkdir -p "$prefix"
    # A server of this prefix that an interrupted run left (or a repeated start)
    # would make the persistent start fail: it and its programs are ended first.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -p >"$prefix/wineserver.log" 2>&1
    # The first program run initialises a new prefix (about 10 s once).
    wine cmd /c exit 0 >>"$prefix/wineserver.log" 2>&1
    ;;
  stop)
    wineserver -k >>"$prefix/wineserver.log" 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
