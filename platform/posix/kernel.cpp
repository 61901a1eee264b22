// Kernel objects over POSIX: a handle table of reference-counted objects, auto-reset and
// manual-reset events, and threads whose handles become signalled when they end.
#include "control.h"

#include <dlfcn.h>
#include <pthread.h>
#include <setjmp.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

thread_local DWORD t_lastError = 0;

// Thread ids are numbers of our own, as on Windows: the id CreateThread reports is the one
// GetCurrentThreadId later answers on that thread. Threads not made here get one at their
// first call.
std::atomic<DWORD> g_nextThreadId{4};
thread_local DWORD t_threadId = 0;
DWORD newThreadId() {
    DWORD id;
    do
        id = g_nextThreadId.fetch_add(4);
    while (id == 0);
    return id;
}

struct KernelObject {
    virtual ~KernelObject() = default;
    // Blocks until the object is signalled or the time-out passes; true when signalled.
    virtual bool wait(DWORD milliseconds) = 0;
};

std::atomic<LONG> g_liveEvents{0};
std::atomic<LONG> g_liveThreads{0};
std::atomic<LONG> g_runningThreads{0};

template <class Pred>
bool waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, DWORD milliseconds, Pred ready) {
    if (milliseconds == INFINITE) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
}

struct Event final : KernelObject {
    Event(bool manual, bool initial) : manualReset(manual), signalled(initial) { ++g_liveEvents; }
    ~Event() override { --g_liveEvents; }
    bool set() {
        bool was;
        {
            std::lock_guard<std::mutex> lock(mutex);
            was = signalled;
            signalled = true;
        }
        if (manualReset)
            cv.notify_all();
        else
            cv.notify_one();
        return was;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        signalled = false;
    }
    bool wait(DWORD milliseconds) override {
        std::unique_lock<std::mutex> lock(mutex);
        if (!waitOn(cv, lock, milliseconds, [this] { return signalled; }))
            return false;
        if (!manualReset)
            signalled = false;
        return true;
    }
    const bool manualReset;
    bool signalled;
    std::mutex mutex;
    std::condition_variable cv;
};

struct Thread final : KernelObject {
    Thread() { ++g_liveThreads; }
    ~Thread() override { --g_liveThreads; }
    void finish(DWORD code) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            exitCode = code;
            done = true;
        }
        cv.notify_all();
    }
    bool wait(DWORD milliseconds) override {
        std::unique_lock<std::mutex> lock(mutex);
        return waitOn(cv, lock, milliseconds, [this] { return done; });
    }
    pthread_t thread{};
    int priority = THREAD_PRIORITY_NORMAL;
    DWORD exitCode = 0;
    bool done = false;
    std::mutex mutex;
    std::condition_variable cv;
};

// Handle values look like Windows ones (small multiples of four, never null and never
// INVALID_HANDLE_VALUE); a closed value is not reused at once, so a stale handle fails.
class HandleTable {
public:
    HANDLE insert(std::shared_ptr<KernelObject> object) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t slot = slots_.size();
        for (size_t i = 0; i < slots_.size(); ++i) {
            size_t candidate = (next_ + i) % slots_.size();
            if (!slots_[candidate]) {
                slot = candidate;
                break;
            }
        }
        if (slot == slots_.size())
            slots_.emplace_back();
        slots_[slot] = std::move(object);
        next_ = slot + 1;
        return reinterpret_cast<HANDLE>(kBase + slot * 4);
    }
    std::shared_ptr<KernelObject> find(HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t slot;
        if (!slotOf(handle, slot))
            return nullptr;
        return slots_[slot];
    }
    std::shared_ptr<KernelObject> remove(HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t slot;
        if (!slotOf(handle, slot))
            return nullptr;
        return std::move(slots_[slot]);
    }
    LONG live() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<LONG>(std::count_if(slots_.begin(), slots_.end(), [](auto& s) { return s != nullptr; }));
    }

private:
    static constexpr uintptr_t kBase = 0x1000;
    bool slotOf(HANDLE handle, size_t& slot) const {
        uintptr_t value = reinterpret_cast<uintptr_t>(handle);
        if (value < kBase || (value - kBase) % 4 != 0)
            return false;
        slot = (value - kBase) / 4;
        return slot < slots_.size() && slots_[slot] != nullptr;
    }
    std::mutex mutex_;
    std::vector<std::shared_ptr<KernelObject>> slots_;
    size_t next_ = 0;
};

HandleTable& handles() {
    static HandleTable* table = new HandleTable;  // outlives every static destructor
    return *table;
}

struct ThreadStart {
    std::shared_ptr<Thread> self;
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
    DWORD id;
};

// Where FreeLibraryAndExitThread lands: back in this library's frame of the thread, past
// every frame of the module that called it, so the module may be unmapped before the
// thread ends. The module's frames are left as Windows leaves them: unwound by nobody.
struct ThreadExit {
    jmp_buf landing;
    HMODULE module;
    DWORD code;
};
thread_local ThreadExit* volatile t_exit = nullptr;

__attribute__((noinline)) DWORD runThreadBody(LPTHREAD_START_ROUTINE body, LPVOID parameter) {
    volatile ThreadExit exit{};
    t_exit = const_cast<ThreadExit*>(&exit);
    if (setjmp(const_cast<ThreadExit&>(exit).landing) == 0) {
        DWORD code = body(parameter);
        t_exit = nullptr;
        return code;
    }
    t_exit = nullptr;
    if (exit.module)
        dlclose(exit.module);
    return exit.code;
}

void* threadMain(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    t_threadId = start->id;
    ++g_runningThreads;
    DWORD code = runThreadBody(start->start, start->parameter);
    std::shared_ptr<Thread> self = std::move(start->self);
    --g_runningThreads;
    self->finish(code);
    return nullptr;
}

// Windows takes a thread's stack size as its first commit and reserves the image's
// default (1 MiB) whatever is asked; a thread here gets at least that much, so code that
// runs fine on a small Windows stack does not overflow here.
size_t stackSizeFor(size_t requested) {
    constexpr size_t kMinimum = 1u << 20;
    size_t size = std::max(requested, kMinimum);
    long page = sysconf(_SC_PAGESIZE);
    return (size + page - 1) / page * page;
}

}  // namespace

PLV3_API DWORD GetLastError() { return t_lastError; }
PLV3_API void SetLastError(DWORD code) { t_lastError = code; }

PLV3_API BOOL Plv3CloseKernelHandle(HANDLE handle) {
    if (!handles().remove(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

PLV3_API HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

PLV3_API BOOL DuplicateHandle(HANDLE, HANDLE source, HANDLE, LPHANDLE target, DWORD, BOOL, DWORD options) {
    std::shared_ptr<KernelObject> object = handles().find(source);
    if (!object || !target) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *target = handles().insert(std::move(object));
    if (options & DUPLICATE_CLOSE_SOURCE)
        handles().remove(source);
    return TRUE;
}

PLV3_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (name) {  // named events are not needed by anything here
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return handles().insert(std::make_shared<Event>(manualReset != FALSE, initialState != FALSE));
}

// The event behind a handle, kept alive by `holder`; null (and the error set) for anything else.
static Event* eventOf(HANDLE handle, std::shared_ptr<KernelObject>& holder) {
    holder = handles().find(handle);
    auto* event = dynamic_cast<Event*>(holder.get());
    if (!event)
        SetLastError(ERROR_INVALID_HANDLE);
    return event;
}

PLV3_API BOOL SetEvent(HANDLE handle) { return Plv3SetEventReporting(handle, nullptr); }

PLV3_API BOOL Plv3SetEventReporting(HANDLE handle, BOOL* wasSet) {
    std::shared_ptr<KernelObject> object;
    Event* event = eventOf(handle, object);
    if (!event)
        return FALSE;
    const bool was = event->set();
    if (wasSet)
        *wasSet = was ? TRUE : FALSE;
    return TRUE;
}

PLV3_API BOOL ResetEvent(HANDLE handle) {
    std::shared_ptr<KernelObject> object;
    Event* event = eventOf(handle, object);
    if (!event)
        return FALSE;
    event->reset();
    return TRUE;
}

PLV3_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    std::shared_ptr<KernelObject> object = handles().find(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return object->wait(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

PLV3_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                             DWORD flags, LPDWORD threadId) {
    if (!start || flags != 0) {  // suspended creation is not needed by anything here
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = std::make_shared<Thread>();
    const DWORD id = newThreadId();
    auto* launch = new ThreadStart{thread, start, parameter, id};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSizeFor(stackSize));
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&thread->thread, &attr, threadMain, launch);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete launch;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId)
        *threadId = id;
    return handles().insert(std::move(thread));
}

// Time-critical becomes a real-time policy where the process may use one. Where it may not,
// the thread keeps its policy and the call still succeeds, as Windows grants the priority
// class's ceiling without complaint.
PLV3_API BOOL SetThreadPriority(HANDLE handle, int priority) {
    std::shared_ptr<KernelObject> object = handles().find(handle);
    auto* thread = dynamic_cast<Thread*>(object.get());
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    thread->priority = priority;
    std::lock_guard<std::mutex> lock(thread->mutex);
    if (!thread->done && priority >= THREAD_PRIORITY_TIME_CRITICAL) {
        sched_param param{};
        param.sched_priority = std::min(sched_get_priority_max(SCHED_FIFO), 40);
        pthread_setschedparam(thread->thread, SCHED_FIFO, &param);
    }
    return TRUE;
}

PLV3_API int GetThreadPriority(HANDLE handle) {
    std::shared_ptr<KernelObject> object = handles().find(handle);
    auto* thread = dynamic_cast<Thread*>(object.get());
    return thread ? thread->priority : 0x7FFFFFFF;
}

PLV3_API BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    std::shared_ptr<KernelObject> object = handles().find(handle);
    auto* thread = dynamic_cast<Thread*>(object.get());
    if (!thread || !exitCode) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(thread->mutex);
    *exitCode = thread->done ? thread->exitCode : 259u;  // STILL_ACTIVE
    return TRUE;
}

PLV3_API DWORD GetCurrentThreadId() {
    if (t_threadId == 0)
        t_threadId = newThreadId();
    return t_threadId;
}

PLV3_API void Sleep(DWORD milliseconds) {
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

PLV3_API BOOL SwitchToThread() { return sched_yield() == 0 ? TRUE : FALSE; }

PLV3_API BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }

PLV3_API BOOL GetModuleHandleExA(DWORD flags, LPCSTR nameOrAddress, HMODULE* module) {
    if (!module || !(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    Dl_info info{};
    if (!dladdr(nameOrAddress, &info) || !info.dli_fname) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Opening the file that is already loaded only counts one more reference on it.
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)
        dlclose(handle);
    *module = static_cast<HMODULE>(handle);
    return TRUE;
}

PLV3_API BOOL FreeLibrary(HMODULE module) { return module && dlclose(module) == 0 ? TRUE : FALSE; }

PLV3_API void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode) {
    if (ThreadExit* exit = t_exit) {
        exit->module = module;
        exit->code = exitCode;
        longjmp(exit->landing, 1);
    }
    // A thread this layer did not start: no landing of ours to return to.
    if (module)
        dlclose(module);
    pthread_exit(nullptr);
}

PLV3_API Plv3ObjectCounts Plv3GetObjectCounts() {
    Plv3ObjectCounts counts{};
    counts.handles = handles().live();
    counts.events = g_liveEvents.load();
    counts.threads = g_liveThreads.load();
    counts.runningThreads = g_runningThreads.load();
    return counts;
}
