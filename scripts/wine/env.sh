# shellcheck shell=bash
# Wine environment for running our Windows programs on Linux. Source it:
#
#   . scripts/wine/env.sh
#   plv3_wine64 build-w64/tests.exe --gtest_brief=1
#   plv3_wine32 build-w32/smoke.exe
#   plv3_reg add 'HKCR\CLSID\{...}\InprocServer32' /ve /d 'Z:\...\x.dll' /f /reg:32
#
# Sourcing makes sure that, on this machine:
#   - 32-bit Linux programs run (scripts/wine/binfmt.sh: qemu-i386 where the
#     kernel has no 32-bit emulation);
#   - the qemu start-up fix (mapfix.c) is built and handed to every 32-bit
#     process, also the ones Wine itself starts (QEMU_SET_ENV);
#   - a booted 64-bit (WoW64) Wine prefix exists. Booting one costs ~15 s (and
#     minutes without the fix), so a booted template is kept per Wine package
#     version and working prefixes are copies of it.
# and then exports WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES and QEMU_SET_ENV.
#
# Knobs (environment, all optional):
#   PLV3_WINE_CACHE          cache dir: fix, probe, templates, locks
#                            (default /var/cache/plv3-wine)
#   PLV3_WINEPREFIX          prefix to use; made from the template if missing
#                            (default $PLV3_WINE_CACHE/run-<wine version>)
#   PLV3_WINE_FRESH=1        run.sh wrappers: run in a throw-away copy of the
#                            template, removed afterwards
#   PLV3_WINESERVER_LINGER   seconds the wineserver outlives its last client
#                            (default 30; 0 leaves Wine's own ~3 s). Saves the
#                            ~1 s session start of every program started
#                            within that time; scripts/wine/shutdown.sh ends
#                            it at once.
#   PLV3_WINEDEBUG           WINEDEBUG for the programs (default -all)
#   PLV3_WINEDLLOVERRIDES    more WINEDLLOVERRIDES entries, appended to ours
#   PLV3_WINEDBG=1           let a crash start winedbg (see below)
#   PLV3_WINE_DISPLAY=1      keep DISPLAY (default: unset, headless)
#   PLV3_WINE_FULL_COPY=1    copy prefixes with plain cp -a (see below)
#
# The setup runs in subshells with `set -euo pipefail`, so sourcing this into
# an interactive shell does not change that shell's options; a failed setup
# makes the `.` return non-zero.

PLV3_WINE_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PLV3_WINE_CACHE=${PLV3_WINE_CACHE:-/var/cache/plv3-wine}
PLV3_WINE64=/usr/lib/wine/wine64
PLV3_WINE32=/usr/lib/wine/wine
# The real server, not the /usr/lib/wine/wineserver script: that one adds -p0.
PLV3_WINESERVER=/usr/lib/wine/wineserver64

plv3__log() { printf 'plv3-wine: %s\n' "$*" >&2; }

# --- the qemu fix -------------------------------------------------------------
# Built twice: the real thing for 32-bit processes and an empty 64-bit stub.
# LD_PRELOAD names them through ld.so's $LIB, which expands to
# lib/i386-linux-gnu or lib/x86_64-linux-gnu. Why the stub: the 32-bit guest
# passes LD_PRELOAD on to what it starts, including 64-bit programs (the
# wineserver, wine64 for a 64-bit child), and their ld.so would print an error
# on stderr for a missing or 32-bit library. An empty one keeps them quiet.
plv3__fix_dir=$PLV3_WINE_CACHE/mapfix
plv3__fix32=$plv3__fix_dir/lib/i386-linux-gnu/mapfix.so
plv3__fix64=$plv3__fix_dir/lib/x86_64-linux-gnu/mapfix.so

plv3__build_fix() (
    set -euo pipefail
    local src=$PLV3_WINE_SCRIPTS/mapfix.c
    if [[ -f $plv3__fix32 && -f $plv3__fix64 && ! $src -nt $plv3__fix32 ]]; then
        return 0
    fi
    mkdir -p "$(dirname "$plv3__fix32")" "$(dirname "$plv3__fix64")"
    exec 9>"$PLV3_WINE_CACHE/mapfix.lock"
    flock 9
    # Someone else may have built it while we waited for the lock.
    if [[ -f $plv3__fix32 && -f $plv3__fix64 && ! $src -nt $plv3__fix32 ]]; then
        return 0
    fi
    gcc -m32 -nostdlib -shared -fPIC -O2 -fno-stack-protector -Wall \
        -o "$plv3__fix32.tmp" "$src"
    printf 'static int plv3_mapfix_stub;\n' |
        gcc -x c -nostdlib -shared -fPIC -o "$plv3__fix64.tmp" -
    mv -f "$plv3__fix64.tmp" "$plv3__fix64"
    mv -f "$plv3__fix32.tmp" "$plv3__fix32"
)

# --- prefixes -----------------------------------------------------------------
# Copies a booted prefix. The big, never-written parts (the PE copies of
# Wine's own DLLs in system32, syswow64 and winsxs: 1.2 of the 1.3 GB) are
# hard-linked, the rest (registry, user dirs) is copied: 0.3 s instead of 5 s
# and no 1.3 GB per copy. The links are safe as long as nothing overwrites one
# of Wine's own DLLs in place; within one Wine version nothing does (a Wine
# upgrade makes a new template). PLV3_WINE_FULL_COPY=1 copies everything.
plv3__copy_prefix() (
    set -euo pipefail
    local from=$1 to=$2 d
    local big=(drive_c/windows/system32 drive_c/windows/syswow64 drive_c/windows/winsxs)
    if [[ ${PLV3_WINE_FULL_COPY:-0} == 1 ]]; then
        cp -a "$from" "$to"
        return 0
    fi
    mkdir -p "$to"
    tar -C "$from" -cf - "${big[@]/#/--exclude=./}" . | tar -C "$to" -xf -
    for d in "${big[@]}"; do
        cp -al "$from/$d" "$to/$d"
    done
)

# The Wine package version, made safe for a directory name (8.0_repack-4).
plv3__wine_version() {
    local v
    v=$(dpkg-query -W -f='${Version}' wine64 2>/dev/null) || return 1
    printf '%s\n' "${v//[^A-Za-z0-9.+-]/_}"
}

# Boots the template for this Wine version if there is none yet, and makes the
# working prefix $1 from it if that does not exist. All under one lock: ctest
# starts several tests at once and only one of them may boot.
plv3__ensure_prefix() (
    set -euo pipefail
    local prefix=$1 template=$2 key=$3 tmp log old
    # Remember every prefix we hand out, so shutdown.sh can end its wineserver
    # even when a build chose it (PLV3_WINEPREFIX) and shutdown.sh never saw
    # it. A rare duplicate line from a race does no harm.
    local list=$PLV3_WINE_CACHE/prefixes.list
    if ! grep -qxF "$prefix" "$list" 2>/dev/null; then
        printf '%s\n' "$prefix" >>"$list"
    fi
    if [[ -f $template/.plv3-booted && -d $prefix ]]; then
        return 0
    fi
    exec 9>"$PLV3_WINE_CACHE/prefix.lock"
    flock 9
    if [[ ! -f $template/.plv3-booted ]]; then
        # Templates and working copies of other Wine versions are 1.3 GB each
        # and of no further use.
        for old in "$PLV3_WINE_CACHE"/prefix-* "$PLV3_WINE_CACHE"/run-*; do
            case $old in
                "$template"|"$PLV3_WINE_CACHE/run-$key") ;;
                *) rm -rf "$old" ;;
            esac
        done
        tmp=$template.tmp
        rm -rf "$tmp"
        log=$PLV3_WINE_CACHE/boot-$key.log
        plv3__log "booting a Wine prefix for wine $key (about 15 s; log: $log)"
        local t0=$SECONDS
        # wine64 even for the boot: /usr/bin/wine would start the 32-bit
        # loader first. wineboot starts 32-bit helpers itself (the syswow64
        # half), which is where the qemu fix matters most. The timeout only
        # guards CI against a boot that would take hours without the fix.
        if ! WINEPREFIX=$tmp timeout 1200 "$PLV3_WINE64" wineboot -i </dev/null >"$log" 2>&1 ||
           ! WINEPREFIX=$tmp timeout 600 "$PLV3_WINESERVER" -w </dev/null >>"$log" 2>&1; then
            plv3__log "wineboot failed, see $log"
            WINEPREFIX=$tmp "$PLV3_WINESERVER" -k 2>/dev/null || true
            exit 1
        fi
        local f
        for f in system.reg drive_c/windows/system32/kernel32.dll \
                 drive_c/windows/syswow64/kernel32.dll; do
            if [[ ! -e $tmp/$f ]]; then
                plv3__log "booted prefix lacks $f, see $log"
                exit 1
            fi
        done
        touch "$tmp/.plv3-booted"
        mv "$tmp" "$template"
        plv3__log "prefix booted in $((SECONDS - t0)) s"
    fi
    if [[ ! -d $prefix ]]; then
        rm -rf "$prefix.tmp"
        mkdir -p "$(dirname "$prefix")"
        plv3__copy_prefix "$template" "$prefix.tmp"
        mv "$prefix.tmp" "$prefix"
    fi
)

# --- setup on source ----------------------------------------------------------
plv3__setup() {
    if [[ ! -x $PLV3_WINE64 ]]; then
        plv3__log "$PLV3_WINE64 is missing: run scripts/install-deps.sh"
        return 1
    fi
    case $PLV3_WINE_CACHE in
        *,*) plv3__log "PLV3_WINE_CACHE must not contain a comma (QEMU_SET_ENV splits on it)"
             return 1 ;;
    esac
    mkdir -p "$PLV3_WINE_CACHE" || return 1
    PLV3_WINE_KEY=$(plv3__wine_version) || return 1
    if [[ -z $PLV3_WINE_KEY ]]; then
        plv3__log "cannot read the wine64 package version"
        return 1
    fi
    PLV3_WINE_TEMPLATE=$PLV3_WINE_CACHE/prefix-$PLV3_WINE_KEY
    plv3__build_fix || return 1
    # binfmt.sh is cheap but starts a bash; its probe alone (exits 42 where
    # 32-bit programs run) is cheaper still.
    local rc=0
    "$PLV3_WINE_CACHE/probe32" 2>/dev/null || rc=$?
    if [[ $rc != 42 ]]; then
        PLV3_WINE_CACHE=$PLV3_WINE_CACHE "$PLV3_WINE_SCRIPTS/binfmt.sh" || return 1
    fi

    # Exported before the prefix is booted: wineboot runs 32-bit helpers too.
    # '$LIB' is for ld.so to expand, not the shell.
    # shellcheck disable=SC2016
    export QEMU_SET_ENV="LD_PRELOAD=$plv3__fix_dir/"'$LIB'"/mapfix.so"
    export WINEDEBUG=${PLV3_WINEDEBUG:--all}
    # mscoree/mshtml: no prompt to install Mono or Gecko (there is no network
    # for them anyway). winemenubuilder: no desktop menu entries in $HOME.
    # winedbg: a crashing program would start it, and it prints its dump on
    # the program's *stdout*, lingers after the program has gone (holding
    # ctest's pipe) and itself crashes under qemu. Without it a crash ends the
    # program at once with the exception code's low byte as exit status (5
    # for an access violation) and one "Unhandled page fault ... at address"
    # line on stderr. PLV3_WINEDBG=1 brings it back for a backtrace.
    local off=mscoree,mshtml,winemenubuilder.exe
    [[ ${PLV3_WINEDBG:-0} == 1 ]] || off=$off,winedbg.exe
    export WINEDLLOVERRIDES="$off=${PLV3_WINEDLLOVERRIDES:+;$PLV3_WINEDLLOVERRIDES}"
    # Off the desktop: a test must never open a window that waits for a
    # click. PLV3_WINE_DISPLAY=1 keeps it, to look at a program by hand.
    if [[ ${PLV3_WINE_DISPLAY:-0} != 1 ]]; then
        unset DISPLAY WAYLAND_DISPLAY
    fi

    local prefix=${PLV3_WINEPREFIX:-$PLV3_WINE_CACHE/run-$PLV3_WINE_KEY}
    plv3__ensure_prefix "$prefix" "$PLV3_WINE_TEMPLATE" "$PLV3_WINE_KEY" || return 1
    export WINEPREFIX=$prefix
}

# --- the interface ------------------------------------------------------------

# plv3_wine64 PROG.exe [ARGS...]: runs a 64-bit Windows program. Its stdout and
# stderr are ours, its exit code (mod 256) is the return status.
plv3_wine64() {
    "$PLV3_WINE64" "$@"
}

# plv3_wine32 PROG.exe [ARGS...]: runs a 32-bit Windows program with the
# 32-bit loader (through qemu and the fix where the kernel needs it). Never
# run two threads of a 32-bit process at the same time under qemu: see
# shared/WINE.md.
plv3_wine32() {
    if [[ ! -x $PLV3_WINE32 ]]; then
        plv3__log "$PLV3_WINE32 is missing (wine32:i386): run scripts/install-deps.sh"
        return 1
    fi
    "$PLV3_WINE32" "$@"
}

# plv3_pe_bits FILE: prints 32 or 64 for a PE executable or DLL.
plv3_pe_bits() {
    local mz off sig machine
    mz=$(od -An -tx1 -N2 "$1" 2>/dev/null | tr -d ' ')
    if [[ $mz == 4d5a ]]; then
        off=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
        sig=$(od -An -tx1 -j"${off:-0}" -N4 "$1" 2>/dev/null | tr -d ' ')
        machine=$(od -An -tx2 -j$((${off:-0} + 4)) -N2 "$1" 2>/dev/null | tr -d ' ')
    fi
    case ${sig:-}:${machine:-} in
        50450000:014c) echo 32 ;;
        50450000:8664) echo 64 ;;
        *) plv3__log "$1: not an x86 PE file"; return 1 ;;
    esac
}

# plv3_i386_emulated: true when 32-bit x86 programs run through qemu-user here: the
# kernel cannot run them itself, or a qemu registration takes them first (binfmt_misc
# handlers come before the kernel's own). Under qemu, two threads of a 32-bit Wine process
# that run guest code at the same time crash it (docs/ARCHITECTURE.md).
plv3_i386_emulated() {
    local dir=/proc/sys/fs/binfmt_misc
    [[ -r $dir/qemu-i386 && $(cat "$dir/status" 2>/dev/null) == enabled ]] &&
        [[ $(head -n 1 "$dir/qemu-i386") == enabled ]]
}

# plv3_wine PROG.exe [ARGS...]: plv3_wine32 or plv3_wine64, by the PE header.
plv3_wine() {
    local bits
    bits=$(plv3_pe_bits "$1") || return 1
    "plv3_wine$bits" "$@"
}

# plv3_reg ARGS...: Wine's reg.exe (add, query, delete, ...). Takes /reg:32
# and /reg:64 like Windows' reg.exe. Always the 64-bit reg.exe: it reaches
# both views, and a 32-bit one would cost an emulated start.
plv3_reg() {
    "$PLV3_WINE64" reg.exe "$@"
}

# plv3_wine_fresh_prefix [DIR]: makes a throw-away copy of the booted template
# (in DIR, else a new temp dir), exports WINEPREFIX to it, prints its path.
plv3_wine_fresh_prefix() {
    local dir=${1:-}
    if [[ -z $dir ]]; then
        dir=$(mktemp -d "${TMPDIR:-/tmp}/plv3-wine.XXXXXX") || return 1
        rmdir "$dir"
    fi
    # Listed for shutdown.sh, which removes what a killed run left behind.
    printf '%s\n' "$dir" >>"$PLV3_WINE_CACHE/fresh.list"
    plv3__copy_prefix "$PLV3_WINE_TEMPLATE" "$dir" || return 1
    export WINEPREFIX=$dir
    printf '%s\n' "$dir"
}

# plv3_wine_drop_prefix [DIR]: ends the prefix's Wine processes and deletes
# it (default: the current WINEPREFIX). Refuses anything but a copy made by
# plv3_wine_fresh_prefix-style copying (it must not look like the template).
plv3_wine_drop_prefix() {
    local dir=${1:-$WINEPREFIX}
    if [[ $dir == "$PLV3_WINE_TEMPLATE" || ! -f $dir/.plv3-booted ]]; then
        plv3__log "not dropping $dir: not a copy of our template"
        return 1
    fi
    WINEPREFIX=$dir "$PLV3_WINESERVER" -k 2>/dev/null || true
    WINEPREFIX=$dir timeout 30 "$PLV3_WINESERVER" -w 2>/dev/null || true
    rm -rf "$dir"
}

# plv3_wineserver_keep: starts a wineserver for WINEPREFIX that stays
# PLV3_WINESERVER_LINGER seconds after its last client (does nothing if one
# is running). Its stdio goes to /dev/null, so it never holds a test's pipes.
plv3_wineserver_keep() {
    local linger=${PLV3_WINESERVER_LINGER:-30}
    [[ $linger == 0 ]] && return 0
    # Exit status 2 means a server runs already; that is fine too.
    if "$PLV3_WINESERVER" -p"$linger" </dev/null >/dev/null 2>&1; then
        # A new server: start Wine's session processes (services, device host) now, with
        # their stdio on /dev/null. Started by the test program instead, they would inherit
        # its pipes and keep ctest waiting until the server lingers out.
        "$PLV3_WINE64" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
    fi
}

# plv3_wine_run 32|64|auto PROG.exe [ARGS...]: what run32.sh and run64.sh do.
# Replaces the shell with Wine (so ctest's signals and timeouts reach it
# directly) unless PLV3_WINE_FRESH=1, which needs to clean up afterwards.
plv3_wine_run() {
    local bits=$1 rc=0 path magic fd
    shift
    # Wine misbehaves with a closed standard stream (a closed stdout turned a
    # program's exit code 3 into 0). CI runs us without stdin; give Wine
    # /dev/null for whatever is closed.
    for fd in 0 1 2; do
        if [[ ! -e /proc/$BASHPID/fd/$fd ]]; then
            case $fd in
                0) exec </dev/null ;;
                1) exec >/dev/null ;;
                2) exec 2>/dev/null ;;
            esac
        fi
    done
    # As CMAKE_CROSSCOMPILING_EMULATOR we are also handed native programs:
    # CMake puts the emulator in front of imported executables too (a Python
    # interpreter running a check script, say). Those run as they are. A PE
    # file runs with the loader its header asks for, whichever wrapper got it.
    path=$1
    [[ $path == */* ]] || path=$(command -v -- "$1" 2>/dev/null || true)
    if [[ -f $path ]]; then
        magic=$(od -An -c -N4 "$path" 2>/dev/null | tr -d ' ')
        case $magic in
            MZ*) bits=$(plv3_pe_bits "$path") || return 126 ;;
            '177ELF'*|'#!'*) exec "$@" ;;
        esac
    elif [[ $bits == auto ]]; then
        plv3__log "$1: no such file"
        return 127
    fi
    if [[ ${PLV3_WINE_FRESH:-0} == 1 ]]; then
        plv3_wine_fresh_prefix "" >/dev/null || return 1
        "plv3_wine$bits" "$@" || rc=$?
        plv3_wine_drop_prefix "$WINEPREFIX" || true
        return "$rc"
    fi
    plv3_wineserver_keep
    case $bits in
        64) exec "$PLV3_WINE64" "$@" ;;
        32) if [[ ! -x $PLV3_WINE32 ]]; then
                plv3__log "$PLV3_WINE32 is missing (wine32:i386): run scripts/install-deps.sh"
                return 1
            fi
            exec "$PLV3_WINE32" "$@" ;;
        *) plv3__log "plv3_wine_run: bits must be 32, 64 or auto"; return 2 ;;
    esac
}

plv3__setup
