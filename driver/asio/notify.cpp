#include "notify.h"

#include <atomic>

#include "asio_direct_sound.h"
#include "card/cards.h"

HANDLE g_notifyEvent = nullptr;
HANDLE g_notifyThread = nullptr;

namespace {
// The period thread as CreateThread gave it, also when the registration failed and
// NotifyStart answered null: destruction still has to wait for it and close it.
HANDLE g_periodThread = nullptr;
std::atomic<DWORD> g_notifyThreadId{0};
constexpr size_t kPeriodThreadStack = 4096;
}  // namespace

NanosecondWords switchTimeNanoseconds(uint32_t milliseconds) {
    // Exact in double for every 32-bit millisecond count.
    const double ns = static_cast<double>(milliseconds) * 1000000.0;
    NanosecondWords words;
    words.hi = static_cast<uint32_t>(ns / 4294967296.0);
    words.lo = static_cast<uint32_t>(static_cast<uint64_t>(ns));
    return words;
}

HANDLE NotifyStart() {
    g_notifyEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!g_notifyEvent)
        return nullptr;
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, kPeriodThreadStack, NotifyThreadProc, g_notifyEvent, 0, &threadId);
    if (!thread)
        return nullptr;
    g_periodThread = thread;
    g_notifyThreadId = threadId;
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
    g_cards->select(0);
    if (!g_cards->setNotifyEvent(g_notifyEvent))
        return nullptr;  // the thread waits until NotifyStop wakes it to end
    return thread;
}

BOOL NotifyStop() {
    if (g_notifyEvent) {
        SetEvent(g_notifyEvent);
        CloseHandle(g_notifyEvent);
        g_notifyEvent = nullptr;
    }
    g_cards->select(0);
    return g_cards->setNotifyEvent(nullptr) ? TRUE : FALSE;
}

DWORD WINAPI NotifyThreadProc(LPVOID event) {
    for (;;) {
        WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
        AsioDirectSound* driver = g_driver.load(std::memory_order_acquire);
        if (!driver || driver->deviceOpen.load(std::memory_order_acquire) == 0)
            return 0;
        driver->onPeriod();
    }
}

void NotifyJoin() {
    // NotifyStart may have failed to start a thread; a thread whose registration failed
    // still waits on the event and is woken here.
    if (!g_periodThread)
        return;
    if (GetCurrentThreadId() == g_notifyThreadId)
        return;
    if (g_notifyEvent)
        SetEvent(g_notifyEvent);
    WaitForSingleObject(g_periodThread, INFINITE);
}

void NotifyCloseThread() {
    if (g_periodThread)
        CloseHandle(g_periodThread);
    g_periodThread = nullptr;
    g_notifyThread = nullptr;
    g_notifyThreadId = 0;
}

void AsioDirectSound::onPeriod() {
    if (running.load(std::memory_order_acquire) == 0)
        return;
    // Streaming started without buffers: there is nothing to hand over and nobody to call.
    if (!callbacks.load(std::memory_order_acquire))
        return;
    switchTimeMs.store(timeGetTime(), std::memory_order_relaxed);
    switchSamplePosition.store(samplesProcessed.load(std::memory_order_relaxed), std::memory_order_relaxed);
    doBufferSwitch();
}

void AsioDirectSound::doBufferSwitch() {
    const int32_t index = bufferIndex.load(std::memory_order_relaxed);
    lastBufferIndex.store(index, std::memory_order_release);
    ASIOCallbacks* host = callbacks.load(std::memory_order_acquire);
    if (timeInfoMode.load(std::memory_order_relaxed) == 1 && host->bufferSwitchTimeInfo) {
        ASIOTime* record = reinterpret_cast<ASIOTime*>(timeRecord);
        const NanosecondWords ns = switchTimeNanoseconds(switchTimeMs.load(std::memory_order_relaxed));
        uint32_t flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        record->timeInfo.systemTime.hi = ns.hi;
        record->timeInfo.systemTime.lo = ns.lo;
        record->timeInfo.samplePosition.hi = 0;
        record->timeInfo.samplePosition.lo = static_cast<uint32_t>(switchSamplePosition.load(std::memory_order_relaxed));
        const double rate = sampleRate.load(std::memory_order_relaxed);
        // Any difference counts, a rate that is not a number included.
        if (rate != record->timeInfo.sampleRate)
            flags |= kSampleRateChanged;
        record->timeInfo.sampleRate = rate;
        record->timeInfo.flags = flags;
        host->bufferSwitchTimeInfo(record, index, processNow);
    } else if (host->bufferSwitch) {
        host->bufferSwitch(index, processNow);
    }
    // A host may release the driver from inside its callback: then this object is gone.
    if (g_driver.load(std::memory_order_acquire) != this)
        return;
    bufferIndex.store(index == 0 ? 1 : 0, std::memory_order_relaxed);
    // The position has 32 bits and wraps after 2^32 frames.
    const uint32_t next = static_cast<uint32_t>(samplesProcessed.load(std::memory_order_relaxed)) +
                          static_cast<uint32_t>(bufferFrames.load(std::memory_order_relaxed));
    samplesProcessed.store(static_cast<int32_t>(next), std::memory_order_relaxed);
}

ASIOError AsioDirectSound::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    if (deviceOpen.load() == 0)
        return ASE_NotPresent;
    if (!sPos || !tStamp)
        return ASE_InvalidParameter;
    const int32_t position = switchSamplePosition.load(std::memory_order_relaxed);
    sPos->hi = 0;
    sPos->lo = position != 0
                   ? static_cast<uint32_t>(position) - static_cast<uint32_t>(bufferFrames.load(std::memory_order_relaxed))
                   : 0;
    const NanosecondWords ns = switchTimeNanoseconds(switchTimeMs.load(std::memory_order_relaxed));
    tStamp->hi = ns.hi;
    tStamp->lo = ns.lo;
    return ASE_OK;
}
