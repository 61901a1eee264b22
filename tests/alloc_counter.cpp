// The global allocation functions of the test binary: malloc and free underneath, with a
// count of what marked threads allocate while counting is on.
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Counting is read with relaxed ordering on every allocation; start() zeroes the count before
// turning this on, so nothing counted in an earlier session is carried into the new one.
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_counted{0};
// Per thread and false from the thread's start; markThisThread sets it, and nothing here clears
// it, so a marked thread stays marked for its whole life.
thread_local bool t_marked = false;

// Counts calls, not bytes: one allocation of any size adds one. A size of zero becomes one so that
// malloc hands back a real block instead of a possible null, which the throwing operator new would
// otherwise turn into bad_alloc.
void* allocate(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed) && t_marked)
        g_counted.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    if (g_counting.load(std::memory_order_relaxed) && t_marked)
        g_counted.fetch_add(1, std::memory_order_relaxed);
    // posix_memalign requires an alignment that is a power-of-two multiple of sizeof(void*), so
    // smaller requests are raised; for example 4 becomes 8 on a 64-bit build.
    const std::size_t a = static_cast<std::size_t>(alignment) < sizeof(void*) ? sizeof(void*)
                                                                              : static_cast<std::size_t>(alignment);
    void* p = nullptr;
    return posix_memalign(&p, a, size ? size : 1) == 0 ? p : nullptr;
}
}  // namespace

namespace alloc_counter {
void markThisThread() { t_marked = true; }
void start() {
    g_counted = 0;
    g_counting = true;
}
void stop() { g_counting = false; }
uint64_t counted() { return g_counted.load(); }
}  // namespace alloc_counter

// The throwing forms turn a null block into bad_alloc; the nothrow forms below return the null as
// it is.
void* operator new(std::size_t size) {
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = allocateAligned(size, alignment))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (void* p = allocateAligned(size, alignment))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment);
}

// Every delete form, sized and aligned ones included, goes to free, because both malloc and
// posix_memalign blocks are released by free; the size and alignment arguments are ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
