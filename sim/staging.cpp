#include "staging.h"

namespace sim {

namespace {
bool within(uint32_t value, uint32_t low, uint32_t high) { return value >= low && value <= high; }

// Each part of a plan whole or not at all: a stall without its interval, or a rate without
// its time, is nothing to stage.
StagingPlan keptParts(StagingPlan p) {
    using namespace staging;
    if (!within(p.vanishAfterMs, 1, kLongestMs))
        p.vanishAfterMs = 0;
    if (!within(p.stallMs, 1, kLongestStallMs) || !within(p.stallEveryMs, p.stallMs + 1, kLongestStallEveryMs))
        p.stallMs = p.stallEveryMs = 0;
    if (p.newRate < kLowestRate || p.newRate > kHighestRate || !within(p.newRateAfterMs, 1, kLongestMs)) {
        p.newRate = 0;
        p.newRateAfterMs = 0;
    }
    if (!within(p.newBufferFrames, kFewestFrames, kMostFrames) || !within(p.newBufferFramesAfterMs, 1, kLongestMs)) {
        p.newBufferFrames = 0;
        p.newBufferFramesAfterMs = 0;
    }
    return p;
}
}  // namespace

void Staging::stage(const StagingPlan& plan) {
    clear();
    plan_ = keptParts(plan);
    staged_ = plan_.vanishAfterMs != 0 || plan_.stallMs != 0 || plan_.newRate != 0 || plan_.newBufferFrames != 0;
}

void Staging::clear() {
    plan_ = StagingPlan{};
    running_ = startInHand_ = false;
    start_ = 0;
    vanished_ = rateChanged_ = framesChanged_ = false;
    staged_ = false;
    stalled_ = false;
}

void Staging::noteRun(int64_t now, bool counterInHand) {
    if (!staged_.load() || running_)
        return;
    running_ = true;
    start_ = now;
    startInHand_ = counterInHand;
}

Staging::Due Staging::at(int64_t now, bool counterInHand, int64_t frequency) {
    Due due;
    if (!running_ || vanished_)
        return due;
    // The counter went over from a count placed by hand to real time or back: the two do not
    // compare, so the plan goes on from here.
    if (startInHand_ != counterInHand) {
        start_ = now;
        startInHand_ = counterInHand;
    }
    const int64_t elapsed = now - start_;
    auto ticks = [frequency](uint32_t ms) { return int64_t(ms) * frequency / 1000; };
    auto reached = [&](uint32_t ms) { return ms != 0 && elapsed >= ticks(ms); };
    if (reached(plan_.vanishAfterMs)) {
        vanished_ = true;
        stalled_ = false;
        due.vanish = true;
        return due;
    }
    if (plan_.stallMs != 0) {
        const int64_t every = ticks(plan_.stallEveryMs);
        stalled_ = elapsed >= every && elapsed % every < ticks(plan_.stallMs);
    }
    due.newRate = !rateChanged_ && reached(plan_.newRateAfterMs);
    due.newFrames = !framesChanged_ && reached(plan_.newBufferFramesAfterMs);
    rateChanged_ = rateChanged_ || due.newRate;
    framesChanged_ = framesChanged_ || due.newFrames;
    return due;
}

}  // namespace sim
