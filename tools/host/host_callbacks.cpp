#include "host_callbacks.h"

#include <algorithm>
#include <chrono>

#ifndef _WIN32
#include <time.h>
#endif

#include "simulator.h"
#include "test_signal.h"

namespace host_callbacks {

namespace {

StreamState* g_stream = nullptr;

uint64_t threadCpuNs() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
        return 0;
    auto ticks = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return (ticks(kernel) + ticks(user)) * 100;
#else
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
#endif
}

// An input half is right when it is silence (the loop has not filled yet) or a contiguous
// run of its own channel's signal.
void verifyInput(StreamState& s, int k, const int32_t* half) {
    const int channel = s.infos[k].channelNum;
    switch (judgeInputHalf(half, s.frames, channel)) {
    case InputHalf::Silence:
        break;
    case InputHalf::Right:
        ++s.halvesVerified[channel];
        break;
    case InputHalf::Wrong:
        ++s.halvesWrong[channel];
        break;
    }
}

// Halves the counted card has completed since the run.
int64_t halvesPlayed(const StreamState& s, uint64_t framesPlayed) {
    return int64_t((framesPlayed - s.framesBeforeRun) / uint64_t(s.frames));
}

void processPeriod(int32_t index, const ASIOTime* timeRecord) {
    StreamState& s = *g_stream;
    sim::Simulator& cards = sim::Simulator::get();
    const uint64_t signalledAt = cards.lastSignalNs();
    const uint64_t now = sim::Simulator::nowNs();
    // Where the cards stand at the entry: by their own time in real time (their clock thread
    // may be late with the work, not with the time), by the tick count when ticked by hand.
    const int64_t playedAtEntry = halvesPlayed(s, cards.framesPlayed(s.countedCard));
    const uint64_t signalledSinceRun = cards.signals() - cards.signalsAtRun();
    cards_time::Grid grid;
    int64_t completed = playedAtEntry - 1;
    if (s.realTime) {
        grid = cards_time::Grid{true, cards.runStartNs(), cards.periodNs()};
        s.cardsTimeKnown = s.cardsTimeKnown && grid.runStartNs != 0 && grid.periodNs != 0;
        completed = cards.completedByGrid(now) - 1;
    }
    if (s.latencyNs.size() < s.latencyNs.capacity())
        s.latencyNs.push_back(static_cast<uint32_t>(std::min<uint64_t>(now - signalledAt, UINT32_MAX)));
    PeriodRecord* record = nullptr;
    if (s.periods.size() < s.periods.capacity()) {
        s.periods.push_back(PeriodRecord{now, cards.signals(), 0, s.measureCpu ? threadCpuNs() : 0});
        record = &s.periods.back();
    }
    // The half handed: by the position the time record gives, which the index must match;
    // without one, by the index alone. The host writes the test signal for the position it
    // was handed, or with a plain buffer switch for its own count of frames.
    if (index != 0 && index != 1)
        s.badIndex = true;
    int64_t handed;
    uint64_t firstFrame = s.outFrame;
    if (timeRecord && s.frames > 0) {
        const uint64_t position =
            (uint64_t(timeRecord->timeInfo.samplePosition.hi) << 32) | timeRecord->timeInfo.samplePosition.lo;
        handed = int64_t(position / uint64_t(s.frames));
        firstFrame = position;
        if (int32_t(handed & 1) != index)
            s.badIndex = true;
    } else {
        handed = cards_time::halfFromIndex(index, completed, s.lastHanded);
    }
    s.outFrame += uint64_t(s.frames);
    if (s.cardsTimeKnown) {
        s.cardsTime.count(
            cards_time::judge(handed, completed, s.lastHanded, grid, now, signalledSinceRun, s.lastSignalled));
    } else {
        // No grid to judge by: the halves alternate, except after a dropout the driver made up.
        const uint64_t overloads = s.overloads.load();
        const bool dropout = overloads != s.overloadsSeen;
        s.overloadsSeen = overloads;
        if (s.lastHanded != -1 && (s.lastHanded & 1) == index && !dropout)
            s.badIndex = true;
    }
    s.lastHanded = handed;
    s.lastSignalled = signalledSinceRun;
    const int total = s.inputs + s.outputs;
    for (int k = 0; k < total; ++k) {
        auto* half = static_cast<int32_t*>(s.infos[k].buffers[index & 1]);
        if (s.infos[k].isInput) {
            verifyInput(s, k, half);
        } else {
            for (int32_t i = 0; i < s.frames; ++i)
                half[i] = testSample(s.infos[k].channelNum, firstFrame + uint64_t(i));
        }
    }
    if (s.useOutputReady)
        s.driver->outputReady();
    // In time when the cards had not yet taken the buffer again, for half handed + 2; read
    // under the simulator's lock, so the writes above are ordered with the cards' copy.
    if (handed >= 0 && uint64_t(handed) < s.writes.size()) {
        cards_time::HalfWrite& w = s.writes[size_t(handed)];
        if (halvesPlayed(s, cards.framesPlayedAfterWrites(s.countedCard)) <= handed + 2) {
            w.inTime = true;
            w.firstFrame = firstFrame;
        }
        w.playedBefore = std::min(w.playedBefore, uint64_t(playedAtEntry));
    }
    if (record)
        record->callbackNs = static_cast<uint32_t>(std::min<uint64_t>(sim::Simulator::nowNs() - now, UINT32_MAX));
    s.callbacks.fetch_add(1, std::memory_order_release);
    if (s.periodDone)
        SetEvent(s.periodDone);
}

void __cdecl onBufferSwitch(int32_t index, ASIOBool) { processPeriod(index, nullptr); }

ASIOTime* __cdecl onBufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    g_stream->timeInfoCallbacks.fetch_add(1, std::memory_order_relaxed);
    processPeriod(index, params);
    return params;
}

void __cdecl onSampleRateDidChange(ASIOSampleRate) {}

int32_t __cdecl onAsioMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioSelectorSupported || value == kAsioEngineVersion || value == kAsioSupportsTimeInfo ||
                       value == kAsioOverload
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return g_stream && g_stream->timeInfo ? 1 : 0;
    case kAsioOverload:  // the driver made up a dropout
        if (g_stream) {
            const uint64_t n = g_stream->overloads.fetch_add(1);
            if (n < kMaxOverloads)
                g_stream->overloadAt[n] = g_stream->callbacks.load(std::memory_order_relaxed);
        }
        return 1;
    default:
        return 0;
    }
}

ASIOCallbacks g_callbacksWithTimeInfo = {onBufferSwitch, onSampleRateDidChange, onAsioMessage, onBufferSwitchTimeInfo};
ASIOCallbacks g_callbacksPlain = {onBufferSwitch, onSampleRateDidChange, onAsioMessage, nullptr};

}  // namespace

void setStream(StreamState* stream) { g_stream = stream; }

ASIOCallbacks* table(bool timeInfo) { return timeInfo ? &g_callbacksWithTimeInfo : &g_callbacksPlain; }

bool waitForCallbacks(StreamState& s, uint64_t target, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (s.callbacks.load(std::memory_order_acquire) < target) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (s.periodDone)
            WaitForSingleObject(s.periodDone, 50);
        else
            Sleep(1);
    }
    return true;
}

bool drivePeriod(StreamState& s) {
    const uint64_t target = s.callbacks.load() + 1;
    sim::Simulator::get().tick();
    return waitForCallbacks(s, target, 10000);
}

}  // namespace host_callbacks
