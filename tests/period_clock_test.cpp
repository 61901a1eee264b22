// The count of periods behind each wake-up of the period thread, against a model of the
// cards and the thread (tests/period_scenarios.h): every row of transients, the period clock
// beside a thread that counts one period per wake-up. The clock never hands a half the cards
// have not completed, is never wrong where counting signals is right, makes nothing up where
// nothing was lost, and is in step again once the wake-ups have been calm for 256 periods.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "period_clock.h"
#include "period_scenarios.h"

namespace {

constexpr double kTicksPerSecond = 1e7;
// For the periods of a thousand ticks below: a millisecond each.
constexpr double kMegahertz = 1e6;

struct RowResult {
    scenarios::Tally clock;
    scenarios::Tally signals;  // one period per wake-up
};

RowResult runModel(const scenarios::Scenario& s, uint32_t seed) {
    const double tick = s.frames / s.rate * kTicksPerSecond;
    const double ranAt = 123456789.0;
    PeriodClock clock;
    clock.start(tick, static_cast<int64_t>(ranAt), 0.0, kTicksPerSecond);
    scenarios::Run run(s, tick, ranAt, seed);
    RowResult r;
    uint64_t counted = 0, signalled = 0;
    bool called = true;
    const uint64_t tailFrom = s.callbacks + scenarios::Run::kCalmTail - 256;
    while (!run.done()) {
        const bool inTail = run.index() >= tailFrom;
        const scenarios::Wake w = run.next(called);
        const uint32_t periods = clock.periodsAt(static_cast<int64_t>(w.at), static_cast<int64_t>(w.parkedAt));
        called = periods > 0;
        if (called) {
            counted += periods;
            r.clock.add(counted, w.completed, periods, inTail, w.waited);
        }
        ++signalled;
        r.signals.add(signalled, w.completed, 1, inTail, w.waited);
    }
    return r;
}

void printRow(const scenarios::Scenario& s, const RowResult& r) {
    std::printf("| %s | %llu | %llu / %llu / %llu | %llu / %llu |\n", s.name.c_str(),
                (unsigned long long)r.clock.callbacks, (unsigned long long)r.clock.wrongHalves,
                (unsigned long long)r.clock.wrongPositions, (unsigned long long)r.clock.corrections,
                (unsigned long long)r.signals.wrongHalves, (unsigned long long)r.signals.wrongPositions);
}

TEST(PeriodClockTest, EveryRowOfTransientsIsCountedByTheCardsTime) {
    // PLV3_HOUR=1 runs the drift rows for a whole hour of card time (some seconds).
    const bool hour = std::getenv("PLV3_HOUR") != nullptr;
    std::printf("| row | callbacks | clock: wrong halves / positions / corrections | signals: wrong halves / positions |\n");
    for (const scenarios::Scenario& s : scenarios::table(hour)) {
        SCOPED_TRACE(s.name);
        const RowResult r = runModel(s, 20261213);
        printRow(s, r);
        // Ahead only where a row allows wrong halves at all: an overrun's own wake-up, found
        // pending, on cards slower than our counter between two confirmations of the line.
        EXPECT_LE(r.clock.ahead, s.allowedWrong) << "a half handed before the cards completed it";
        EXPECT_EQ(r.clock.wrongAtEnd, 0u) << "not in step after 256 calm periods";
        EXPECT_LE(r.clock.wrongPositions, r.signals.wrongPositions + s.allowedWrong)
            << "worse than counting signals";
        EXPECT_LE(r.clock.wrongPositions, s.allowedWrong);
        EXPECT_EQ(r.clock.wrongWaited, 0u) << "wrong where the thread waited for its signal: outside any overrun";
        if (!s.loses) {
            EXPECT_EQ(r.clock.corrections, 0u) << "periods made up where nothing was lost";
        }
    }
}

// The kernel side may deliver a signal late although the card completed its half on time:
// the card's halves end a period apart; a signal goes out at the later of its half's end and
// the delivering thread's own late wake-ups, which then catch up one signal at a time. The
// wake-ups count by time the halves the card has completed, and the late signals of those are
// taken without a period: the count is the card's, and never ahead of it.
TEST(PeriodClockTest, LateSignalsOfHalvesCountedByTimeAreNotCountedTwice) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 random(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const double p = 64.0 / 48000.0 * kTicksPerSecond;
        const uint64_t halves = 200000;
        std::vector<double> delivered(halves);
        double deliverer = 0.0;  // the delivering thread is free again from here on
        for (uint64_t n = 1; n <= halves; ++n) {
            double at = std::max(double(n) * p, deliverer);
            at += unit(random) < 0.01 ? unit(random) * 0.8 * p : unit(random) * 0.05 * p;
            if (n > 1)
                at = std::max(at, delivered[n - 2] + 1.0);
            delivered[n - 1] = at;
            deliverer = at + 0.02 * p;
        }
        PeriodClock clock;
        clock.start(p, 1, 0.0, kTicksPerSecond);
        uint64_t taken = 0, counted = 0, ahead = 0, wrong = 0;
        double parked = 0.0;
        while (taken < halves) {
            const double latency = unit(random) * 0.03 * p;
            const double wake = std::max(delivered[taken], parked) + latency;
            while (taken < halves && delivered[taken] <= wake)
                ++taken;
            const uint32_t periods = clock.periodsAt(static_cast<int64_t>(wake), static_cast<int64_t>(parked));
            counted += periods;
            const uint64_t completed = static_cast<uint64_t>((wake - 1) / p);
            if (periods > 0) {
                ahead += counted > completed;
                wrong += counted != completed;
            }
            parked = wake + (periods > 0 ? 0.3 * p * unit(random) : 0.0);
        }
        // A late signal that comes within a few hundredths of a period of the next half's end is
        // taken for that half's own (the line may run that little late): the next half is handed
        // a hair early, once.
        EXPECT_LE(ahead * 10000, halves) << ahead << " callbacks handed a half before its end";
        EXPECT_LE(wrong * 100, halves) << wrong << " callbacks off the cards' count";
        EXPECT_LE(counted, halves + 1);
        EXPECT_GE(counted + 1, halves);
    }
}

// After a quiet of seconds (the machine slept) the cards' time is not known: the first wake-up
// is an edge, nothing made up, and the clock then counts as ever. A signal just short of the
// next edge right after a merged count may be that edge's own or a late one of the merged half:
// within what the line may run late, it is counted. A period of no length counts signals.
TEST(PeriodClockTest, WithoutTheCardsStartTheFirstWakeUpIsAnEdge) {
    const double p = 1000.0;
    PeriodClock clock;
    clock.start(p, 0, 0.0, kMegahertz);
    EXPECT_EQ(clock.periodsAt(1'020, 500), 1u);
    EXPECT_EQ(clock.periodsAt(5'000'000, 1'500), 1u) << "five seconds later: nothing made up";
    EXPECT_TRUE(clock.startedAgain());
    EXPECT_EQ(clock.periodsAt(5'001'020, 5'000'500), 1u);
    EXPECT_FALSE(clock.startedAgain());
    EXPECT_EQ(clock.periodsAt(5'003'010, 5'001'500), 2u) << "a merged signal";
    EXPECT_EQ(clock.periodsAt(5'003'990, 5'003'500), 1u) << "a signal just short of the next edge: its half has ended";
    // A counter that jumped back under the clock (or cards that are not the run's): no signal
    // comes before the line's latest edge, and the clock starts again from the wake-up.
    PeriodClock jumped;
    jumped.start(p, 9'000'000, 0.0, kMegahertz);
    EXPECT_EQ(jumped.periodsAt(5'000'000, 0), 1u);
    EXPECT_EQ(jumped.periodsAt(5'001'010, 5'000'500), 1u);
    EXPECT_EQ(jumped.periodsAt(5'002'010, 5'001'500), 1u);
    PeriodClock unknown;
    unknown.start(0.0, 1000, 0.0, kMegahertz);
    EXPECT_EQ(unknown.periodsAt(900000000, 0), 1u);
    EXPECT_EQ(unknown.periodsAt(900000001, 0), 1u);
}

// The thread is readied by one signal but runs (and reads the counter) late; a second signal
// for halves completed meanwhile sets the event again, and the next wait finds it pending
// in the last tenth before the next edge, or closer. Its halves were counted by time already.
TEST(PeriodClockTest, ASignalFoundPendingThatTheWakeUpBeforeCountedIsNotCountedAgain) {
    const double p = 1000.0;
    struct Case {
        const char* what;
        double found;  // when the thread, back at its wait, finds a signal pending (periods)
        bool again;    // the second signal of counted halves, or the signal of a half that ended
    };
    for (const Case& c : {Case{"the second signal of counted halves", 204.90, true},
                          Case{"the second signal, 0.06 short of the line's next edge", 204.96, true},
                          Case{"a half that ended in the callback", 205.004, false}}) {
        SCOPED_TRACE(c.what);
        PeriodClock clock;
        clock.start(p, 0, 0.0, kMegahertz);
        int64_t t = 0;
        for (int n = 1; n <= 200; ++n) {  // calm, the line confirmed
            t = int64_t(n * p + 20);
            ASSERT_EQ(clock.periodsAt(t, t - int64_t(0.7 * p)), 1u);
        }
        // Halves 201 to 204 end; the wake-up reads the counter at 204.73 and counts them. Back at
        // its wait a moment later, the thread finds the second signal, set at 204.73, or (the
        // callback ran past 205) half 205's.
        ASSERT_EQ(clock.periodsAt(int64_t(204.73 * p), int64_t(200.3 * p)), 4u);
        EXPECT_EQ(clock.periodsAt(int64_t(c.found * p), int64_t((c.found - 0.01) * p)), c.again ? 0u : 1u);
        // The next wake-up, at 206.02, stands for 205 and 206, or for 206 where 205 was counted.
        EXPECT_EQ(clock.periodsAt(int64_t(206.02 * p), int64_t(205.5 * p)), c.again ? 2u : 1u) << "in step after it";
    }
}

// A deferred call in the kernel that was held up for ten periods catches up on every half it
// missed, one signal each: the first wake-up counts them all by time, the rest are none.
TEST(PeriodClockTest, ABurstOfLateSignalsCountsOnceByTime) {
    const double p = 1000.0;
    PeriodClock clock;
    clock.start(p, 0, 0.0, kMegahertz);
    for (int n = 1; n <= 200; ++n)  // the cards ran at 0: their first half ends at 1
        ASSERT_EQ(clock.periodsAt(int64_t(n * p + 20), int64_t(n * p - 500)), 1u);
    EXPECT_EQ(clock.periodsAt(int64_t(210.30 * p), int64_t(200.5 * p)), 10u);
    for (int k = 1; k <= 9; ++k)
        EXPECT_EQ(clock.periodsAt(int64_t((210.30 + 0.01 * k) * p), int64_t((210.30 + 0.01 * k) * p - 2)), 0u)
            << "late signal " << k;
    EXPECT_EQ(clock.periodsAt(int64_t(211.02 * p), int64_t(210.5 * p)), 1u);
}

}  // namespace
