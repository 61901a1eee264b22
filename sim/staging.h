// The cards' bad day, staged for a host to live through: what cards do besides streaming, and
// when. This is the schedule alone: told the time the driver's counter reads, it answers what
// is due; the simulator (simulator.cpp) makes the cards and the device namespace act on it.
#pragma once

#include <atomic>
#include <cstdint>

namespace sim {

// Each time counts from the first run request after Simulator::stage() (streaming time, not
// the time a host sat with the driver open), on the time the driver's counter reads: the
// count a test placed while it holds the counter in hand, real time otherwise. A value of 0,
// or a part whose values are out of the ranges below, stages nothing of its kind.
struct StagingPlan {
    // The cards leave the bus: every request on a handle still open fails as
    // Fault::CallFails does, no card is listed or opened any more, the cards let go of their
    // events (no signal comes again) and their DMA stops. Once.
    uint32_t vanishAfterMs = 0;
    // Every stallEveryMs the cards stop interrupting for stallMs: their DMA goes on, and the
    // halves they complete meanwhile are never signalled; the next signal is the first half
    // completed after the stall. A late kernel deferred call, which signals the halves it
    // finds at once, is the real-time clock's own late tick; this is the card that goes quiet.
    uint32_t stallMs = 0;
    uint32_t stallEveryMs = 0;
    // Every card takes this rate by itself (as setRateOnCard) once, after newRateAfterMs: it
    // reports it at once, and its halves take the new period from the next one on.
    int32_t newRate = 0;
    uint32_t newRateAfterMs = 0;
    // Every card answers this many frames per half from then on (as setBufferFrames) once,
    // and its halves take the new period from the next one on; a half placed for fewer
    // frames is played and recorded only as far as it reaches.
    uint32_t newBufferFrames = 0;
    uint32_t newBufferFramesAfterMs = 0;
};
namespace staging {
constexpr uint32_t kLongestMs = 24u * 60 * 60 * 1000;     // any time of the plan: a day
constexpr uint32_t kLongestStallMs = 10 * 1000;            // and shorter than its interval
constexpr uint32_t kLongestStallEveryMs = 60u * 60 * 1000;
constexpr int32_t kLowestRate = 8000, kHighestRate = 192000;
constexpr uint32_t kFewestFrames = 16, kMostFrames = 8192;
}  // namespace staging

// The plan and how far it got. Under the simulator's lock, but for the flags that say
// whether anything is staged and whether the cards are in a stall.
class Staging {
public:
    // A new plan, each part whole or not at all, waiting for the next run request.
    void stage(const StagingPlan& plan);
    void clear();
    bool staged() const { return staged_.load(std::memory_order_acquire); }
    bool stalled() const { return stalled_.load(std::memory_order_acquire); }
    bool vanished() const { return vanished_; }

    // A run request set a channel running: the plan's time starts at `now`, the first time
    // only, so each event comes once however the host stops and starts.
    void noteRun(int64_t now, bool counterInHand);

    // What is due at `now` (in counter ticks of `frequency` per second).
    struct Due {
        bool vanish = false;     // the cards leave the bus now
        bool newRate = false;    // every card takes plan().newRate now
        bool newFrames = false;  // every card takes plan().newBufferFrames now
    };
    Due at(int64_t now, bool counterInHand, int64_t frequency);
    const StagingPlan& plan() const { return plan_; }

private:
    StagingPlan plan_;
    bool running_ = false;  // the run request came: `start_` holds its time
    bool startInHand_ = false;
    int64_t start_ = 0;
    bool vanished_ = false, rateChanged_ = false, framesChanged_ = false;
    std::atomic<bool> staged_{false};
    std::atomic<bool> stalled_{false};
};

}  // namespace sim
