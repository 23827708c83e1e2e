# Sourced by the Windows end-to-end tests of the serial, modem and RAS lines:
# bin, linux_finsim and work are set by the test. Settings files are made by
# the Linux halvorn beside finsim (the same file format, a fraction of a
# Windows process's start-up); requests run in halvorn.exe under Wine.
pids=()
fail() { echo "FAIL: $*"; exit 1; }
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
# Wine's console ends lines with CR LF.
halvorn() { wine "$bin/halvorn.exe" --settings "$(winpath "$cfg")" "$@" 2>&1 | tr -d '\r'; }
config() { "$(dirname "$linux_finsim")/halvorn" --settings "$cfg" config "$@" 2>&1; }
stop_simulators() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
}

# new_settings NAME TARGET: cfg := $work/NAME.cfg aimed at TARGET, logging to log.
new_settings() {
    local out
    cfg="$work/$1.cfg"
    log="$work/$1.log"
    config init >/dev/null || fail "$1: config init"
    out=$(config target "$2") || fail "$1: config target: $out"
    out=$(config set IO.Log.Enable 1 --type bool) || fail "$1: log on: $out"
    out=$(config set IO.Log.Filename "$(winpath "$log")") || fail "$1: log name: $out"
}

# set_all NAME [KEY VALUE TYPE]...: more settings in cfg.
set_all() {
    local name=$1 out
    shift
    while [ $# -ge 3 ]; do
        out=$(config set "$1" "$2" --type "$3") || fail "$name: config set $1: $out"
        shift 3
    done
}

# write_read NAME VALUE: D100 := VALUE through halvorn.exe, then read back.
write_read() {
    local out
    out=$(halvorn write D100 "$2") || fail "$1: write D100: $out"
    [ "$out" = "OK" ] || fail "$1: write D100 printed '$out'"
    out=$(halvorn read D100) || fail "$1: read D100: $out"
    [ "$out" = "$2" ] || fail "$1: read D100 printed '$out', not $2"
}

# expect NAME TEXT: the log holds TEXT.
expect() { grep -qF -- "$2" "$log" || fail "$1: the log has no '$2': $(grep -v DRIVER "$log" | head -20)"; }
