#include "cards_time.h"

#include <algorithm>

namespace cards_time {

// Right is the half the cards completed last when the callback began. A newer one is never
// right: the cards are still playing and recording into it.
//
// An older one, n while the cards' last is c > n, means the callback began at or after the
// deadline of n + 1, a period or more after its own half's: its thread was late. The driver
// decided on n when the thread woke, which the host does not see; a count that slipped looks
// the same unless the driver could not have known better. So the callback is excused, as
// one after a wake-up more than a period late, when
//   - it began more than a period after the deadline of n + 1, the first half it was not
//     handed: that half's signal was owed for more than a period (so two or more halves
//     behind are excused, and one behind only under the next rule), or
//   - the cards had not yet signalled n + 1 when it began: the grid's deadline had passed,
//     but the cards' clock thread completes and signals a half a little after it, and until
//     then nothing but the time tells the driver the half is done.
// A callback one behind after the signal of n + 1 went out is a fault (a count that slipped,
// or a wake-up on that signal taken as n), as is any half no newer than the one the callback
// before got: a late thread still moves forward. Cards ticked by hand wait for every callback,
// so nothing behind is excused there.
Half judge(int64_t handed, int64_t completed, int64_t previous, const Grid& grid, uint64_t entryNs,
           uint64_t signalled, uint64_t signalledBefore) {
    if (handed == completed)
        return Half::Right;
    if (handed > completed)
        return Half::Ahead;
    if (!grid.realTime || grid.periodNs == 0 || handed <= previous)
        return Half::Behind;
    const bool lateForTheNext = entryNs > grid.deadlineNs(handed + 1) + grid.periodNs;
    const bool nextNotSignalled = signalled <= uint64_t(handed) + 1;
    // The half's own signal came only after the callback before began, and the cards had
    // completed the next by this entry: the wake-up that served it came more than a period
    // after it (an overrun that ended on the next half's heels). A driver that lags for good
    // hands halves signalled before the callback before.
    const bool servedLate = uint64_t(handed) >= signalledBefore;
    return lateForTheNext || nextNotSignalled || servedLate ? Half::BehindAfterLateWakeUp : Half::Behind;
}

// Both neighbours of the cards' last half are faults; which one the driver meant shows in
// where it came from: a driver that already handed the cards' last half has gone past it,
// one that had not is lagging.
int64_t halfFromIndex(int32_t index, int64_t completed, int64_t previous) {
    if (completed < 0)
        return index & 1;
    if ((completed & 1) == (index & 1))
        return completed;
    return previous >= completed || completed == 0 ? completed + 1 : completed - 1;
}

// The cards play half m from its buffer when they complete it; the host fills that buffer
// when it is handed half m - 2, the last half the buffer held. So half m of the capture is
// what the host wrote for half m - 2, provided that write finished before the cards took it
// and no write for a later half of the same buffer came before the cards took half m: one
// begun when the cards had completed no more than m halves (a driver ahead of the cards, or
// the simulated cards' clock thread late with halves the grid says are done). Halves 0 and 1
// play what the buffers held before the first callback.
Playback comparePlayback(const std::vector<std::vector<int32_t>>& captures, uint32_t frames,
                         const std::vector<HalfWrite>& writes, int32_t (*sample)(int output, uint64_t frame)) {
    Playback p;
    p.differPerOutput.assign(captures.size(), 0);
    if (frames == 0 || captures.empty())
        return p;
    size_t halves = SIZE_MAX;
    for (const auto& capture : captures)
        halves = std::min(halves, capture.size() / frames);
    std::vector<bool> writtenOver(halves == SIZE_MAX ? 0 : halves, false);
    for (size_t n = 0; n < writes.size(); ++n) {
        if (writes[n].playedBefore > n)
            continue;
        // From the first half of this buffer the cards had yet to take, to this half.
        for (uint64_t m = writes[n].playedBefore + ((writes[n].playedBefore ^ n) & 1); m <= n && m < halves; m += 2)
            writtenOver[m] = true;
    }
    for (size_t m = 2; m < halves; ++m) {
        if (m - 2 >= writes.size() || !writes[m - 2].inTime) {
            ++p.halvesNotWritten;
            continue;
        }
        if (writtenOver[m]) {
            ++p.halvesOverwritten;
            continue;
        }
        const uint64_t first = writes[m - 2].firstFrame;
        for (size_t k = 0; k < captures.size(); ++k) {
            const int32_t* played = captures[k].data() + m * frames;
            for (uint32_t i = 0; i < frames; ++i)
                if (played[i] != sample(int(k), first + i))
                    ++p.differPerOutput[k];
            p.framesCompared += frames;
        }
    }
    for (uint64_t differ : p.differPerOutput)
        p.framesDiffer += differ;
    return p;
}

}  // namespace cards_time
