#!/usr/bin/env bash
# Checks the built driver DLL as a host's loader sees it: exactly the three COM entry
# points exported by plain name, only system libraries imported (the runtime is linked
# in, so a clean Windows loads it), and a version resource.
set -euo pipefail
dll=$1
objdump=x86_64-w64-mingw32-objdump   # reads both PE32 and PE32+
dump=$($objdump -p "$dll")
fail=0

exports=$(awk '/\[Ordinal\/Name Pointer\] Table/{on=1; next} on && /^[ \t]*\[/{print $NF; next} on{exit}' <<<"$dump" | sort | tr '\n' ' ')
if [[ $exports != "DllCanUnloadNow DllGetClassObject DllMain " ]]; then
    echo "exports: expected DllCanUnloadNow DllGetClassObject DllMain, found: $exports"
    fail=1
fi

allowed=" ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL SETUPAPI.DLL WINMM.DLL "
for name in $(awk '/DLL Name:/{print toupper($3)}' <<<"$dump"); do
    if [[ $allowed != *" $name "* ]]; then
        echo "imports $name, which a clean Windows does not have"
        fail=1
    fi
done

if ! $objdump -h "$dll" | grep -q '\.rsrc'; then
    echo "no resource section (version information)"
    fail=1
elif ! strings -el "$dll" | grep -q VS_VERSION_INFO; then
    echo "no version resource"
    fail=1
fi
[[ $fail == 0 ]] && echo "$dll: exports, imports and version resource as a host expects"
exit $fail
