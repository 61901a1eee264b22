// The host's verdict by the cards' own time: which callbacks got the right half, which got
// one the cards had not completed, which an older one and whether a late wake-up excuses it;
// and the comparison of what the cards played with what the host wrote, half by half.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "host/cards_time.h"

namespace {

using cards_time::Grid;
using cards_time::Half;
using cards_time::HalfWrite;

// kRealTime is a grid on the cards' clock starting at kStart with a period of kPeriod; kTicked,
// built from false and zeroes, is the grid of cards ticked by hand, and its cases pass entry 0.
constexpr uint64_t kStart = 1000000, kPeriod = 1000;
const Grid kRealTime{true, kStart, kPeriod};
const Grid kTicked{false, 0, 0};

// Shorthand for a half's deadline on the real-time grid, so the entries below read as offsets from
// it.
uint64_t deadline(int64_t half) { return kRealTime.deadlineNs(half); }

// Equal to the last completed half is Right at any point in its period, and any later half is
// Ahead; with nothing completed (-1) even half 0 is Ahead.
TEST(CardsTimeTest, EachCallbackIsJudgedByTheHalfTheCardsCompletedLastAtItsEntry) {
    struct Case {
        const char* what;
        int64_t handed, completed, previous;
        const Grid& grid;
        uint64_t entry, signalled, signalledBefore;
        Half verdict;
    };
    // One behind with signalled 6 against signalledBefore 5 is a slipped count (Behind); 5 against
    // 5 at deadline(5) + 3, or 6 against 4 after an overrun, is a late wake-up. Two behind is
    // excused at deadline(5) + 30 but not at deadline(5). A half equal to or older than the
    // previous callback's is Behind here, and on the ticked grid nothing behind is excused.
    const Case cases[] = {
        {"the last completed half", 5, 5, 4, kRealTime, deadline(5) + 30, 6, 5, Half::Right},
        {"the last completed half, late in its period", 5, 5, 4, kRealTime, deadline(6) - 1, 6, 5, Half::Right},
        {"the half the cards are still playing", 6, 5, 5, kRealTime, deadline(6) - 50, 6, 6, Half::Ahead},
        {"two ahead", 7, 5, 6, kRealTime, deadline(5) + 30, 6, 6, Half::Ahead},
        {"any half before the first is completed", 0, -1, -1, kRealTime, deadline(0) - 1, 0, 0, Half::Ahead},
        {"one behind, the newer half signalled: a count that slipped", 4, 5, 3, kRealTime, deadline(5) + 30, 6, 5,
         Half::Behind},
        {"one behind, entered a hair after the deadline, the newer half not yet signalled", 4, 5, 3, kRealTime,
         deadline(5) + 3, 5, 5, Half::BehindAfterLateWakeUp},
        {"one behind after an overrun: its signal came after the callback before began", 4, 5, 3, kRealTime,
         deadline(5) + 9, 6, 4, Half::BehindAfterLateWakeUp},
        {"two behind: more than a period late for the first half not handed", 3, 5, 2, kRealTime, deadline(5) + 30,
         6, 4, Half::BehindAfterLateWakeUp},
        {"two behind, at the very deadline: a period late, not more", 3, 5, 2, kRealTime, deadline(5), 6, 4,
         Half::Behind},
        {"one behind, the half the callback before got again", 4, 5, 4, kRealTime, deadline(5) + 3, 5, 4,
         Half::Behind},
        {"three behind, an older half than the callback before got", 2, 5, 3, kRealTime, deadline(5) + 30, 6, 4,
         Half::Behind},
        {"ticked by hand: the tick's half", 5, 5, 4, kTicked, 0, 6, 5, Half::Right},
        {"ticked by hand: a half not yet ticked", 6, 5, 5, kTicked, 0, 6, 6, Half::Ahead},
        {"ticked by hand: nothing behind is excused", 3, 5, 2, kTicked, 0, 4, 3, Half::Behind},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cards_time::judge(c.handed, c.completed, c.previous, c.grid, c.entry, c.signalled,
                                    c.signalledBefore),
                  c.verdict);
    }
}

TEST(CardsTimeTest, AnIndexWithoutPositionIsTakenAsTheNearestHalfOfItsParity) {
    struct Case {
        const char* what;
        int32_t index;
        int64_t completed, previous, half;
    };
    // The index gives only parity: matching the completed half's parity yields it (index 1,
    // completed 5 gives 5), otherwise a neighbour, 4 when the previous callback got an older half
    // and 6 when it already got half 5. With completed 0 and index 1 the answer is 1, since half
    // -1 does not exist.
    const Case cases[] = {
        {"the cards' last", 1, 5, 4, 5},
        {"the other index after an older half: lagging", 0, 5, 3, 4},
        {"the other index after the cards' last itself: gone past", 0, 5, 5, 6},
        {"the other index before the second half: there is no half -1", 1, 0, -1, 1},
        {"nothing completed yet", 0, -1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cards_time::halfFromIndex(c.index, c.completed, c.previous), c.half);
    }
}

// Two outputs, 4 frames a half, 12 halves played: the host wrote half n (frames from n * 4)
// when it was handed n, and the card played it two halves later.
constexpr uint32_t kFrames = 4;
constexpr int kHalves = 12;

// Each sample packs its output above bit 24 and its frame below, so output 1, frame 5 is
// 0x02000005 and no two outputs or frames share a value here.
int32_t sample(int output, uint64_t frame) { return int32_t((output + 1) << 24 | int32_t(frame)); }

// Builds a clean run: captured half m of each output holds what the host wrote for half m - 2, and
// the first two captured halves are silent.
struct Session {
    std::vector<std::vector<int32_t>> captures{2};
    std::vector<HalfWrite> writes;
    Session() {
        for (int m = 0; m < kHalves; ++m)
            for (int k = 0; k < 2; ++k)
                for (uint32_t i = 0; i < kFrames; ++i)
                    captures[k].push_back(m < 2 ? 0 : sample(k, uint64_t(m - 2) * kFrames + i));
        // Each write is in time, starts at frame n * kFrames and carries playedBefore n + 1; cases
        // clear inTime or lower playedBefore.
        for (int n = 0; n < kHalves; ++n)
            writes.push_back(HalfWrite{true, uint64_t(n) * kFrames, uint64_t(n) + 1});
    }
    // Overwrites captured half m of output k with the samples of the frames from firstFrame on, as
    // if the card had played those.
    void play(int m, int k, uint64_t firstFrame) {
        for (uint32_t i = 0; i < kFrames; ++i)
            captures[k][m * kFrames + i] = sample(k, firstFrame + i);
    }
};

TEST(CardsTimeTest, PlaybackIsComparedForEveryHalfTheHostWroteInTime) {
    struct Case {
        const char* what;
        std::function<void(Session&)> happen;
        uint64_t compared, differ, notWritten, overwritten;
        std::vector<uint64_t> differPerOutput;
    };
    // Halves 0 to 9 are both written and captured two halves later: 10 halves times 4 frames times
    // 2 outputs is 80 frames.
    const uint64_t all = (kHalves - 2) * kFrames * 2;
    // In the last case output 1 is cut to 45 samples, 11 whole halves and one frame, so half 9,
    // captured in half 11, is left out for both outputs: 80 - 8 = 72.
    const Case cases[] = {
        {"every half written in time", [](Session&) {}, all, 0, 0, 0, {0, 0}},
        {"a dropout: half 3 never written, half 5 plays what its buffer held",
         [](Session& s) {
             // Half 3 late drops its 8 frames from the comparison and counts once as not written;
             // its captured slot, half 5, then holds half 1's frames without counting as a
             // difference.
             s.writes[3].inTime = false;
             s.play(5, 0, 1 * kFrames);
             s.play(5, 1, 1 * kFrames);
         },
         all - 2 * kFrames, 0, 1, 0, {0, 0}},
        {"one frame of one output wrong",
         [](Session& s) { s.captures[1][6 * kFrames + 2] ^= 1; }, all, 1, 0, 0, {0, 1}},
        {"half 7 plays the frames written for another half",
         [](Session& s) {
             // Captured half 7 should hold half 5's frames; giving it half 4's makes all 4 frames
             // of both outputs differ, 8 in all.
             s.play(7, 0, 4 * kFrames);
             s.play(7, 1, 4 * kFrames);
         },
         all, 2 * kFrames, 0, 0, {kFrames, kFrames}},
        {"half 7 written before the cards had taken half 5 from the same buffer",
         [](Session& s) {
             // A write before the cards had taken half 5 counts two halves as overwritten and
             // leaves their 16 frames out, so half 7's frames in captured halves 5 and 7 count as
             // no difference.
             s.writes[7].playedBefore = 5;
             s.play(5, 0, 7 * kFrames);
             s.play(7, 1, 7 * kFrames);
         },
         all - 4 * kFrames, 0, 0, 2, {0, 0}},
        {"nothing written in time",
         [](Session& s) {
             // With every write late nothing is compared, and all 10 halves that would have played
             // count as not written.
             for (HalfWrite& w : s.writes)
                 w.inTime = false;
         },
         0, 0, kHalves - 2, 0, {0, 0}},
        {"one output played a half less: only whole halves of every output count",
         [](Session& s) { s.captures[1].resize((kHalves - 1) * kFrames + 1); },
         all - 2 * kFrames, 0, 0, 0, {0, 0}},
    };
    // Each case builds a fresh Session, so no change carries into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        c.happen(s);
        // sample is passed as the expected value of each output and frame, the same function that
        // built the captures.
        const cards_time::Playback p = cards_time::comparePlayback(s.captures, kFrames, s.writes, sample);
        EXPECT_EQ(p.framesCompared, c.compared);
        EXPECT_EQ(p.framesDiffer, c.differ);
        EXPECT_EQ(p.halvesNotWritten, c.notWritten);
        EXPECT_EQ(p.halvesOverwritten, c.overwritten);
        EXPECT_EQ(p.differPerOutput, c.differPerOutput);
    }
}

}  // namespace
