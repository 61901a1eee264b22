// The simulated cards keep their own time: a card's DMA starts at the driver's run request and
// completes its halves a period apart from there, on the real-time clock too, whenever that
// clock was started. Hosts judge the driver's halves by this grid, so it has to hold.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "card/cards.h"
#include "sim_fixture.h"

namespace {

class SimClockTest : public SimFixture {
protected:
    // Runs one input channel of `card` (0 or 1), or stops it.
    static void run(int card, bool on) {
        const int32_t channel = card * kChannelsPerCard;
        CardsRunChannels(on ? 1 : 0, 1, &channel, 0, nullptr);
    }
    static int64_t halvesPlayed() { return int64_t(card().framesPlayed(0) / kFrames); }
    static void sleepPeriods(double periods) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(uint64_t(periods * double(kPeriodNs))));
    }
    static constexpr uint32_t kFrames = 256;
    static constexpr uint64_t kPeriodNs = 256ull * 1000000000ull / 48000ull;
};

// The cards' time: no half before the run, the first a whole period after it, then one a
// period; the same cards ticked by hand keep it too.
TEST_F(SimClockTest, HalvesAreDueAPeriodApartFromTheRunRequest) {
    startOver(2, kFrames, 48000);
    ASSERT_EQ(CardsOpen(), 1);
    ASSERT_EQ(CardsCount(), 2);
    EXPECT_EQ(card().runStartNs(), 0u);
    EXPECT_EQ(card().completedByGrid(sim::Simulator::nowNs()), 0);

    const uint64_t before = sim::Simulator::nowNs();
    run(0, true);
    const uint64_t after = sim::Simulator::nowNs();
    const uint64_t start = card().runStartNs();
    EXPECT_GE(start, before);
    EXPECT_LE(start, after);
    EXPECT_EQ(card().periodNs(), kPeriodNs);
    struct Case {
        uint64_t sinceRun;
        int64_t completed;
    };
    for (Case c : {Case{0, 0}, Case{kPeriodNs - 1, 0}, Case{kPeriodNs, 1}, Case{2 * kPeriodNs - 1, 1},
                   Case{5 * kPeriodNs + kPeriodNs / 2, 5}, Case{1000 * kPeriodNs, 1000}}) {
        SCOPED_TRACE(std::to_string(c.sinceRun) + " ns after the run");
        EXPECT_EQ(card().completedByGrid(start + c.sinceRun), c.completed);
    }
    EXPECT_EQ(card().completedByGrid(start - 1), 0);
    run(0, false);
    CardsClose();
}

// Only a run that starts a card while none runs restarts the cards' time: a second card
// joining a running one, or a channel added, leaves it.
TEST_F(SimClockTest, OnlyTheFirstCardToRunWhileNoneRunsRestartsTheCardsTime) {
    startOver(2, kFrames, 48000);
    ASSERT_EQ(CardsOpen(), 1);
    ASSERT_EQ(CardsCount(), 2);
    run(1, true);  // card 1 first: it starts the DMA
    const uint64_t first = card().runStartNs();
    EXPECT_NE(first, 0u);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    run(0, true);
    EXPECT_EQ(card().runStartNs(), first);
    const int32_t output = 0;
    CardsRunChannels(1, 0, nullptr, 1, &output);
    EXPECT_EQ(card().runStartNs(), first);
    run(1, false);  // card 0 still runs
    run(1, true);
    EXPECT_EQ(card().runStartNs(), first);

    run(0, false);
    run(1, false);
    CardsRunChannels(0, 0, nullptr, 1, &output);
    EXPECT_EQ(card().runStartNs(), first);  // stopping keeps the last run's time
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    run(0, true);
    EXPECT_GT(card().runStartNs(), first);
    run(0, false);
    CardsClose();
}

// The real-time clock completes no half before its deadline on the run's grid, and by the time
// it stops has completed every half due, whether it was started before the run (ticking on a
// grid of its own until then) or after it (owing the halves due since the run).
TEST_F(SimClockTest, TheRealTimeClockCompletesTheHalvesOnTheRunsGrid) {
    struct Case {
        const char* name;
        bool clockFirst;
    };
    for (Case c : {Case{"clock started half a period before the run", true},
                   Case{"clock started a period and a half after the run", false}}) {
        SCOPED_TRACE(c.name);
        startOver(2, kFrames, 48000);
        ASSERT_EQ(CardsOpen(), 1);
        ASSERT_EQ(CardsCount(), 2);
        if (c.clockFirst) {
            card().startClock();
            sleepPeriods(0.5);
            run(0, true);
        } else {
            run(0, true);
            sleepPeriods(1.5);
            card().startClock();
        }
        // A clock started after the run may have completed what it owed already, never more.
        EXPECT_LE(halvesPlayed(), card().completedByGrid(sim::Simulator::nowNs()));
        const uint64_t until = card().runStartNs() + 20 * kPeriodNs;
        uint64_t early = 0;
        for (uint64_t now = sim::Simulator::nowNs(); now < until; now = sim::Simulator::nowNs()) {
            const int64_t played = halvesPlayed();
            if (played > card().completedByGrid(sim::Simulator::nowNs()))
                ++early;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        EXPECT_EQ(early, 0u) << "halves completed before their deadline";
        const uint64_t stopping = sim::Simulator::nowNs();
        card().stopClock();
        const uint64_t stopped = sim::Simulator::nowNs();
        EXPECT_GE(halvesPlayed(), card().completedByGrid(stopping));
        EXPECT_LE(halvesPlayed(), card().completedByGrid(stopped));
        run(0, false);
        CardsClose();
    }
}

}  // namespace
