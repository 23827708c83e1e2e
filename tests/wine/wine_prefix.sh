#!/bin/sh
# wine_prefix.sh start|stop PREFIX: the Wine prefix of one test run.
#   start: ends a wineserver a previous run left, makes the prefix (anew when
#          it does not start a program) and waits until its set-up has ended,
#          then keeps a wineserver and Wine's services running for the run;
#          their output goes to PREFIX/wineserver.log;
#   stop:  ends that wineserver, and every Wine process of the prefix, and
#          returns once they are gone.
set -u
action=$1
prefix=$2
export WINEPREFIX="$prefix" WINEDEBUG=-all
case "$action" in
  start)
    mkdir -p "$prefix"
    wineserver -k >/dev/null 2>&1
    wineserver -w >/dev/null 2>&1
    log="$prefix/wineserver.log"
    # A new prefix is set up by the first program (about 10 s once).
    if ! wine cmd /c exit 0 >"$log" 2>&1; then
      wineserver -k >/dev/null 2>&1
      wineserver -w >/dev/null 2>&1
      rm -rf "$prefix"
      mkdir -p "$prefix"
      wine cmd /c exit 0 >"$log" 2>&1 || { cat "$log"; exit 1; }
    fi
    # The set-up may go on in the background: waited for, so that no later
    # wineserver -k cuts it short.
    wineserver -w >>"$log" 2>&1
    wineserver -p >>"$log" 2>&1
    # Wine's own services start with the first program and stay while the
    # wineserver does: started here, their output goes to the log instead of
    # holding a test's output open.
    wine cmd /c exit 0 >>"$log" 2>&1
    ;;
  stop)
    wineserver -k >>"$prefix/wineserver.log" 2>&1
    wineserver -w >>"$prefix/wineserver.log" 2>&1
    exit 0
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
