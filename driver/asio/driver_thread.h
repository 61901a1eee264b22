// A thread the driver object starts for itself, with the auto-reset event that wakes it:
// the period thread, which turns each signal of the cards into a buffer switch.
//
// The thread and the host's threads meet in one word. The thread marks itself busy from
// the moment its wait returns until it is back at the wait, so a host thread can tell when
// no work of the thread is in flight; the owner retires the thread by a mark the thread
// reads at every turn, after which the thread touches nothing of its owner again. A thread
// that is inside the host when its owner goes (a host that releases the driver from its
// own callback, or one whose callback is stuck) is left to end by itself, and frees what
// it holds then. Each thread holds a reference on the module from start to end and gives
// it back as it ends, so the module is never unmapped under it.
#pragma once

#include <win32.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

class AsioDirectSound;
class DriverThread;

// What the thread does for each signal, or when its watch ran out with no signal
// (`signalled` false). It must call the host, if at all, as its last step: once the host has
// the thread, the owner may be gone when the host returns.
typedef void (*DriverWork)(AsioDirectSound* owner, const DriverThread& thread, bool signalled);

class DriverThread {
public:
    // Creates the event (unsignalled) and the thread, and returns once the thread runs (a
    // bounded wait): a driver object is whole, its threads up, when init answers. Null when
    // either cannot be had; nothing is left behind then.
    static DriverThread* start(AsioDirectSound* owner, DriverWork work, LPTHREAD_START_ROUTINE entry,
                               size_t stackBytes, int priority);
    // The body of every such thread; `entry` calls it with the parameter it was given.
    static DWORD serve(LPVOID self);

    HANDLE event() const { return event_; }
    HANDLE handle() const { return thread_; }
    bool isCurrent() const { return GetCurrentThreadId() == id_; }

    // Waits until the thread is back at its wait (or has ended, or is in the host with a
    // notice), for boundMs at the most. True when it is; also true on the thread itself, which
    // cannot wait for itself.
    bool waitParked(DWORD boundMs) const;

    // How long the thread waits for a signal before it does its work without one; INFINITE
    // (the start) waits for ever. Any thread may set it; it holds from the next wait on, or at
    // once with rearm(), which wakes the thread to wait again (without doing its work).
    void watch(DWORD milliseconds) const { watchMs_.store(milliseconds, std::memory_order_relaxed); }
    // Returns once the thread took the wake-up (boundMs at the most): its event is its own again.
    // A signal set at the very moment merges into the wake-up and is not done work for.
    void rearm(DWORD boundMs = 0);
    // From the work: replaces the watch only where it still is `expected` (a host's transport
    // call may have set another meanwhile).
    void rewatch(DWORD expected, DWORD milliseconds) const {
        watchMs_.compare_exchange_strong(expected, milliseconds, std::memory_order_relaxed);
    }
    DWORD watching() const { return watchMs_.load(std::memory_order_relaxed); }

    // From the work, around a host call that is a notice (a message, a rate it is told) rather
    // than a buffer switch. A host may answer a notice by stopping, disposing and releasing the
    // driver from another thread while this one waits in it: none of those waits for a thread
    // in a notice, and Release frees everything at once. Leaving answers whether the owner let
    // go meanwhile: then the thread must touch nothing of it again.
    void enterNotice() const { word_.fetch_or(kNotice); }
    bool leaveNotice() const { return (word_.fetch_and(~kNotice) & kRetired) != 0; }

    // From the work: the counter when the thread last went to its wait after work (waits that
    // ran out and began again do not move it, so it tells how long the thread has waited). A
    // wake-up that comes at once after it found its signal pending, and tells nothing of when
    // the signal came.
    int64_t parkedAt() const { return parkedAt_; }

    // From the work: whether the owner has let go of this thread.
    bool retired() const { return (word_.load() & kRetired) != 0; }

    // The owner lets go: the thread is told, woken and waited for, boundMs at the most, and
    // this object is freed. A thread that is the caller, or is still inside the host after
    // the bound, ends by itself when the host lets it go, and frees this then. A thread in the
    // host with a notice is not waited for: it uses nothing of its owner after the host lets it
    // go, so the caller may free all of it at once.
    // A thread still inside the host after the bound may still use what its owner handed the
    // host (the sample memory, the time record, the owner itself): it takes `leftovers`, run
    // as it ends, and retire answers false. True: the caller may free all of it now.
    bool retire(DWORD boundMs, void (*leftovers)(void*) = nullptr, void* arg = nullptr);

    // Threads started here that have not yet left the module's code.
    static LONG live();

private:
    DriverThread() = default;
    void destroy();

    static constexpr uint32_t kBusy = 1;      // awake, out of its wait
    static constexpr uint32_t kRetired = 2;   // the owner has let go
    static constexpr uint32_t kOrphaned = 4;  // the thread frees this itself
    static constexpr uint32_t kEnded = 8;     // the thread has left its loop
    static constexpr uint32_t kNotice = 16;   // in the host with a notice, not a buffer switch
    static constexpr uint32_t kRearm = 32;    // woken to wait again with the watch as it is now

    mutable std::atomic<uint32_t> word_{kBusy};
    HANDLE event_ = nullptr;
    HANDLE running_ = nullptr;  // set once by the thread as it begins
    HANDLE thread_ = nullptr;
    DWORD id_ = 0;
    HMODULE module_ = nullptr;
    AsioDirectSound* owner_ = nullptr;
    DriverWork work_ = nullptr;
    int64_t parkedAt_ = 0;  // the thread's own
    void (*leftovers_)(void*) = nullptr;
    void* leftoversArg_ = nullptr;
    mutable std::atomic<DWORD> watchMs_{INFINITE};
};
