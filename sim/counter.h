// The computer's high-resolution counter, as the driver reads it (on Linux through the Win32
// layer, on Windows through the interposed import). It is real time unless a test takes it
// in hand, by an explicit call, for the whole test: it then reads the count the test placed
// and moves only when the test moves it (one period at each hand tick), until the test gives
// it back. Nothing the cards do moves or stops it: their clock stopping, a stall, leaving the
// bus, a fault. A card that stops never stops the computer's clock.
//
// Lock-free: the driver reads it on its period path.
#pragma once

#include <win32.h>

#include <atomic>
#include <cstdint>

namespace sim {

class Counter {
public:
    // What the counter reads now.
    BOOL read(LARGE_INTEGER& count) const {
        if (inHand_.load(std::memory_order_acquire)) {
            count.QuadPart = count_.load(std::memory_order_acquire);
            return TRUE;
        }
        return QueryPerformanceCounter(&count);
    }
    bool inHand() const { return inHand_.load(std::memory_order_acquire); }

    // Takes the counter in hand where real time stands (where it is when in hand already).
    void takeInHand();
    // Takes it in hand at `count`.
    void place(int64_t count);
    // In hand: `ticks` later. On real time: nothing, time moves by itself.
    void advance(int64_t ticks);
    // Real time again.
    void giveBack();

    static int64_t frequency();

private:
    void publish();

    std::atomic<bool> inHand_{false};
    std::atomic<int64_t> count_{0};
};

}  // namespace sim
