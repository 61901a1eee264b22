#!/usr/bin/env bash
# The package's whole life on 64-bit Windows (Wine, in a fresh prefix of its own):
#   silent install with the simulated cards; files and keys in both registry views;
#   a host that finds drivers only through the registry: the product entry answers "not
#   present", the simulated entry streams with its loopback checked bit for bit, with its
#   settings as given and, as a check of the check, fails with a test signal instead of
#   loopback; the product answers "not present" in the 32-bit view too;
#   the cards' bad day through the entry's settings: cards that leave the bus (the host is
#   asked to reset, lets go promptly, and the entry created anew streams again) and cards
#   that stop interrupting now and then (a reset request per stall, ignored, and every half
#   handed the one the time record's position names; a host that reopens the driver at once
#   on the request, from a thread it waits for); the settings are taken away after;
#   a silent reinstall upgrades in place and keeps the simulated cards;
#   Setup.exe from the installed folder starts the 64-bit uninstaller, whose pages are
#   clicked through: everything goes but the driver's settings;
#   a silent install and the 32-bit uninstaller, silently: all gone but the settings;
#   a silent install and a silent uninstall with /PURGE: nothing of ours is left in the
#   file system or the registry.
#
# Usage: life_cycle.sh INSTALLER HOST64 HOST32
set -uo pipefail
installer=$1 host64=$2 host32=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../scripts/wine/env.sh
. "$here/../../scripts/wine/env.sh" || exit 1

prefix=$(plv3_wine_fresh_prefix) || exit 1
export WINEPREFIX=$prefix
trap 'plv3_wine_drop_prefix "$prefix" >/dev/null 2>&1' EXIT
# One Wine server for the whole run: a program started just as an idle server shuts down
# can fail to connect, and every start saves the server's start-up.
PLV3_WINESERVER_LINGER=3600 plv3_wineserver_keep
# Wine's display-less window driver: the uninstaller's pages exist and can be clicked.
plv3_reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null

failures=0
check() {  # check CONDITION-STATUS TEXT
    if [[ $1 == 0 ]]; then echo "ok    $2"; else echo "FAIL  $2"; failures=$((failures + 1)); fi
}
is() { [[ $1 == "$2" ]] && echo 0 || echo 1; }

root='C:\Program Files\Vorlan\Pelvar8'
unix_root="$prefix/drive_c/Program Files/Vorlan/Pelvar8"
product_clsid='{A3F06D19-2C4B-47E8-9B15-6E0D83C7F2A4}'
sim_clsid='{25EA6E8B-FCDB-4CB7-8982-9B62ACF071C6}'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vorlan Pelvar8'
settings_key='HKLM\Software\Vorlan\PV8RQ2727'
sim_settings_key='HKLM\Software\Vorlan\Pelvar8 Simulated Cards'
files=(Setup.exe win32/Plv3ASIO.dll win32/Plv3SimCards.dll win32/UnInstall_32.exe
       x64/Plv3ASIO.dll x64/Plv3SimCards.dll x64/UnInstall_64.exe)

# regval KEY NAME|"" VIEW: the value's data, empty when it is missing.
regval() {
    local name=(/ve)
    [[ -n $2 ]] && name=(/v "$2")
    plv3_reg query "$1" "${name[@]}" "/reg:$3" 2>/dev/null | tr -d '\r' |
        awk -F'    ' 'NF >= 4 && $3 ~ /^REG_/ {print $4; exit}'
}
haskey() { plv3_reg query "$1" "/reg:$2" >/dev/null 2>&1 && echo 0 || echo 1; }

# setsim NAME TYPE DATA: a setting of the simulated cards (64-bit view), read back. A write
# that did not land would show only as a host seeing the cards' defaults (once, a rate of
# 48000 Hz where 44100 was written), so it is written again, and said.
setsim() {
    local try got
    for try in 1 2 3; do
        plv3_reg add "$sim_settings_key" /v "$1" /t "$2" /d "$3" /f /reg:64 >/dev/null
        got=$(regval "$sim_settings_key" "$1" 64)
        if [[ $2 == REG_DWORD ]]; then
            [[ $got == 0x* ]] && (( got == $3 )) && return 0
        elif [[ $got == "$3" ]]; then
            return 0
        fi
        echo "note: the setting $1 reads \"$got\" after writing $3 (try $try)"
    done
    check 1 "the setting $1 is written"
}

# unsetsim NAME: takes a setting of the simulated cards away again (64-bit view). Left behind,
# it would stage the cards' bad day in every later stream.
unsetsim() {
    local try
    for try in 1 2 3; do
        plv3_reg delete "$sim_settings_key" /v "$1" /f /reg:64 >/dev/null 2>&1
        [[ -z $(regval "$sim_settings_key" "$1" 64) ]] && return 0
        echo "note: the setting $1 is still there after deleting it (try $try)"
    done
    check 1 "the setting $1 is taken away"
}

# Both drivers registered as the registration file documents, each DLL in its own view.
check_registered() {
    local view dir name clsid dll
    for view in 32 64; do
        dir=win32; [[ $view == 64 ]] && dir=x64
        for entry in "Vorlan Pelvar8|$product_clsid|Plv3ASIO.dll" \
                     "Vorlan Pelvar8 (simulated)|$sim_clsid|Plv3SimCards.dll"; do
            IFS='|' read -r name clsid dll <<<"$entry"
            check "$(is "$(regval "HKLM\\SOFTWARE\\ASIO\\$name" CLSID $view)" "$clsid")" \
                "$view-bit view: driver list \"$name\" has CLSID $clsid"
            check "$(is "$(regval "HKLM\\SOFTWARE\\ASIO\\$name" Description $view)" "$name")" \
                "$view-bit view: driver list \"$name\" has its Description"
            check "$(is "$(regval "HKCR\\CLSID\\$clsid\\InprocServer32" "" $view)" "$root\\$dir\\$dll")" \
                "$view-bit view: $clsid InprocServer32 is $root\\$dir\\$dll"
            check "$(is "$(regval "HKCR\\CLSID\\$clsid\\InprocServer32" ThreadingModel $view)" Apartment)" \
                "$view-bit view: $clsid ThreadingModel Apartment"
        done
    done
}

check_files_present() {
    local f missing=()
    for f in "${files[@]}"; do [[ -f $unix_root/$f ]] || missing+=("$f"); done
    check "$(is "${missing[*]}" "")" "installed files present${missing:+, missing: ${missing[*]}}"
}

# Nothing of ours in either view, apart from the settings keys when $1 is "keep".
check_registry_clean() {
    local view key
    for view in 32 64; do
        for key in "HKLM\\SOFTWARE\\ASIO\\Vorlan Pelvar8" "HKLM\\SOFTWARE\\ASIO\\Vorlan Pelvar8 (simulated)" \
                   "HKCR\\CLSID\\$product_clsid" "HKCR\\CLSID\\$sim_clsid" "HKLM\\SOFTWARE\\ASIO"; do
            check "$(is "$(haskey "$key" $view)" 1)" "$view-bit view: $key is gone"
        done
    done
    check "$(is "$(haskey "$uninstall_key" 32)" 1)" "the uninstall entry is gone"
}

# The uninstallers run from a copy in the temporary folder and return at once: wait for the
# uninstall entry to go.
wait_uninstalled() {
    local i
    for ((i = 0; i < 600; i++)); do
        [[ $(haskey "$uninstall_key" 32) == 1 && ! -e $unix_root ]] && return 0
        sleep 0.2
    done
    return 1
}

echo "== silent install with the simulated cards"
plv3_wine32 "$installer" /S /SIMCARDS
check $? "installer /S /SIMCARDS exits 0"
check_files_present
check_registered
check "$(is "$(regval "$uninstall_key" UninstallString 32)" "\"$root\\x64\\UnInstall_64.exe\"")" \
    "uninstall entry starts x64\\UnInstall_64.exe"
check "$(is "$(regval "$uninstall_key" QuietUninstallString 32)" "\"$root\\x64\\UnInstall_64.exe\" /S")" \
    "uninstall entry has the silent command"
check "$(is "$(regval "$uninstall_key" InstallLocation 32)" "$root")" "uninstall entry has the folder"

echo "== a host that knows drivers only from the registry (64-bit)"
plv3_wine64 "$host64" absent "Vorlan Pelvar8"
check $? "64-bit: the product entry answers \"not present\" without a card"
plv3_wine64 "$host64" stream "Vorlan Pelvar8 (simulated)" --cards 2 --frames 256 --rate 48000
check $? "64-bit: the simulated cards stream with their defaults, loopback bit for bit"
plv3_wine64 "$host64" unload-rules "Vorlan Pelvar8 (simulated)"
check $? "64-bit: the simulated entry's module stays while its factory or the driver lives"

echo "== the cards' bad day, staged by the entry's settings (64-bit)"
setsim VanishAfterSeconds REG_DWORD 2
plv3_wine64 "$host64" vanish "Vorlan Pelvar8 (simulated)" --after 2
check $? "64-bit: cards that leave the bus after 2 s: a reset request soon after the last callback, the stream goes on and drains, stop, dispose and release at once, the entry opens again and streams"
unsetsim VanishAfterSeconds
setsim StallMilliseconds REG_DWORD 300
setsim StallEverySeconds REG_DWORD 2
# 7.5 s: the third stall (6 s) is told well before the stop, the fourth (8 s) not begun.
plv3_wine64 "$host64" stalls "Vorlan Pelvar8 (simulated)" --seconds 7.5 --stall-ms 300 --every 2
check $? "64-bit: cards that stop interrupting 300 ms every 2 s: a reset request per stall, the stream goes on through each, the halves right by the position"
plv3_wine64 "$host64" reset-at-once "Vorlan Pelvar8 (simulated)" --stall-ms 300 --every 2
check $? "64-bit: a host that reopens the driver at once on the stall's reset request, from a thread it waits for: no bound's wait, the cards' callbacks back within a second, the same channels"
unsetsim StallMilliseconds
unsetsim StallEverySeconds

echo "== the simulated cards follow their settings (64-bit)"
setsim Cards REG_DWORD 3
setsim BufferFrames REG_DWORD 512
setsim SampleRate REG_DWORD 44100
plv3_wine64 "$host64" stream "Vorlan Pelvar8 (simulated)" --cards 3 --frames 512 --rate 44100 --callbacks 200
check $? "64-bit: the simulated cards follow their settings: 3 cards, 512 frames, 44100 Hz"
setsim Input REG_SZ generator
out=$(plv3_wine64 "$host64" stream "Vorlan Pelvar8 (simulated)" --cards 3 --frames 512 --rate 44100 \
      --callbacks 50)
rc=$?
check "$([[ $rc != 0 && $out == *"FAIL  loopback bit for bit"* ]] && echo 0 || echo 1)" \
    "64-bit: with a test signal as input the loopback check fails, as it must"
setsim Cards REG_DWORD 12
setsim Input REG_SZ Loopback
plv3_wine64 "$host64" stream "Vorlan Pelvar8 (simulated)" --cards 2 --frames 512 --rate 44100 --callbacks 50
check $? "64-bit: a card count out of range falls back to 2 cards, the other settings stay"

echo "== the 32-bit view through COM (one 32-bit start)"
plv3_wine32 "$host32" absent "Vorlan Pelvar8"
check $? "32-bit: the product entry answers \"not present\" without a card"

echo "== silent reinstall over the installed copy"
plv3_reg add "$settings_key" /v InLatency /t REG_DWORD /d 2 /f /reg:32 >/dev/null
plv3_reg add "$settings_key" /v InLatency /t REG_DWORD /d 2 /f /reg:64 >/dev/null
printf 'damaged' >"$unix_root/x64/Plv3ASIO.dll"
# The simulated cards as earlier packages listed them, under a name hosts cut short.
former_sim_key='HKLM\SOFTWARE\ASIO\Vorlan Pelvar8 (simulated cards)'
for view in 32 64; do
    plv3_reg delete 'HKLM\SOFTWARE\ASIO\Vorlan Pelvar8 (simulated)' /f "/reg:$view" >/dev/null
    plv3_reg add "$former_sim_key" /v CLSID /d "$sim_clsid" /f "/reg:$view" >/dev/null
done
plv3_wine32 "$installer" /S
check $? "installer /S over the installed copy exits 0"
check "$(cmp -s "$unix_root/x64/Plv3ASIO.dll" "${host64%/tests/package/*}/driver/Plv3ASIO.dll"; echo $?)" \
    "the upgrade replaced the installed files"
check_files_present
check_registered
for view in 32 64; do
    check "$(is "$(haskey "$former_sim_key" $view)" 1)" \
        "$view-bit view: the upgrade took the simulated cards' former list name away"
done

echo "== an uninstaller copied elsewhere touches nothing"
decoy="$prefix/drive_c/decoy"
mkdir -p "$decoy/x64"
printf 'not ours' >"$decoy/Setup.exe"
cp "$unix_root/x64/UnInstall_64.exe" "$decoy/x64/"
# _?= runs it in place and to its end, as its copy in the temporary folder would run.
plv3_wine64 'C:\decoy\x64\UnInstall_64.exe' /S '_?=C:\decoy\x64'
check "$(is $? 2)" "the copied uninstaller refuses with exit code 2"
check "$(is "$(cat "$decoy/Setup.exe")" "not ours")" "a Setup.exe beside the copied uninstaller's folder stays"
check_files_present
rm -rf "$decoy"

echo "== Setup.exe starts the 64-bit uninstaller; its pages clicked through"
plv3_wine32 "$root\\Setup.exe"
check $? "Setup.exe exits 0"
plv3_wine64 "$host64" click-through "Vorlan Pelvar8 Uninstall" 120 64
check $? "the 64-bit uninstaller's window appears and finishes"
wait_uninstalled
check $? "the interactive uninstall removed the installation"
check_registry_clean
for view in 32 64; do
    check "$(is "$(regval "$settings_key" InLatency $view)" 0x2)" "$view-bit view: the driver's settings stay"
done
check "$(is "$(haskey "$sim_settings_key" 64)" 0)" "the simulated cards' settings stay"

echo "== silent install, the 32-bit uninstaller, silently"
plv3_wine32 "$installer" /S /SIMCARDS
check $? "installer /S /SIMCARDS exits 0"
check_registered
plv3_wine32 "$root\\win32\\UnInstall_32.exe" /S
check $? "UnInstall_32.exe /S exits 0"
wait_uninstalled
check $? "the 32-bit uninstaller removed the installation"
check_registry_clean
check "$(is "$(regval "$settings_key" InLatency 64)" 0x2)" "without /PURGE the driver's settings stay"

echo "== silent install, silent uninstall with /PURGE"
plv3_wine32 "$installer" /S
check $? "installer /S exits 0"
check "$(is "$(haskey "HKLM\\SOFTWARE\\ASIO\\Vorlan Pelvar8 (simulated)" 64)" 1)" \
    "a fresh install without /SIMCARDS leaves the simulated cards out"
plv3_wine64 "$root\\x64\\UnInstall_64.exe" /S /PURGE
check $? "UnInstall_64.exe /S /PURGE exits 0"
wait_uninstalled
check $? "the silent uninstall removed the installation"
check_registry_clean
for view in 32 64; do
    check "$(is "$(haskey 'HKLM\Software\Vorlan' $view)" 1)" "$view-bit view: /PURGE removed the settings"
done

left=$(find "$prefix/drive_c" \( -iname '*vorlan*' -o -iname '*pelvar*' -o -iname '*plv3*' \
       -o -iname 'UnInstall_*' \) -print 2>/dev/null)
check "$(is "$left" "")" "no file or folder of ours is left${left:+: $left}"

# The whole registry as the server holds it now (its files on disk may lag behind).
plv3_reg export HKLM 'C:\hklm.reg' /y >/dev/null && plv3_reg export HKCU 'C:\hkcu.reg' /y >/dev/null
check $? "the registry exports"
registry=$(cat "$prefix/drive_c/hklm.reg" "$prefix/drive_c/hkcu.reg" | iconv -f UTF-16 -t UTF-8)
rm -f "$prefix/drive_c/hklm.reg" "$prefix/drive_c/hkcu.reg"
left=$(grep -iE 'vorlan|pelvar|plv3|A3F06D19|25EA6E8B' <<<"$registry")
check "$(is "$left" "")" "nothing in the registry names us${left:+: $left}"

# Each uninstaller runs from a copy in the temporary folder, which Windows deletes at the
# next restart: every copy still there must be scheduled for it.
pending=$(regval 'HKLM\System\CurrentControlSet\Control\Session Manager' PendingFileRenameOperations 64 |
          tr -d '\\')
for copy in "$prefix"/drive_c/users/*/Temp/~nsu*.tmp/Un.exe; do
    [[ -e $copy ]] || continue
    name=$(basename "$(dirname "$copy")")
    check "$([[ ${pending,,} == *"${name,,}un.exe"* ]] && echo 0 || echo 1)" \
        "the uninstaller's temporary copy $name\\Un.exe goes at the next restart"
done

echo "$failures check(s) failed"
((failures == 0))
