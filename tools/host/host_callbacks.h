// The host's callbacks and what each leaves behind: the state a stream's callbacks work on,
// the period records they fill into storage reserved before the start, and the waits of a
// host that drives the simulated cards period by period. The verdicts they apply per callback
// come from cards_time.h and test_signal.h; what the records become for the summary and the
// page is session_results.h's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "asio_host.h"
#include "cards_time.h"

namespace host_callbacks {

constexpr int kMaxChannels = 32;
constexpr size_t kMaxLatencySamples = 1 << 20;
constexpr size_t kMaxOverloads = 4096;

// What a callback leaves for the report, in storage reserved before the stream starts.
struct PeriodRecord {
    uint64_t entryNs;
    uint64_t signals;  // the cards' signal count at entry
    uint32_t callbackNs;
    uint64_t threadCpuNs;  // 0 unless measured
};

// What the callbacks work on.
struct StreamState {
    const AsioDriver* driver = nullptr;
    ASIOBufferInfo infos[2 * kMaxChannels];
    int inputs = 0;
    int outputs = 0;
    int32_t frames = 0;
    bool timeInfo = true;
    bool useOutputReady = true;
    bool realTime = true;
    uint64_t outFrame = 0;  // frames of the test signal written so far, per output channel
    // The card whose halves are counted: the last one the host streams through. The cards'
    // clock completes a half card by card, and a callback that comes by time may find it
    // between the first card and the last: what the last has played, every card has.
    int countedCard = 0;
    // Its frame count before the run: its halves are counted from there.
    uint64_t framesBeforeRun = 0;
    int64_t lastHanded = -1;
    uint64_t lastSignalled = 0;  // the cards' signals since the run when the callback before began
    cards_time::Tally cardsTime;
    bool cardsTimeKnown = true;
    std::vector<cards_time::HalfWrite> writes;  // per half of the run, sized before the start
    uint64_t halvesVerified[kMaxChannels] = {};
    uint64_t halvesWrong[kMaxChannels] = {};
    std::vector<uint32_t> latencyNs;
    std::vector<PeriodRecord> periods;
    bool measureCpu = false;
    // The period each overload message arrived in: the callbacks counted by then.
    uint64_t overloadAt[kMaxOverloads] = {};
    std::atomic<uint64_t> overloads{0};
    std::atomic<uint64_t> callbacks{0};
    std::atomic<uint64_t> timeInfoCallbacks{0};
    std::atomic<bool> badIndex{false};
    // Dropouts the driver made up and told of: the half after one need not alternate.
    uint64_t overloadsSeen = 0;
    HANDLE periodDone = nullptr;
};

// The stream the callbacks work on. A host's callbacks carry no context, so there is one
// stream at a time; between streams (null) they answer the driver's messages only.
void setStream(StreamState* stream);

// The callbacks handed to createBuffers: with bufferSwitchTimeInfo, or the plain switch only.
ASIOCallbacks* table(bool timeInfo);

// Waits until `target` callbacks have returned; false after timeoutMs.
bool waitForCallbacks(StreamState& s, uint64_t target, int timeoutMs);

// Completes one half on the simulated cards and waits until the host's callback for it has
// returned, so that only one thread of the process runs at a time.
bool drivePeriod(StreamState& s);

}  // namespace host_callbacks
