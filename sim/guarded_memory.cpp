#include "guarded_memory.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace sim {

namespace {
size_t pageSize() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}
}  // namespace

bool guardedAllocate(size_t size, GuardedBlock& block) {
    block = GuardedBlock{};
    if (size == 0)
        return false;
    const size_t page = pageSize();
    const size_t body = (size + page - 1) / page * page;
    const size_t total = body + 2 * page;
#ifdef _WIN32
    auto* region = static_cast<uint8_t*>(VirtualAlloc(nullptr, total, MEM_RESERVE, PAGE_NOACCESS));
    if (!region)
        return false;
    if (!VirtualAlloc(region + page, body, MEM_COMMIT, PAGE_READWRITE)) {
        VirtualFree(region, 0, MEM_RELEASE);
        return false;
    }
#else
    void* mapped = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return false;
    auto* region = static_cast<uint8_t*>(mapped);
    if (mprotect(region + page, body, PROT_READ | PROT_WRITE) != 0) {
        munmap(region, total);
        return false;
    }
#endif
    block.region = region;
    block.regionSize = total;
    block.size = size;
    // Placed against the trailing guard, so the first byte past the block faults; a block
    // that is not a whole number of pages leaves slack at its head instead.
    block.data = region + page + (body - size);
    return true;
}

void guardedFree(GuardedBlock& block) {
    if (!block.region)
        return;
#ifdef _WIN32
    VirtualFree(block.region, 0, MEM_RELEASE);
#else
    munmap(block.region, block.regionSize);
#endif
    block = GuardedBlock{};
}

}  // namespace sim
