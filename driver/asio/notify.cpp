#include "notify.h"

#include <atomic>
#include <cstring>

#include "asio_direct_sound.h"
#include "card/cards.h"
#include "driver_thread.h"
#include "queries.h"

HANDLE g_notifyEvent = nullptr;
HANDLE g_notifyThread = nullptr;

namespace {
// The period thread as it was started, also when the registration failed and NotifyStart
// answered null: destruction still has to let go of it.
DriverThread* g_periodThread = nullptr;
constexpr size_t kPeriodThreadStack = 4096;

void periodWork(AsioDirectSound* owner, const DriverThread& thread, bool signalled) {
    if (signalled)
        owner->onPeriod(thread);
    else
        owner->onQuiet(thread);
}

}  // namespace

NanosecondWords switchTimeNanoseconds(uint32_t milliseconds) {
    // Exact for every 32-bit millisecond count: the product stays under 2^52.
    const uint64_t ns = uint64_t(milliseconds) * 1000000u;
    NanosecondWords words;
    words.hi = static_cast<uint32_t>(ns >> 32);
    words.lo = static_cast<uint32_t>(ns);
    return words;
}

HANDLE NotifyStart(AsioDirectSound* owner) {
    g_periodThread = DriverThread::start(owner, periodWork, NotifyThreadProc, kPeriodThreadStack,
                                         THREAD_PRIORITY_TIME_CRITICAL);
    if (!g_periodThread)
        return nullptr;
    g_notifyEvent = g_periodThread->event();
    if (!g_cards->setNotifyEvent(g_notifyEvent, g_cards->slotFor(0)))
        return nullptr;  // the thread waits until it is retired
    return g_periodThread->handle();
}

DWORD WINAPI NotifyThreadProc(LPVOID thread) { return DriverThread::serve(thread); }

DriverThread* NotifyPeriodThread() { return g_periodThread; }

namespace {
DriverThread* g_watchThread = nullptr;
constexpr size_t kWatchThreadStack = 64 * 1024;

void watchWork(AsioDirectSound* owner, const DriverThread& thread, bool signalled) {
    if (!signalled)
        owner->onWatch(thread);
}

DWORD WINAPI WatchThreadProc(LPVOID thread) { return DriverThread::serve(thread); }
}  // namespace

bool WatchStart(AsioDirectSound* owner) {
    g_watchThread = DriverThread::start(owner, watchWork, WatchThreadProc, kWatchThreadStack, THREAD_PRIORITY_NORMAL);
    return g_watchThread != nullptr;
}

DriverThread* WatchThread() { return g_watchThread; }

void WatchRetire() {
    if (g_watchThread)
        g_watchThread->retire(kHostWaitMs);
    g_watchThread = nullptr;
}

bool NotifyRetire(void (*leftovers)(void*), void* arg) {
    const bool gone = g_periodThread ? g_periodThread->retire(kHostWaitMs, leftovers, arg) : true;
    g_periodThread = nullptr;
    g_notifyThread = nullptr;
    g_notifyEvent = nullptr;
    return gone;
}

BOOL NotifyWithdraw() { return g_cards->setNotifyEvent(nullptr, g_cards->slotFor(0)) ? TRUE : FALSE; }

BOOL NotifyStop() {
    NotifyRetire();
    return NotifyWithdraw();
}

// ---- the position and time stamp of the latest period ----

void SwitchSnapshot::publish(uint64_t position, uint32_t timeMs) {
    // Only the period thread (and start, while no period runs) writes: an odd count marks
    // the words as being written.
    // The words are stored with release, so that a reader that sees one of them sees the
    // odd count before it too.
    const uint32_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    positionHi_.store(static_cast<uint32_t>(position >> 32), std::memory_order_release);
    positionLo_.store(static_cast<uint32_t>(position), std::memory_order_release);
    timeMs_.store(timeMs, std::memory_order_release);
    sequence_.store(sequence + 2, std::memory_order_release);
}

void SwitchSnapshot::read(uint64_t& position, uint32_t& timeMs) const {
    for (unsigned turn = 0;; ++turn) {
        const uint32_t before = sequence_.load(std::memory_order_acquire);
        if ((before & 1) == 0) {
            // Acquire loads: the count read after them cannot be read before them.
            const uint32_t hi = positionHi_.load(std::memory_order_acquire);
            const uint32_t lo = positionLo_.load(std::memory_order_acquire);
            const uint32_t ms = timeMs_.load(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == before) {
                position = (uint64_t(hi) << 32) | lo;
                timeMs = ms;
                return;
            }
        }
        // The writer was preempted mid-way: let it finish.
        if (turn >= 16)
            SwitchToThread();
    }
}

// ---- the period ----

void AsioDirectSound::onPeriod(const DriverThread& thread) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (streamState.load() != kStreamRunning)
        return;  // the signal is used up and nothing changes
    const uint32_t run = runGeneration.load();
    // Disposed or released by another thread since the check: there is no table to call.
    ASIOCallbacks* host = callbacks.load(std::memory_order_acquire);
    if (!host)
        return;

    // A rate the cards took by themselves (their control panel): one whole read of the status
    // word, after the rate the host knows (see followCardsRate). The host's own change shows
    // here too, and is not news to it.
    const uint64_t rateKnown = rateWord.load();
    const int32_t cardRate = CardsGetSampleRate();
    if (cardRate != cardRateSeen) {
        cardRateSeen = cardRate;
        // Their halves go on, at the new rate's period from here on, whoever changed it.
        if (cardRate > 0)
            periodClock.changePeriod(periodTicks(cardRate));
    }

    // How long the cards were silent while the thread waited for them: since it went to its wait,
    // or since the run request for the run's first signal.
    const int64_t waitedFrom = thread.parkedAt() > lastWakeAt ? thread.parkedAt() : lastWakeAt;
    lastWakeAt = now.QuadPart;
    // A quiet the watch did not tell (a machine asleep does not count in a wait's timeout), or a
    // wake-up so long after the one before that the line starts again (the machine slept while
    // the host had the thread): the host is asked to reset now, once. Cards that come back after
    // a quiet the watch told, through which the host's stream went on by itself, start the line
    // again: their time since is not the stream's.
    bool quietUntold = false;
    if (cardsQuiet.load(std::memory_order_relaxed)) {
        cardsQuiet.store(0, std::memory_order_relaxed);
        periodClock.startFromNextWakeUp();
        thread.rewatch(silentWatchMs, quietWatchMs);
    } else if (now.QuadPart - waitedFrom > quietTicks) {
        quietUntold = true;
    }
    // Signals merged into this wake-up are periods the cards completed all the same: the half
    // and the position move on by each of them, so the host gets the half the cards have just
    // completed and a position that counts every frame they played.
    const uint32_t periods = periodClock.periodsAt(now.QuadPart, thread.parkedAt());
    quietUntold = quietUntold || periodClock.startedAgain();
    if (periods == 0)
        return;  // a late signal of a half already handed over
    const uint32_t lost = periods - 1;
    const uint64_t frames = static_cast<uint32_t>(bufferFrames.load(std::memory_order_relaxed));
    const uint64_t position = samplesProcessed + uint64_t(lost) * frames;
    const int32_t index = bufferIndex.load(std::memory_order_relaxed) ^ static_cast<int32_t>(lost & 1);

    const uint32_t timeMs = timeGetTime();
    switchSnapshot.publish(position, timeMs);
    lastBufferIndex.store(index, std::memory_order_release);
    bufferIndex.store(index ^ 1, std::memory_order_relaxed);
    samplesProcessed = position + frames;

    // Each host call but the switch is a notice, followed by a look at whether the host stopped,
    // disposed or released the driver in there, or started it over: the half and position in
    // hand are the old run's.
    auto noticed = [&] {
        if (thread.leaveNotice() || streamState.load() != kStreamRunning || runGeneration.load() != run)
            return false;
        host = callbacks.load(std::memory_order_acquire);
        return host != nullptr;
    };
    const bool removed = g_cardsRemoved.load(std::memory_order_relaxed) != 0;
    const bool told = resetTold.load(std::memory_order_relaxed) != 0;
    if ((removed || quietUntold) && !told && claimReset(host)) {
        // A card left the bus under the stream (a request to it failed as such), or the cards
        // were quiet: the host is told before its next switch, once.
        thread.enterNotice();
        host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        if (!noticed())
            return;
    }
    // A quiet ends here: the next one is told again. Cards that left the bus stay told.
    if ((told || quietUntold) && !removed && !g_cardTrouble.load(std::memory_order_relaxed))
        resetTold.store(0, std::memory_order_relaxed);
    if (lost > 0) {
        lostPeriods.fetch_add(lost, std::memory_order_relaxed);
        if (overloadReports.load(std::memory_order_relaxed) && host->asioMessage) {
            thread.enterNotice();
            host->asioMessage(kAsioOverload, 0, nullptr, nullptr);
            if (!noticed())
                return;
        }
    }
    // Whether the host knows the cards' rate is another matter: they may have taken it while
    // no period ran, and the host's poll may have told it already. Told once, by whichever
    // notices first, and only from a period that goes on to its switch: the time record
    // follows the driver's rate, flagged once.
    int32_t newsHz = 0;
    if (cardRate != RateWord::told(rateKnown))
        takeCardsRate(rateKnown, cardRate, false, newsHz);
    if (newsHz > 0 && host->sampleRateDidChange) {
        thread.enterNotice();
        host->sampleRateDidChange(static_cast<double>(newsHz));
        if (!noticed())
            return;
    }
    doBufferSwitch(host, index, position, timeMs, true);
}

// The cards sent nothing for the watch's length while running: they stopped interrupting or
// vanished, and a host waiting for its next callback would wait for ever. It is told once,
// from this thread (no host call is in progress on it, and none of the driver's locks is
// held), with the reset request, which hosts answer by closing and reopening the driver. Until
// the cards speak again, or the host stops, its stream goes on without them: a period at a
// time, silence in, the position standing (not valid in the time record, not advancing in
// getSamplePosition), so that a host that waits for callbacks to end its stream (a drain at
// stop, a record loop) still ends.
void AsioDirectSound::onQuiet(const DriverThread& thread) {
    if (streamState.load() != kStreamRunning)
        return;
    const uint32_t run = runGeneration.load();
    if (!cardsQuiet.load(std::memory_order_relaxed)) {
        // The watch runs on the system's time; the cards' quiet is measured on the counter, their
        // own time where they are ticked by hand.
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        const int64_t waitedFrom = thread.parkedAt() > lastWakeAt ? thread.parkedAt() : lastWakeAt;
        if (now.QuadPart - waitedFrom < quietTicks)
            return;
        cardsQuiet.store(1, std::memory_order_relaxed);
        thread.rewatch(quietWatchMs, silentWatchMs);
        ASIOCallbacks* host = callbacks.load(std::memory_order_acquire);
        if (claimReset(host)) {
            thread.enterNotice();
            host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
            if (thread.leaveNotice() || streamState.load() != kStreamRunning || runGeneration.load() != run)
                return;
        }
    }
    silentPeriod();
}

// A period of the host's stream while the cards say nothing: the half after the last one
// handed over, its inputs silent. The stream's count goes on by the half, so that halves and
// positions keep their parity when the cards come back, but it is no count of the cards':
// marked not valid in the time record, and getSamplePosition keeps where the cards stopped.
void AsioDirectSound::silentPeriod() {
    ASIOCallbacks* host = callbacks.load(std::memory_order_acquire);
    if (!host)
        return;
    const int32_t index = bufferIndex.load(std::memory_order_relaxed);
    const uint32_t frames = static_cast<uint32_t>(bufferFrames.load(std::memory_order_relaxed));
    const size_t halfBytes = size_t(frames) * 4;
    for (int32_t k = 0; k < activeInputCount; ++k)
        if (inputBuffers[k])
            std::memset(static_cast<uint8_t*>(inputBuffers[k]) + size_t(index) * halfBytes, 0, halfBytes);
    const uint64_t position = samplesProcessed;
    lastBufferIndex.store(index, std::memory_order_release);
    bufferIndex.store(index ^ 1, std::memory_order_relaxed);
    samplesProcessed = position + frames;
    doBufferSwitch(host, index, position, timeGetTime(), false);
}

bool AsioDirectSound::claimReset(ASIOCallbacks* host) {
    return resetTold.exchange(1) == 0 && host && host->asioMessage && resetReports.load(std::memory_order_relaxed);
}

// Once a second while running, on the driver's own thread of ordinary priority: what the
// period thread never asks the cards. A buffer size they took by themselves is told to the host
// once (the size message unasked, since some hosts act on it and say no when asked, and the
// reset request where it answers 0); a card whose requests keep failing is told as the reset
// request, once. Both as notices: a host that resets at once, from another thread it waits for,
// finds nothing of the driver waiting for this one.
void AsioDirectSound::onWatch(const DriverThread& thread) {
    if (streamState.load() != kStreamRunning)
        return;
    const int32_t frames = CardsPollBufferFrames();
    ASIOCallbacks* host = callbacks.load(std::memory_order_acquire);
    if (!host || !host->asioMessage)
        return;
    if (frames > 0 && frames != bufferFrames.load(std::memory_order_relaxed) && frames != sizeTold.exchange(frames)) {
        g_bufferFrames = frames;
        thread.enterNotice();
        const int32_t taken = host->asioMessage(kAsioBufferSizeChange, frames, nullptr, nullptr);
        if (thread.leaveNotice() || streamState.load() != kStreamRunning)
            return;
        host = callbacks.load(std::memory_order_acquire);
        if (taken == 0 && claimReset(host)) {
            thread.enterNotice();
            host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
            if (thread.leaveNotice())
                return;
        }
    }
    if (g_cardTrouble.load(std::memory_order_relaxed) && streamState.load() == kStreamRunning) {
        host = callbacks.load(std::memory_order_acquire);
        if (claimReset(host)) {
            thread.enterNotice();
            host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
            thread.leaveNotice();
        }
    }
}

// Eight periods, and never less than a tenth of a second: far beyond the lateness of a
// healthy machine's wake-ups (a callback that runs long does not count, the thread is not
// waiting then), and soon enough that the user sees the host react at once.
DWORD AsioDirectSound::quietBoundMs() const {
    const double rate = sampleRate.load(std::memory_order_relaxed);
    const double periods = rate > 0 ? 8.0 * 1000.0 * bufferFrames.load(std::memory_order_relaxed) / rate : 0.0;
    return periods > 100.0 ? static_cast<DWORD>(periods + 1.0) : 100;
}

// A period in whole milliseconds, the wait's own unit, and never less than one.
DWORD AsioDirectSound::silentPeriodMs() const {
    const double rate = sampleRate.load(std::memory_order_relaxed);
    const double ms = rate > 0 ? 1000.0 * bufferFrames.load(std::memory_order_relaxed) / rate : 0.0;
    return ms > 1.5 ? static_cast<DWORD>(ms + 0.5) : 1;
}

// The host's buffer switch, the last thing the period does: once the host has the thread,
// it may release the driver, and nothing of it may be touched after the call.
void AsioDirectSound::doBufferSwitch(ASIOCallbacks* host, int32_t index, uint64_t position, uint32_t timeMs,
                                     bool positionValid) {
    if (timeInfoMode.load(std::memory_order_relaxed) == 1 && host->bufferSwitchTimeInfo) {
        ASIOTime* record = reinterpret_cast<ASIOTime*>(timeRecord);
        const NanosecondWords ns = switchTimeNanoseconds(timeMs);
        uint32_t flags = positionValid ? kSystemTimeValid | kSamplePositionValid | kSampleRateValid
                                       : kSystemTimeValid | kSampleRateValid;
        record->timeInfo.systemTime.hi = ns.hi;
        record->timeInfo.systemTime.lo = ns.lo;
        record->timeInfo.samplePosition.hi = static_cast<uint32_t>(position >> 32);
        record->timeInfo.samplePosition.lo = static_cast<uint32_t>(position);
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
}

ASIOError AsioDirectSound::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    if (deviceOpen.load() == 0)
        return ASE_NotPresent;
    if (!sPos || !tStamp)
        return ASE_InvalidParameter;
    uint64_t position;
    uint32_t timeMs;
    switchSnapshot.read(position, timeMs);
    // Running cards that have gone quiet: what was read is where they stopped.
    const bool quiet = cardsQuiet.load(std::memory_order_relaxed) != 0 && streamState.load() == kStreamRunning;
    // One buffer behind the time record's position of the same period.
    if (position != 0)
        position -= static_cast<uint32_t>(bufferFrames.load(std::memory_order_relaxed));
    sPos->hi = static_cast<uint32_t>(position >> 32);
    sPos->lo = static_cast<uint32_t>(position);
    const NanosecondWords ns = switchTimeNanoseconds(timeMs);
    tStamp->hi = ns.hi;
    tStamp->lo = ns.lo;
    return quiet ? ASE_SPNotAdvancing : ASE_OK;
}
