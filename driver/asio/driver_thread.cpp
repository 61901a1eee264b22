#include "driver_thread.h"

#include <new>

namespace {
std::atomic<LONG> g_liveThreads{0};
// An address inside this module, to find the module by.
const char g_moduleAnchor = 0;
// How long init waits for a new thread to begin: a thread the system cannot start in this long
// is let begin by itself.
constexpr DWORD kStartBoundMs = 1000;
}  // namespace

LONG DriverThread::live() { return g_liveThreads.load(); }

DriverThread* DriverThread::start(AsioDirectSound* owner, DriverWork work, LPTHREAD_START_ROUTINE entry,
                                  size_t stackBytes, int priority) {
    auto* self = new (std::nothrow) DriverThread;
    if (!self)
        return nullptr;
    self->owner_ = owner;
    self->work_ = work;
    self->event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    self->running_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!self->event_ || !self->running_) {
        if (self->event_)
            CloseHandle(self->event_);
        if (self->running_)
            CloseHandle(self->running_);
        delete self;
        return nullptr;
    }
    // The thread's own reference on the module, given back in the very step that ends it.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, &g_moduleAnchor, &self->module_))
        self->module_ = nullptr;
    ++g_liveThreads;
    DWORD id = 0;
    self->thread_ = CreateThread(nullptr, stackBytes, entry, self, 0, &id);
    if (!self->thread_) {
        --g_liveThreads;
        if (self->module_)
            FreeLibrary(self->module_);
        CloseHandle(self->event_);
        CloseHandle(self->running_);
        delete self;
        return nullptr;
    }
    self->id_ = id;
    SetThreadPriority(self->thread_, priority);
    // Blocked, not spinning: the caller goes on only once the new thread is past its own
    // start-up, so a start of the stream right after init never finds it half begun, and the
    // process's threads begin one at a time.
    WaitForSingleObject(self->running_, kStartBoundMs);
    return self;
}

DWORD DriverThread::serve(LPVOID parameter) {
    auto* self = static_cast<DriverThread*>(parameter);
    const HMODULE module = self->module_;
    SetEvent(self->running_);
    bool ranOut = false;
    for (;;) {
        // Read before the thread shows itself parked: whoever sees it parked knows when. A wait
        // that ran out and begins again keeps the time the thread began waiting.
        if (!ranOut) {
            LARGE_INTEGER parked;
            QueryPerformanceCounter(&parked);
            self->parkedAt_ = parked.QuadPart;
        }
        if (self->word_.fetch_and(~kBusy) & kRetired)
            break;
        const DWORD woke = WaitForSingleObject(self->event_, self->watchMs_.load(std::memory_order_relaxed));
        const uint32_t word = self->word_.fetch_or(kBusy);
        // A wait that fails (the event is gone) can only end the thread: it must never spin.
        if ((woke != WAIT_OBJECT_0 && woke != WAIT_TIMEOUT) || (word & kRetired))
            break;
        if (word & kRearm) {
            // Woken to take a new watch: a signal that came at the same moment merged into this
            // one, and the period after it counts it by time.
            self->word_.fetch_and(~kRearm);
            ranOut = false;
            continue;
        }
        ranOut = woke == WAIT_TIMEOUT;
        self->work_(self->owner_, *self, woke == WAIT_OBJECT_0);
    }
    if (self->word_.fetch_or(kEnded) & kOrphaned) {
        if (self->leftovers_)
            self->leftovers_(self->leftoversArg_);
        self->destroy();
    }
    --g_liveThreads;
    FreeLibraryAndExitThread(module, 0);
}

void DriverThread::rearm(DWORD boundMs) {
    if (isCurrent())
        return;  // it takes the watch at its next wait anyway
    word_.fetch_or(kRearm);
    SetEvent(event_);
    // Until the thread has taken the wake-up for what it is: a signal set after this one is
    // a signal of its own again.
    const DWORD begin = timeGetTime();
    // A thread in the host with a notice takes it when the host lets it go.
    for (unsigned turn = 0; (word_.load() & (kRearm | kEnded | kNotice)) == kRearm; ++turn) {
        if (timeGetTime() - begin >= boundMs)
            return;
        if (turn < 64)
            SwitchToThread();
        else
            Sleep(1);
    }
}

bool DriverThread::waitParked(DWORD boundMs) const {
    if (isCurrent())
        return true;
    const DWORD begin = timeGetTime();
    for (unsigned turn = 0;; ++turn) {
        const uint32_t word = word_.load();
        if (!(word & kBusy) || (word & (kEnded | kNotice)))
            return true;
        if (timeGetTime() - begin >= boundMs)
            return false;
        // A switch takes a fraction of a period: a few yields first, then a millisecond.
        if (turn < 64)
            SwitchToThread();
        else
            Sleep(1);
    }
}

bool DriverThread::retire(DWORD boundMs, void (*leftovers)(void*), void* arg) {
    const uint32_t word = word_.fetch_or(kRetired);
    const bool current = isCurrent();
    // In the host with a notice: it leaves it without touching its owner (leaveNotice sees the
    // mark), and frees this as it ends.
    if (!current && (word & kNotice)) {
        SetEvent(event_);
        if (word_.fetch_or(kOrphaned) & kEnded) {
            destroy();
        }
        return true;
    }
    if (!current) {
        SetEvent(event_);
        if (WaitForSingleObject(thread_, boundMs) == WAIT_OBJECT_0) {
            destroy();
            return true;
        }
        // Stuck in the host: what it holds stays until it comes back. Handed over before the
        // mark, so that a thread that sees the mark as it ends finds them.
        leftovers_ = leftovers;
        leftoversArg_ = arg;
    }
    // Inside the host, on this very thread or stuck there: whoever comes last frees this.
    if (word_.fetch_or(kOrphaned) & kEnded) {
        destroy();
        return true;
    }
    return current;
}

void DriverThread::destroy() {
    CloseHandle(event_);
    CloseHandle(running_);
    CloseHandle(thread_);
    delete this;
}
