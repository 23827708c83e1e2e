#!/bin/bash
# export_tables_test.sh WINDOWS_BIN OBJDUMP
# The Windows products' tables as a host and the loader see them:
#  - halvorn.dll exports exactly the fourteen entry points, LumoxLib_v2_0_37 at
#    the address of LumoxLibGetVersion;
#  - hvalue.dll exports the driver's functions at their fixed ordinals, and
#    hvGetQuality by name; halvorn.dll imports the numbered ones by ordinal;
#  - halvorn-dialogs.dll (the native sheet) exports its three functions only;
#  - every product depends on system DLLs (and hvalue.dll) only.
set -u -o pipefail
bin=$1
objdump=$2
fail() { echo "FAIL: $*"; exit 1; }

exports() { "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p'; }

expected="LumoxLibGetVersion LumoxLibGetVersionFull LumoxLib_v2_0_37 drvCreateDriverInstance drvDriverDialog
drvGetCaps drvGetDriverName drvGetDriverObject drvGetStatus drvIO drvSetSettingsHandle drvSetStatus drvStartComm
drvStopComm"
names=$(exports "$bin/halvorn.dll" | awk '{print $2}' | sort | tr '\n' ' ')
want=$(echo $expected | tr ' ' '\n' | sort | tr '\n' ' ')
[ "$names" = "$want" ] || fail "halvorn.dll exports '$names', not '$want'"
address() {
    local index
    index=$(exports "$bin/halvorn.dll" | awk -v n="$1" '$2 == n {print $1}')
    "$objdump" -p "$bin/halvorn.dll" | sed -n "s/^\s*\[ *$index\] +base\[ *[0-9]*\] \([0-9a-f]*\) Export RVA/\1/p"
}
[ "$(address LumoxLib_v2_0_37)" = "$(address LumoxLibGetVersion)" ] || fail "LumoxLib_v2_0_37 is another function"

base=$("$objdump" -p "$bin/hvalue.dll" | sed -n 's/.*Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' | head -1)
[ -n "$base" ] || fail "hvalue.dll has no export table"
ordinals="hvGetCurrentTime 7 hvCreate 13 hvCopy 14 hvDuplicate 15 hvAddRef 16 hvRelease 17 hvSetNull 18 hvGetU8 22
hvSetU16 25 hvSetI32 27 hvGetI32 28 hvSetU32 29 hvGetU32 30 hvSetR64 33 hvSetStr 37 hvGetStr 38 hvSetElemU8 42
hvSetElemI16 44 hvSetElemU16 46 hvSetElemI32 48 hvGetElemI32 49 hvSetElemU32 50 hvGetElemU32 51 hvSetElemR32 52
hvGetElemR32 53 hvGetElemR64 55 hvGetElemTime 57 hvSetElemStr 58 hvGetElemStr 59 hvGetElem 60 hvSetType 61
hvGetArraySize 78 hvGetTimestamp 82 hvTimeToCalendar 84 hvListAppend 86 hvListCount 87 hvListFirst 88 hvListNext 89
hvGetType 105 hvSerialize 106 hvGetSerializedSize 108"
table=$(exports "$bin/hvalue.dll")
set -- $ordinals
while [ $# -ge 2 ]; do
    index=$(echo "$table" | awk -v n="$1" '$2 == n {print $1}')
    [ -n "$index" ] || fail "hvalue.dll does not export $1"
    [ $((base + index)) -eq "$2" ] || fail "hvalue.dll exports $1 at ordinal $((base + index)), not $2"
    shift 2
done
echo "$table" | grep -q ' hvGetQuality$' || fail "hvalue.dll does not export hvGetQuality by name"

imports=$("$objdump" -p "$bin/halvorn.dll" | sed -n '/DLL Name: hvalue.dll/,/^$/p')
echo "$imports" | grep -Eq '^\s*[0-9a-f]+\s+[0-9]+\s+hvCreate$' && fail "halvorn.dll imports hvCreate by name"
echo "$imports" | grep -Eq '^\s*8000000000000*d\s' || fail "halvorn.dll does not import ordinal 13 (hvCreate)"
echo "$imports" | grep -Eq '\shvGetQuality$' || fail "halvorn.dll does not import hvGetQuality by name"

names=$(exports "$bin/halvorn-dialogs.dll" | awk '{print $2}' | sort | tr '\n' ' ')
[ "$names" = "HalvornDialogsSetShownHook HalvornRenderPropertySheet HalvornShowPropertySheet " ] ||
    fail "halvorn-dialogs.dll exports '$names'"

system="ADVAPI32.dll KERNEL32.dll msvcrt.dll TAPI32.dll USER32.dll WS2_32.dll hvalue.dll COMCTL32.dll GDI32.dll gdiplus.dll"
for product in halvorn.dll hvalue.dll halvorn.exe finsim.exe halvorn-dialogs.dll; do
    for dll in $("$objdump" -p "$bin/$product" | sed -n 's/^\s*DLL Name: //p'); do
        case " $system " in
            *" $dll "*) ;;
            *) fail "$product depends on $dll" ;;
        esac
    done
done
echo "ok"
