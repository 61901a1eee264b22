#!/usr/bin/env bash
# Installs everything the build, the tests and the Wine runs need, from
# Debian's archive only. Run as root on a fresh Debian 12 machine, or again on
# a machine that already has it all: then it only asks dpkg and returns in
# well under a second, so CI can call it unconditionally.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

# Native build and test tools.
PKGS_NATIVE=(
    build-essential g++ cmake ninja-build
    libgtest-dev libgmock-dev libbenchmark-dev
    valgrind python3 binutils
    clang libclang-rt-14-dev   # libFuzzer and the sanitizer runtimes for clang
    chromium fonts-dejavu-core # the session report rendered as a person sees it
)
# The same Linux build as 32-bit x86 (the native-i386 preset): the multilib compilers with
# their 32-bit libc, libstdc++ and UBSan runtime, and GoogleTest's sources, which that
# preset builds for i386 itself (Debian ships the library for the native architecture only).
PKGS_I386=(
    g++-multilib googletest
)
# Windows cross compilers. The default (posix-threads) flavour is the one with
# std::thread and std::mutex in GCC 12; both flavours come with these packages
# and we make sure posix is selected below. binutils-mingw-w64 (objdump for the
# export/import checks) comes with them.
PKGS_MINGW=(
    g++-mingw-w64-i686 g++-mingw-w64-x86-64
)
# Wine: wine64 runs 64-bit programs, wine32:i386 the 32-bit product. On kernels
# without 32-bit emulation the 32-bit loader runs through qemu-user, see
# scripts/wine/binfmt.sh. flock (util-linux, essential) is used by
# scripts/wine/env.sh and needs no entry here.
# The installer: makensis, with the 32-bit and 64-bit program stubs it builds from.
PKGS_PACKAGE=(
    nsis
)
PKGS_WINE=(
    wine wine64 wine32:i386
    qemu-user-static
)

ALL=("${PKGS_NATIVE[@]}" "${PKGS_I386[@]}" "${PKGS_MINGW[@]}" "${PKGS_PACKAGE[@]}" "${PKGS_WINE[@]}")

log() { printf 'install-deps: %s\n' "$*" >&2; }

if [[ $(id -u) -ne 0 ]]; then
    log "must run as root (apt-get and dpkg --add-architecture)"
    exit 1
fi

# Prints the packages from the arguments that are not fully installed.
# dpkg-query takes name:arch for foreign architectures and plain names for the
# native one; a package it has never heard of makes it exit non-zero, which
# simply means "missing".
missing_pkgs() {
    local p status
    for p in "$@"; do
        status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
        [[ $status == "ii " ]] || printf '%s\n' "$p"
    done
}

# True while an apt-get, apt or dpkg process is running. Reads /proc itself:
# a minimal image has no pgrep (procps) yet.
apt_busy() {
    local comm f
    for f in /proc/[0-9]*/comm; do
        read -r comm 2>/dev/null <"$f" || continue
        case $comm in apt-get|apt|dpkg|unattended-upgr) return 0 ;; esac
    done
    return 1
}

# Another apt-get or dpkg (an image's first-boot upgrade, or a person's install
# in another terminal) holds the dpkg lock and apt-get would fail at once, so
# we wait for it ourselves, for up to 30 minutes. The Lock::Timeout given to
# apt-get below covers the short gaps this check cannot see.
wait_for_dpkg() {
    local waited=0
    while apt_busy; do
        if (( waited == 0 )); then log "waiting for another apt-get/dpkg to finish"; fi
        if (( waited >= 1800 )); then log "gave up waiting for the dpkg lock"; return 1; fi
        sleep 2
        waited=$((waited + 2))
    done
}

need_i386=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    need_i386=1
fi

mapfile -t missing < <(missing_pkgs "${ALL[@]}")

if (( need_i386 == 0 && ${#missing[@]} == 0 )); then
    log "all packages present"
else
    wait_for_dpkg
    if (( need_i386 )); then
        log "adding the i386 architecture (for wine32)"
        dpkg --add-architecture i386
    fi
    # Check again: what we waited for may have installed some of them.
    mapfile -t missing < <(missing_pkgs "${ALL[@]}")
    if (( need_i386 || ${#missing[@]} > 0 )); then
        apt-get -o DPkg::Lock::Timeout=600 update -qq
    fi
    # Two rounds: the i386 packages last, once qemu can run 32-bit programs.
    # Some of their maintainer scripts (glib's, for one) run a 32-bit helper,
    # which fails with "Exec format error" on a kernel without 32-bit
    # emulation unless binfmt.sh has registered qemu first.
    native=() foreign=()
    for p in "${missing[@]}"; do
        if [[ $p == *:i386 ]]; then foreign+=("$p"); else native+=("$p"); fi
    done
    if (( ${#native[@]} > 0 )); then
        log "installing: ${native[*]}"
        apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${native[@]}"
    fi
    if (( ${#foreign[@]} > 0 )); then
        "$(dirname "${BASH_SOURCE[0]}")/wine/binfmt.sh" ||
            log "could not set up 32-bit emulation; installing the i386 packages anyway"
        log "installing: ${foreign[*]}"
        apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${foreign[@]}"
    fi
fi

# Select the posix flavour of the MinGW compilers wherever a flavour is
# registered as an alternative, whatever the package default is: our code uses
# std::thread. Only touch what is not already set, so reruns stay quiet.
for tgt in i686-w64-mingw32 x86_64-w64-mingw32; do
    for tool in gcc g++ gfortran gnat gdc gm2; do
        name=$tgt-$tool
        posix=/usr/bin/$name-posix
        [[ -x $posix ]] || continue
        current=$(readlink -f "/etc/alternatives/$name" 2>/dev/null || true)
        if [[ $current != "$posix" ]]; then
            log "selecting $posix"
            update-alternatives --quiet --set "$name" "$posix"
        fi
    done
done
