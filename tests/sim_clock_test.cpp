// The simulated cards keep their own time: a card's DMA starts at the driver's run request and
// completes its halves a period apart from there, on the real-time clock too, whenever that
// clock was started. Hosts judge the driver's halves by this grid, so it has to hold.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "card/cards.h"
#include "sim_fixture.h"
#include "simulator.h"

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
    // Until `until`, every 100 us: how often the cards had done more than was due by their grid
    // (`done()` against `due(now)`, read after it).
    template <class Done, class Due>
    static uint64_t timesAhead(uint64_t until, Done done, Due due) {
        uint64_t ahead = 0;
        for (uint64_t now = sim::Simulator::nowNs(); now < until; now = sim::Simulator::nowNs()) {
            const auto played = done();
            if (played > due(sim::Simulator::nowNs()))
                ++ahead;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return ahead;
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
        const uint64_t early = timesAhead(card().runStartNs() + 20 * kPeriodNs, [] { return halvesPlayed(); },
                                          [](uint64_t now) { return card().completedByGrid(now); });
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

// A card interrupts only while its DMA runs: on the clock's own time, idle cards signal nothing
// to an event registered with them (a driver that cleared its event before its run request
// would take such a signal for its run's first half), and a running one does.
TEST_F(SimClockTest, OnTheirOwnTimeOnlyRunningCardsSignal) {
    startOver(1, kFrames, 48000);
    ASSERT_EQ(CardsOpen(), 1);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(g_cards->setNotifyEvent(event, g_cards->slotFor(0)));
    card().startClock();
    sleepPeriods(4);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "an idle card signalled";
    run(0, true);
    EXPECT_EQ(WaitForSingleObject(event, 2000), static_cast<DWORD>(WAIT_OBJECT_0)) << "a running card never signalled";
    run(0, false);
    card().stopClock();
    g_cards->setNotifyEvent(nullptr, g_cards->slotFor(0));
    CloseHandle(event);
    CardsClose();
}

// The cards' period is their size over their rate, whatever changes either under the run: the
// grid takes the new period from the next half on, and counts on from where it stood.
TEST_F(SimClockTest, ANewRateOrSizeChangesTheCardsPeriodFromTheNextHalfOn) {
    struct Case {
        const char* name;
        int32_t rate;
        uint32_t frames;
    };
    for (Case c : {Case{"the cards take 96 kHz", 96000, kFrames}, Case{"the cards take 44.1 kHz", 44100, kFrames},
                   Case{"the cards take 512 frames", 48000, 512}, Case{"the cards take 128 frames", 48000, 128}}) {
        SCOPED_TRACE(c.name);
        startOver(1, kFrames, 48000);
        ASSERT_EQ(CardsOpen(), 1);
        run(0, true);
        card().startClock();
        sleepPeriods(4.5);
        const int64_t oldStart = int64_t(card().runStartNs());
        const int64_t oldPeriod = int64_t(card().periodNs());
        const uint64_t changing = sim::Simulator::nowNs();
        if (c.rate != 48000)
            card().setRateOnCard(0, c.rate);
        else
            card().setBufferFrames(0, c.frames);
        const uint64_t changed = sim::Simulator::nowNs();
        const int64_t period = int64_t(uint64_t(c.frames) * 1000000000ull / uint64_t(c.rate));
        ASSERT_EQ(int64_t(card().periodNs()), period);
        // The grid turns at the last edge of the old one the change found passed: the halves
        // due by then keep their deadlines, and the next is due a new period after that edge.
        const int64_t newStart = int64_t(card().runStartNs());
        const int64_t turn = (oldStart - newStart) / (period - oldPeriod);
        EXPECT_EQ(newStart + turn * period, oldStart + turn * oldPeriod) << "the grids meet at an edge";
        EXPECT_GE(turn, (int64_t(changing) - oldStart) / oldPeriod) << "a half lost at the change";
        EXPECT_LE(turn, (int64_t(changed) - oldStart) / oldPeriod) << "a half repeated at the change";
        const uint64_t from = sim::Simulator::nowNs();
        EXPECT_EQ(card().completedByGrid(from + 10 * uint64_t(period)), card().completedByGrid(from) + 10);

        // The clock completes them on the new grid: none before its deadline, all by the stop.
        // Halves before the turn are of the old size, those after it of the new.
        auto framesDue = [&](uint64_t now) {
            const int64_t due = card().completedByGrid(now);
            return uint64_t(std::min(due, turn)) * kFrames + uint64_t(std::max<int64_t>(due - turn, 0)) * c.frames;
        };
        const uint64_t early =
            timesAhead(from + 20 * uint64_t(period), [] { return card().framesPlayed(0); }, framesDue);
        EXPECT_EQ(early, 0u) << "halves completed before their deadline";
        const uint64_t stopping = sim::Simulator::nowNs();
        card().stopClock();
        const uint64_t stopped = sim::Simulator::nowNs();
        EXPECT_GE(card().framesPlayed(0), framesDue(stopping));
        EXPECT_LE(card().framesPlayed(0), framesDue(stopped));
        run(0, false);
        CardsClose();
    }
}

// A card that stops never stops the computer's clock: the counter the driver reads goes on
// when the cards' clock stops, and when they stall, fail and leave the bus; and a count a
// test holds in hand stays where the test put it through all of that.
TEST_F(SimClockTest, TheComputersCounterGoesOnWhateverTheCardsDo) {
    auto counter = [] {
        LARGE_INTEGER now;
        card().driverTime(now);
        return now.QuadPart;
    };
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const int64_t tenMs = frequency.QuadPart / 100;
    for (bool inHand : {false, true}) {
        SCOPED_TRACE(inHand ? "the counter in the test's hand" : "the counter on real time");
        startOver(2, kFrames, 48000);
        if (inHand)
            card().setTime(12345);
        else
            card().useRealTime();
        sim::StagingPlan plan;
        plan.stallMs = 2;
        plan.stallEveryMs = 4;
        plan.vanishAfterMs = 30;
        card().stage(plan);
        ASSERT_EQ(CardsOpen(), 1);
        card().setFault(1, CmdQueryBusy, sim::Fault::CallFails);
        card().startClock();
        run(0, true);
        for (int step = 0; step < 3; ++step) {
            SCOPED_TRACE(step == 0 ? "streaming, stalling, failing" : step == 1 ? "clock stopped" : "cards gone");
            if (step == 1)
                card().stopClock();
            if (step == 2) {
                // On real time the cards leave the bus on time, on a count held in hand never.
                card().startClock();
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                card().stopClock();
                EXPECT_EQ(card().cardCount(), inHand ? 2 : 0) << "the cards on the bus";
            }
            const int64_t first = counter();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const int64_t second = counter();
            if (inHand) {
                EXPECT_EQ(first, 12345);
                EXPECT_EQ(second, 12345);
            } else {
                EXPECT_GE(second - first, tenMs);
                LARGE_INTEGER system;
                QueryPerformanceCounter(&system);
                EXPECT_GE(system.QuadPart, second) << "the driver reads the same counter";
            }
        }
        EXPECT_EQ(card().counterInHand(), inHand);
        CardsClose();
    }
}

}  // namespace
