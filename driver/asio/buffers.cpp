// The host's double buffers in the cards' sample memory, and the transport.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "asio_direct_sound.h"
#include "card/cards.h"
#include "driver_thread.h"
#include "notify.h"
#include "queries.h"

namespace {
constexpr int32_t kInput = 1;
constexpr int32_t kOutput = 0;

// The time record's word at byte 92 (bytes 8 to 11 of the time code's reserved area),
// which hosts of this card have always been handed as 3.
constexpr size_t kTimeCodeWordOffset = 92;
constexpr uint32_t kTimeCodeWord = 3;
static_assert(offsetof(ASIOTime, timeCode) + offsetof(ASIOTimeCode, future) + 8 == kTimeCodeWordOffset,
              "the word stands 8 bytes into the time code's reserved area");

// The entries a createBuffers call places: those before the first channel number outside
// its direction's range, where the array ends for us (earlier entries keep their buffers
// and the call still succeeds, as hosts of this card have always seen it).
int32_t placedEntries(const ASIOBufferInfo* infos, int32_t count, int32_t inputs, int32_t outputs) {
    for (int32_t k = 0; k < count; ++k) {
        const int32_t n = infos[k].isInput ? inputs : outputs;
        if (infos[k].channelNum < 0 || infos[k].channelNum >= n)
            return k;
    }
    return count;
}

// A channel of one direction asked for twice would get two buffers while the card plays
// only the one bound last.
bool channelRepeated(const ASIOBufferInfo* infos, int32_t count) {
    for (int32_t k = 0; k < count; ++k)
        for (int32_t j = 0; j < k; ++j)
            if ((infos[j].isInput != 0) == (infos[k].isInput != 0) && infos[j].channelNum == infos[k].channelNum)
                return true;
    return false;
}

// Host calls on the host's own threads that are in the host now, and how many of them the
// calling thread itself is inside of.
std::atomic<int32_t> g_hostThreadCalls{0};
thread_local int32_t t_ownHostThreadCalls = 0;
std::mutex g_hostThreadCallsLock;
std::condition_variable g_hostThreadCallsDone;

// Asks the host to take the cards' new buffer size. The size message first, unasked: some
// hosts act on it but answer 0 when asked whether they take it; a 0 answer means it was not
// taken, and the reset request is what every host acts on.
void tellHostBufferSize(ASIOCallbacks* host, int32_t frames) {
    HostThreadCall call;
    if (!host->asioMessage)
        return;
    if (host->asioMessage(kAsioBufferSizeChange, frames, nullptr, nullptr) == 0)
        host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}
}  // namespace

HostThreadCall::HostThreadCall() {
    ++t_ownHostThreadCalls;
    g_hostThreadCalls.fetch_add(1);
}

HostThreadCall::~HostThreadCall() {
    --t_ownHostThreadCalls;
    {
        // Under the lock, so that a waiter cannot miss the last one leaving.
        std::lock_guard<std::mutex> lock(g_hostThreadCallsLock);
        g_hostThreadCalls.fetch_sub(1);
    }
    g_hostThreadCallsDone.notify_all();
}

bool WaitHostThreadCallsOut(DWORD boundMs) {
    const int32_t own = t_ownHostThreadCalls;
    std::unique_lock<std::mutex> lock(g_hostThreadCallsLock);
    return g_hostThreadCallsDone.wait_for(lock, std::chrono::milliseconds(boundMs),
                                          [&] { return g_hostThreadCalls.load() <= own; });
}

// Waits until the period thread is not inside the host: a host may free its callback table
// as soon as the call returns. Never while holding the transport lock, since the callback
// being waited for may itself call the transport.
bool AsioDirectSound::waitHostCallsOut() {
    DriverThread* period = NotifyPeriodThread();
    return !period || period->waitParked(kHostWaitMs);
}

ASIOError AsioDirectSound::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                         ASIOCallbacks* hostCallbacks) {
    if (deviceOpen == 0)
        return ASE_NotPresent;
    if (!hostCallbacks || numChannels < 0 || (numChannels > 0 && !bufferInfos))
        return ASE_InvalidParameter;
    // The sample memory holds halves of the device's size only, and the cards play that
    // size whatever the host asks: any other size would place halves past the block.
    if (bufferSize != g_bufferFrames.load())
        return ASE_InvalidMode;
    // A running stream's halves are bound on the cards and handed over each period.
    if (streamState.load() == kStreamRunning)
        return ASE_InvalidMode;

    const int32_t placed = placedEntries(bufferInfos, numChannels, inputChannelCount, outputChannelCount);
    if (channelRepeated(bufferInfos, placed))
        return ASE_InvalidParameter;
    // Everything is checked before anything is programmed: a block sized at creation for a
    // smaller buffer (a card whose buffer grew since, which init reads again) must not get
    // halves past its end while the host is told OK.
    auto* memory = static_cast<uint8_t*>(bufferMemory);
    const uint64_t end = uint64_t(placed) * uint64_t(bufferSize) * 8;
    if (placed > 0 && (!memory || end > bufferMemoryBytes))
        return ASE_NoMemory;

    // The cards' size may have changed since the host read it (their control panel): halves
    // of the old size would be played as halves of the new one, overlapping or short. Read
    // here, on the host's thread, never on the period path. A card that answers nothing (0)
    // has told no change.
    const int32_t cardsFrames = CardsGetBufferFrames();
    if (cardsFrames != 0 && cardsFrames != bufferSize) {
        // Nothing is programmed; the host reads the new size from getBufferSize after its
        // reset. A host that only creates buffers again on this object gets them as long as
        // the sample memory, sized at creation, holds them; a new object maps the new size.
        g_bufferFrames = cardsFrames;
        tellHostBufferSize(hostCallbacks, cardsFrames);
        return ASE_InvalidMode;
    }

    // The host is asked before the lock is taken: it may call back into the driver.
    bool timeInfo, overloads, resets;
    {
        HostThreadCall call;
        if (hostCallbacks->asioMessage)
            hostCallbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr);
        timeInfo =
            hostCallbacks->asioMessage && hostCallbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1;
        overloads = hostCallbacks->asioMessage &&
                    hostCallbacks->asioMessage(kAsioSelectorSupported, kAsioOverload, nullptr, nullptr) == 1;
        // For the cards that go quiet under a running stream.
        resets = hostCallbacks->asioMessage &&
                 hostCallbacks->asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr) == 1;
    }

    std::lock_guard<std::mutex> lock(transportLock);
    if (streamState.load() == kStreamRunning)
        return ASE_InvalidMode;
    callbacks = hostCallbacks;
    std::memset(timeRecord, 0, 96);
    ASIOTime* record = reinterpret_cast<ASIOTime*>(timeRecord);
    record->timeInfo.sampleRate = sampleRate.load();
    record->timeCode.speed = 1.0;
    std::memcpy(timeRecord + kTimeCodeWordOffset, &kTimeCodeWord, sizeof kTimeCodeWord);
    timeInfoMode = timeInfo ? 1 : 0;
    sizeTold = bufferSize;
    overloadReports = overloads ? 1 : 0;
    resetReports = resets ? 1 : 0;

    activeInputCount = 0;
    activeOutputCount = 0;
    bufferFrames = bufferSize;
    for (int i = 0; i < kMaxBuffers; ++i)
        inputChannelMap[i] = outputChannelMap[i] = -1;
    for (int32_t k = 0; k < placed; ++k) {
        ASIOBufferInfo& entry = bufferInfos[k];
        const bool input = entry.isInput != 0;
        int32_t& active = input ? activeInputCount : activeOutputCount;
        int32_t* map = input ? inputChannelMap : outputChannelMap;
        void** buffers = input ? inputBuffers : outputBuffers;
        uint8_t* half0 = memory + size_t(k) * size_t(bufferSize) * 8;
        map[active] = entry.channelNum;
        buffers[active] = half0;
        entry.buffers[0] = half0;
        entry.buffers[1] = half0 + size_t(bufferSize) * 4;
        const int32_t direction = input ? kInput : kOutput;
        CardsSetChannelBuffer(direction, entry.channelNum, 0, entry.buffers[0]);
        CardsSetChannelBuffer(direction, entry.channelNum, 1, entry.buffers[1]);
        ++active;
    }
    // The driver's rate, set again: the cards may have left it by themselves. Held as the
    // host's own change, since it is the rate the host knows.
    const uint64_t begun = beginRateChange();
    const int32_t rateHz = rateIntegerPart(sampleRate.load());
    const bool rateSet = CardsSetSampleRate(rateHz, kCardsTransport) != 0;
    endRateChange(begun, rateSet ? rateHz : RateWord::told(begun));
    streamState = kStreamPrepared;
    return ASE_OK;
}

void AsioDirectSound::releaseBuffers(int32_t direction, int32_t count, void** buffers, const int32_t* channelMap) {
    for (int32_t k = 0; k < count; ++k) {
        buffers[k] = nullptr;
        CardsSetChannelBuffer(direction, channelMap[k], 0, nullptr);
        CardsSetChannelBuffer(direction, channelMap[k], 1, nullptr);
    }
}

void AsioDirectSound::releaseAllBuffers() {
    releaseBuffers(kInput, activeInputCount, inputBuffers, inputChannelMap);
    releaseBuffers(kOutput, activeOutputCount, outputBuffers, outputChannelMap);
}

// Leaves Running: from the state change on, no new buffer switch begins, and the driver's
// threads no longer watch the cards.
void AsioDirectSound::stopCards() {
    streamState = kStreamPrepared;
    if (DriverThread* thread = NotifyPeriodThread())
        thread->watch(INFINITE);
    if (DriverThread* thread = WatchThread())
        thread->watch(INFINITE);
    CardsRunChannels(0, activeInputCount, inputChannelMap, activeOutputCount, outputChannelMap);
}

ASIOError AsioDirectSound::disposeBuffers() {
    if (deviceOpen == 0)
        return ASE_NotPresent;
    {
        std::lock_guard<std::mutex> lock(transportLock);
        if (streamState.load() == kStreamRunning)
            stopCards();
        // Released again when there are none: the same channels get their zero addresses
        // again, which the cards take as a no-op.
        releaseAllBuffers();
        // The host may free its callback table once this returns.
        callbacks = nullptr;
        streamState = kStreamIdle;
    }
    waitHostCallsOut();
    // And a rate notice that another host thread is delivering through the table.
    WaitHostThreadCallsOut(kHostWaitMs);
    return ASE_OK;
}

ASIOError AsioDirectSound::start() {
    if (deviceOpen == 0)
        return ASE_NotPresent;
    {
        std::lock_guard<std::mutex> lock(transportLock);
        // Before any buffers, or after they were disposed, there is nothing to stream and no
        // host to call.
        if (streamState.load() == kStreamIdle)
            return ASE_InvalidMode;
        // A start while running starts over: the cards too, so that they and the driver
        // agree again on half 0.
        if (streamState.load() == kStreamRunning)
            stopCards();
        // A signal from before is not a period of the new run.
        if (g_notifyEvent)
            ResetEvent(g_notifyEvent);
    }
    // A period thread that took such a signal a moment ago is let finish with it first.
    waitHostCallsOut();

    std::lock_guard<std::mutex> lock(transportLock);
    if (streamState.load() == kStreamIdle)
        return ASE_InvalidMode;  // disposed by another thread meanwhile
    if (streamState.load() == kStreamRunning)
        return ASE_OK;  // started by another thread meanwhile
    // Cards that left the bus run nothing: the host is told so, not that they stream.
    if (g_cardsRemoved.load(std::memory_order_relaxed))
        return ASE_NotPresent;
    samplesProcessed = 0;
    cardRateSeen = CardsGetSampleRate();
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    counterTicksPerSecond = static_cast<double>(frequency.QuadPart);
    // The cards' time starts with the first card's run request: they complete their first half
    // a period after it, and every half a period after that. It is read just after that request
    // (so the count never runs ahead of them), and just before it, for how early they may have
    // started.
    LARGE_INTEGER before;
    QueryPerformanceCounter(&before);
    int64_t ranAt = before.QuadPart;
    // The watches hold from the run request on, whether or not the cards ever signal: the
    // threads are woken to wait again with them, before the cards can signal.
    quietWatchMs = quietBoundMs();
    silentWatchMs = silentPeriodMs();
    if (DriverThread* thread = NotifyPeriodThread()) {
        thread->watch(quietWatchMs);
        thread->rearm(kHostWaitMs);
    }
    if (DriverThread* thread = WatchThread()) {
        thread->watch(kWatchMs);
        thread->rearm();
    }
    CardsRunChannels(1, activeInputCount, inputChannelMap, activeOutputCount, outputChannelMap, &ranAt);
    if (g_cardsRemoved.load(std::memory_order_relaxed)) {
        // A run request failed as for a card that left the bus: the others stop again.
        CardsRunChannels(0, activeInputCount, inputChannelMap, activeOutputCount, outputChannelMap);
        return ASE_NotPresent;
    }
    // The cards' own rate where the status block tells it: that is what their periods follow.
    periodClock.start(periodTicks(cardRateSeen > 0 ? cardRateSeen : sampleRate.load()), ranAt,
                      double(ranAt - before.QuadPart), kLongestQuietSeconds * counterTicksPerSecond);
    switchSnapshot.publish(0, timeGetTime());
    bufferIndex = 0;
    lastBufferIndex = 0;
    // A period in hand from the run before (stop and start from inside a host call) sees the
    // new run and delivers nothing of the old one into it.
    runGeneration.fetch_add(1);
    cardsQuiet = 0;
    resetTold = 0;
    lastWakeAt = ranAt;
    quietTicks = static_cast<int64_t>(double(quietWatchMs) * counterTicksPerSecond / 1000.0);
    streamState = kStreamRunning;
    return ASE_OK;
}

ASIOError AsioDirectSound::stop() {
    if (deviceOpen == 0)
        return ASE_NotPresent;
    {
        std::lock_guard<std::mutex> lock(transportLock);
        if (streamState.load() != kStreamRunning)
            return ASE_InvalidMode;
        stopCards();
    }
    // A host may free what its callback uses as soon as stop returns. Called from inside
    // that callback, it does not wait for itself.
    waitHostCallsOut();
    return ASE_OK;
}

ASIOError AsioDirectSound::outputReady() {
    if (useOutReady == 0)
        return ASE_NotPresent;
    // Without cards (a failed open, or a second object beside the live one) there is no
    // card of ours to tell.
    if (deviceOpen.load() == 0)
        return ASE_NotPresent;
    // The very first call of the object's life is swallowed: the cards have not played a
    // half of this host's yet when a host that writes ahead first says so.
    if (outputReadySeen.exchange(1) == 0)
        return ASE_OK;
    // Cards that left the bus are asked nothing more: the host has been asked to reset.
    if (g_cardsRemoved.load(std::memory_order_relaxed))
        return ASE_NotPresent;
    CardsSignalOutputReady(lastBufferIndex.load(std::memory_order_acquire), 1);
    return ASE_OK;
}
