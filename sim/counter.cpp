#include "counter.h"

#ifndef _WIN32
#include "posix/control.h"
#endif

namespace sim {

void Counter::takeInHand() {
    if (inHand_.load(std::memory_order_acquire))
        return;
    // Read while it is still real time: on Linux the Win32 layer's counter is this one.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    place(now.QuadPart);
}

void Counter::place(int64_t count) {
    count_.store(count, std::memory_order_release);
    inHand_.store(true, std::memory_order_release);
    publish();
}

void Counter::advance(int64_t ticks) {
    if (!inHand_.load(std::memory_order_acquire))
        return;
    count_.fetch_add(ticks, std::memory_order_acq_rel);
    publish();
}

void Counter::giveBack() {
    inHand_.store(false, std::memory_order_release);
    publish();
}

int64_t Counter::frequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
}

// On Linux every reader of the Win32 layer's counter (the driver, the tests) reads this one;
// on Windows the interposed import reads read().
void Counter::publish() {
#ifndef _WIN32
    Plv3SetPerformanceCounter(inHand_.load() ? TRUE : FALSE, count_.load());
#endif
}

}  // namespace sim
