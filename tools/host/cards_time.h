// A host's verdict by the cards' own time: which half each callback was handed against the
// half the cards had completed last when it began, and whether what the cards played is what
// the host wrote for it.
#pragma once

#include <cstdint>
#include <vector>

namespace cards_time {

// The cards' time as a host sees it. In real time the run's grid: half k (0, 1, ... from the
// run request) is completed at runStartNs + (k + 1) * periodNs. Cards ticked by hand have no
// time but their tick count, and a host waits for each callback before the next tick.
struct Grid {
    bool realTime = false;
    uint64_t runStartNs = 0;
    uint64_t periodNs = 0;
    uint64_t deadlineNs(int64_t half) const { return runStartNs + uint64_t(half + 1) * periodNs; }
};

enum class Half {
    Right,
    Ahead,                  // a half the cards had not completed yet
    Behind,                 // an older half than the cards' last, and no late wake-up excuses it
    BehindAfterLateWakeUp,  // an older half, at a callback that came more than a period late
};

// The verdicts of a stream's callbacks, counted.
struct Tally {
    uint64_t right = 0, ahead = 0, behind = 0;
    uint64_t behindLate = 0;  // of behind: excused, after a wake-up more than a period late
    void count(Half half) {
        switch (half) {
        case Half::Right:
            ++right;
            break;
        case Half::Ahead:
            ++ahead;
            break;
        case Half::Behind:
            ++behind;
            break;
        case Half::BehindAfterLateWakeUp:
            ++behind;
            ++behindLate;
            break;
        }
    }
};

// handed: the half the driver handed over, counted from the run (its position over the
// buffer size); completed: the last half the cards had completed at the callback's entry
// (-1 before the first); previous: the half the callback before got (-1 for the first);
// signalled: the halves the cards had signalled since the run at the entry; signalledBefore:
// those they had signalled when the callback before began (0 for the first).
Half judge(int64_t handed, int64_t completed, int64_t previous, const Grid& grid, uint64_t entryNs,
           uint64_t signalled, uint64_t signalledBefore);

// For a callback that carries no position, only the half's index: the half of that index
// nearest the cards' last. When that is one either side of it, the callback before decides.
int64_t halfFromIndex(int32_t index, int64_t completed, int64_t previous);

// What the host wrote into the half it was handed.
struct HalfWrite {
    bool inTime = false;      // finished before the cards took the half's buffer again
    uint64_t firstFrame = 0;  // the test signal's frame written first (of the write in time)
    // Halves the cards had completed when the first write for this half began: fewer than
    // the half's own number and the write went into a buffer the cards had yet to take.
    uint64_t playedBefore = UINT64_MAX;
};

struct Playback {
    uint64_t framesCompared = 0;
    uint64_t framesDiffer = 0;
    uint64_t halvesNotWritten = 0;   // no write in time for them: dropouts
    uint64_t halvesOverwritten = 0;  // written over before the cards played them: not compared
    std::vector<uint64_t> differPerOutput;
};

// captures[k]: what output k played, one half per completion from the run on; writes[n]:
// what the host wrote for half n; sample(k, frame): the test signal.
Playback comparePlayback(const std::vector<std::vector<int32_t>>& captures, uint32_t frames,
                         const std::vector<HalfWrite>& writes, int32_t (*sample)(int output, uint64_t frame));

}  // namespace cards_time
