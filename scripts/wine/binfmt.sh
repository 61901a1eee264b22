#!/usr/bin/env bash
# Makes 32-bit Linux programs (the wine32 loader) runnable on this machine.
#
# The kernels we run on may have 32-bit emulation (IA32_EMULATION) switched
# off; then a 32-bit ELF only runs through qemu-i386-static registered in
# binfmt_misc, and Debian does not register that handler on amd64 by itself.
# We never assume either way: we run a tiny 32-bit program and only register
# qemu when it does not start. Safe to run any number of times, also
# concurrently; needs root only when it has something to register.
#
# Usage: binfmt.sh        (exit 0: 32-bit programs run, natively or via qemu)
# Env:   PLV3_WINE_CACHE  where the probe program is kept
#                         (default /var/cache/plv3-wine)
set -euo pipefail

cache=${PLV3_WINE_CACHE:-/var/cache/plv3-wine}
probe=$cache/probe32
binfmt_dir=/proc/sys/fs/binfmt_misc
qemu=/usr/bin/qemu-i386-static

log() { printf 'binfmt: %s\n' "$*" >&2; }

mkdir -p "$cache"

# Everything below, probe build included, under one lock: two test runs that
# start at the same time must not both write the registration (the second
# write fails with EEXIST) or both write the probe.
exec 9>"$cache/binfmt.lock"
flock 9

# The probe: exit(42) through int $0x80, nothing else. There is no 32-bit libc
# on the build machine (no multilib packages), hence -nostdlib and a raw
# system call. A probe that exits 42 proves the kernel, or the emulator behind
# binfmt_misc, runs 32-bit code.
if [[ ! -x $probe ]]; then
    src=$(mktemp --suffix=.c)
    trap 'rm -f "$src"' EXIT
    # shellcheck disable=SC2016
    printf '%s\n' \
        'void _start(void) {' \
        '    __asm__ volatile("movl $1, %eax\n\tmovl $42, %ebx\n\tint $0x80");' \
        '}' >"$src"
    gcc -m32 -nostdlib -static -O2 -fno-stack-protector -o "$probe.tmp" "$src"
    mv -f "$probe.tmp" "$probe"
fi

runs_32bit() {
    local rc=0
    "$probe" 2>/dev/null || rc=$?
    [[ $rc -eq 42 ]]
}

if runs_32bit; then
    exit 0
fi

if [[ ! -x $qemu ]]; then
    log "32-bit programs do not run and $qemu is missing: run scripts/install-deps.sh"
    exit 1
fi

if [[ ! -e $binfmt_dir/register ]]; then
    mount -t binfmt_misc binfmt_misc "$binfmt_dir"
fi
if [[ -e $binfmt_dir/status ]] && [[ $(cat "$binfmt_dir/status") != enabled ]]; then
    echo 1 >"$binfmt_dir/status"
fi

if [[ -e $binfmt_dir/qemu-i386 ]]; then
    # Someone registered it before (perhaps with another interpreter path, or
    # disabled it). Replace it with ours rather than guess what it points at.
    echo -1 >"$binfmt_dir/qemu-i386"
fi

# The usual qemu-i386 registration. Flag F opens the interpreter now, so it
# also works for programs started inside chroots or mount namespaces that do
# not see /usr/bin/qemu-i386-static.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
printf '%s' ":qemu-i386:M::$magic:$mask:$qemu:F" >"$binfmt_dir/register"
log "registered $qemu for 32-bit x86 programs"

if ! runs_32bit; then
    log "32-bit programs still do not run after registering qemu-i386"
    exit 1
fi
