/*
 * mapfix.so: LD_PRELOAD library for the 32-bit Wine loader running under
 * qemu-i386 (see shared/WINE.md and scripts/wine/env.sh).
 *
 * Why it exists: qemu-user treats MAP_FIXED_NOREPLACE as a plain hint for
 * 32-bit guests. Wine reserves the address space at start-up by probing with
 * that flag and expects EEXIST where something is already mapped; under qemu
 * every probe "succeeds" somewhere else, Wine unmaps and tries the next spot,
 * and a single process start costs ~130,000 mmap/munmap pairs (about a minute
 * of CPU). Here we give the flag its kernel meaning again: map at the hint
 * without the flag, and if the mapping landed elsewhere, undo it and fail
 * with EEXIST.
 *
 * Built with `gcc -m32 -nostdlib -shared -fPIC`: this machine has no 32-bit
 * libc headers or crt files (no multilib packages), so the library uses raw
 * int $0x80 system calls and declares the few constants it needs itself. The
 * only thing borrowed from the guest's libc at run time is errno.
 */

#define MAP_FIXED            0x10
#define MAP_FIXED_NOREPLACE  0x100000
#define EEXIST               17
#define EINVAL               22
#define NR_munmap            91
#define NR_mmap2             192
#define PAGE_SHIFT           12

#define MAP_FAILED ((void *)-1)

typedef unsigned int size_t;
typedef long long off64_t;

extern int *__errno_location(void);

/* Six-argument i386 syscall. Written as a standalone routine rather than
 * inline asm because six arguments need ebx and ebp, which the compiler
 * reserves for the GOT pointer and the frame in PIC code. */
long plv3_sys6(long nr, long a, long b, long c, long d, long e, long f)
    __attribute__((visibility("hidden")));
__asm__(
    ".text\n"
    ".globl plv3_sys6\n"
    ".hidden plv3_sys6\n"
    ".type plv3_sys6,@function\n"
    "plv3_sys6:\n"
    "  push %ebp\n"
    "  push %edi\n"
    "  push %esi\n"
    "  push %ebx\n"
    "  mov 20(%esp),%eax\n"
    "  mov 24(%esp),%ebx\n"
    "  mov 28(%esp),%ecx\n"
    "  mov 32(%esp),%edx\n"
    "  mov 36(%esp),%esi\n"
    "  mov 40(%esp),%edi\n"
    "  mov 44(%esp),%ebp\n"
    "  int $0x80\n"
    "  pop %ebx\n"
    "  pop %esi\n"
    "  pop %edi\n"
    "  pop %ebp\n"
    "  ret\n"
    ".size plv3_sys6,.-plv3_sys6\n");

/* Kernel errors come back as -4095..-1. */
static void *check(long r)
{
    if ((unsigned long)r > (unsigned long)-4096L) {
        *__errno_location() = (int)-r;
        return MAP_FAILED;
    }
    return (void *)r;
}

static void *do_mmap(void *addr, size_t len, int prot, int flags, int fd,
                     off64_t off)
{
    void *p;

    /* mmap2 takes the offset in 32 bits' worth of pages; glibc rejects the
     * rest with EINVAL, and so do we. */
    if ((off & ((1 << PAGE_SHIFT) - 1)) || (off >> PAGE_SHIFT) >> 32) {
        *__errno_location() = EINVAL;
        return MAP_FAILED;
    }
    if (!(flags & MAP_FIXED_NOREPLACE) || (flags & MAP_FIXED))
        return check(plv3_sys6(NR_mmap2, (long)addr, (long)len, prot, flags,
                               fd, (long)(off >> PAGE_SHIFT)));

    p = check(plv3_sys6(NR_mmap2, (long)addr, (long)len, prot,
                        flags & ~MAP_FIXED_NOREPLACE, fd,
                        (long)(off >> PAGE_SHIFT)));
    if (p == MAP_FAILED || p == addr)
        return p;
    /* Placed elsewhere: the hinted range was (partly) taken. That is exactly
     * the case in which the kernel reports EEXIST. */
    plv3_sys6(NR_munmap, (long)p, (long)len, 0, 0, 0, 0);
    *__errno_location() = EEXIST;
    return MAP_FAILED;
}

/* Wine is built with 64-bit file offsets, so it calls mmap64; plain mmap is
 * covered too for anything else in the process. */
void *mmap(void *addr, size_t len, int prot, int flags, int fd, long off)
{
    return do_mmap(addr, len, prot, flags, fd, (off64_t)(unsigned long)off);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off)
{
    return do_mmap(addr, len, prot, flags, fd, off);
}
