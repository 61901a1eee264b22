// The count of periods behind each wake-up of the period thread, against a model of the
// card and the thread: the card signals a period apart by its own crystal; a signal that
// finds the event set is merged; the thread wakes some time after a signal when it waits,
// and at once when a signal came while it was busy. Without dropouts the count never runs
// ahead of the card, however late a wake-up comes, over hours of drift. Around a dropout it
// can be off by one only where the callback ended within a hair of a period's edge (the
// clock cannot tell one side from the other there), and is right again at the next wake-up.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>
#include <algorithm>

#include "period_clock.h"

namespace {

constexpr double kTicksPerSecond = 1e7;

struct Scenario {
    const char* name;
    double frames;
    double rate;
    double drift;           // the card's period is the nominal one times (1 + drift)
    double seconds;
    double latencyMax;      // wake-up after a signal, in periods, when the thread waited
    double busyMax;         // the callback's length, in periods
    double lateChance;      // a wake-up comes late (but before the next signal) this often
    double overrunChance;   // a callback runs over several periods this often
    bool expectLoss;        // whether the scenario loses signals at all
};

struct Result {
    uint64_t wakeUps = 0;
    uint64_t signals = 0;
    uint64_t lost = 0;     // signals that found the event set
    uint64_t ahead = 0;    // wake-ups after which more periods were counted than signalled
    uint64_t farAhead = 0;  // ... by more than one
    uint64_t behind = 0;   // wake-ups after which a merged signal was still uncounted
    uint64_t farBehind = 0;  // ... more than one
};

Result run(const Scenario& s, uint32_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double nominal = s.frames / s.rate * kTicksPerSecond;
    const double period = nominal * (1.0 + s.drift);
    PeriodClock clock;
    clock.restart(nominal);

    Result r;
    uint64_t countedSum = 0;
    double start = 123456789.0;  // the card's first signal comes a period after this
    uint64_t consumed = 0;       // signals up to here were taken by earlier wake-ups
    double parked = start;       // the thread is back at its wait from here on
    const uint64_t total = static_cast<uint64_t>(s.seconds * s.rate / s.frames);
    while (consumed < total) {
        // The first signal not yet taken, and whether it came while the thread was busy.
        const double next = start + double(consumed + 1) * period;
        double wake;
        if (next <= parked) {
            wake = parked;  // it was set already: the wait returns at once
        } else {
            double latency = unit(random) * s.latencyMax * nominal;
            if (unit(random) < s.lateChance)
                latency = (0.3 + 0.69 * unit(random)) * period;  // late, but before the next
            wake = next + latency;
        }
        // Signals up to the wake-up are the ones it takes.
        const uint64_t upTo = static_cast<uint64_t>((wake - start) / period);
        const uint64_t taken = upTo - consumed;
        r.lost += taken - 1;
        consumed = upTo;
        ++r.wakeUps;
        r.signals += taken;
        const uint32_t counted = clock.periodsAt(static_cast<int64_t>(wake));
        countedSum += counted;
        r.ahead += countedSum > r.signals;
        r.farAhead += countedSum > r.signals + 1;
        r.behind += countedSum < r.signals;
        r.farBehind += countedSum + 1 < r.signals;
        double busy = unit(random) * s.busyMax * nominal;
        if (unit(random) < s.overrunChance)
            busy = (1.0 + unit(random) * 4.0) * period;
        parked = wake + busy;
    }
    return r;
}

TEST(PeriodClockTest, EveryWakeUpCountsTheSignalsItTookAndNothingElse) {
    const Scenario scenarios[] = {
        {"on time, 256 frames at 48 kHz", 256, 48000, 0, 60, 0.05, 0.5, 0, 0, false},
        {"late wake-ups that lose nothing, 64 frames at 48 kHz", 64, 48000, 0, 60, 0.05, 0.3, 0.2, 0, false},
        {"callbacks that overrun, 64 frames at 48 kHz", 64, 48000, 0, 60, 0.05, 0.5, 0, 0.01, true},
        {"overruns and late wake-ups, 128 frames at 96 kHz", 128, 96000, 0, 60, 0.05, 0.5, 0.1, 0.01, true},
        {"a card 100 ppm fast for an hour", 64, 48000, -100e-6, 3600, 0.05, 0.5, 0.01, 0.001, true},
        {"a card 100 ppm slow for an hour", 64, 48000, 100e-6, 3600, 0.05, 0.5, 0.01, 0.001, true},
        {"a card 100 ppm slow for an hour, on time", 256, 192000, 100e-6, 3600, 0.02, 0.3, 0, 0, false},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        const Result r = run(s, 20261212);
        SCOPED_TRACE(std::to_string(r.wakeUps) + " wake-ups, " + std::to_string(r.signals) + " signals, " +
                     std::to_string(r.lost) + " lost, " + std::to_string(r.behind) + " behind");
        EXPECT_EQ(r.farAhead, 0u);
        EXPECT_EQ(r.farBehind, 0u);
        if (s.expectLoss) {
            EXPECT_GT(r.lost, 0u) << "the scenario must lose signals to show anything";
            EXPECT_LE((r.behind + r.ahead) * 100, r.lost) << "more than one dropout in a hundred counted off by one";
        } else {
            EXPECT_EQ(r.lost, 0u);
            EXPECT_EQ(r.behind, 0u);
            EXPECT_EQ(r.ahead, 0u) << "a period counted that the card never completed";
        }
    }
}

// Overruns of a known length, each followed by on-time periods.
TEST(PeriodClockTest, AnOverrunOfKPeriodsCountsKPeriodsAtTheNextWakeUp) {
    for (double rate : {44100.0, 48000.0, 192000.0}) {
        for (uint32_t k : {1u, 2u, 3u, 10u}) {
            SCOPED_TRACE(std::to_string(k) + " periods at " + std::to_string(rate));
            const double p = 256.0 / rate * kTicksPerSecond;
            PeriodClock clock;
            clock.restart(p);
            double t = 1000.0;
            for (int i = 0; i < 5; ++i, t += p)
                ASSERT_EQ(clock.periodsAt(static_cast<int64_t>(t + 0.02 * p)), 1u);
            // The callback of the signal at t - p runs until k periods and a bit later.
            const double end = t - p + (k + 0.5) * p;
            EXPECT_EQ(clock.periodsAt(static_cast<int64_t>(end)), k);
            const double after = t - p + (k + 1) * p;
            EXPECT_EQ(clock.periodsAt(static_cast<int64_t>(after + 0.02 * p)), 1u);
        }
    }
}

}  // namespace

// The kernel side may deliver a signal late although the card completed its half on time:
// the card's halves end a period apart; a signal goes out at the later of its half's end and
// the delivering thread's own late wake-ups, which then catch up in a bunch. The wake-ups
// count by the clock the halves the card has completed, and the late signals of those are
// taken without a period: over the run the count is the card's, and it never runs ahead of
// the halves completed by more than one (for the one period in which a late signal comes
// within the last eighth of a period).
TEST(PeriodClockTest, LateSignalsInBunchesAreNotCountedTwice) {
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
            at += unit(random) < 0.01 ? unit(random) * 3.0 * p : unit(random) * 0.05 * p;
            if (n > 1)
                at = std::max(at, delivered[n - 2] + 1.0);
            delivered[n - 1] = at;
            deliverer = at + 0.02 * p;
        }
        PeriodClock clock;
        clock.restart(p);
        uint64_t taken = 0, counted = 0, ahead = 0, farAhead = 0;
        double parked = 0.0;
        while (taken < halves) {
            const double latency = unit(random) < 0.02 ? unit(random) * 1.5 * p : unit(random) * 0.03 * p;
            const double wake = std::max(delivered[taken], parked) + latency;
            while (taken < halves && delivered[taken] <= wake)
                ++taken;
            const uint32_t periods = clock.periodsAt(static_cast<int64_t>(wake));
            counted += periods;
            const uint64_t completed = static_cast<uint64_t>(wake / p);
            ahead += counted > completed;
            farAhead += counted > completed + 1;
            parked = wake + (periods > 0 ? 0.3 * p * unit(random) : 0.0);
        }
        EXPECT_EQ(counted, halves);
        EXPECT_EQ(farAhead, 0u);
        EXPECT_LE(ahead * 100, halves) << ahead << " wake-ups counted a half the card had not completed";
    }
}

// A count that slipped a period does not stay slipped: the wake-ups of a steady stream all
// come a period off the edge the count expects, and the clock takes the period back.
// Here the wake-ups are slow for long enough to raise the edge, two signals merge, and the
// next wake-up is quick: early against the raised edge while a period is still owed, it
// is taken for a late signal, and the count is one behind the card from there on.
TEST(PeriodClockTest, ACountThatSlippedAPeriodComesBackInStep) {
    const double p = 1000.0;
    PeriodClock clock;
    clock.restart(p);
    uint64_t counted = clock.periodsAt(0);
    auto wakeAt = [&](uint64_t half, double latency) {
        counted += clock.periodsAt(static_cast<int64_t>(double(half) * p + latency * p));
    };
    for (uint64_t half = 1; half <= 600; ++half)
        wakeAt(half, 0.2);
    ASSERT_EQ(counted, 601u);
    wakeAt(602, 0.2);  // the signals of 601 and 602 merged
    ASSERT_EQ(counted, 603u);
    wakeAt(603, 0.0);
    ASSERT_EQ(counted, 603u) << "the slip this test is about did not happen";
    uint64_t behind = 0;
    for (uint64_t half = 604; half <= 700; ++half) {
        wakeAt(half, 0.001);
        behind += counted < half + 1;
    }
    EXPECT_EQ(counted, 701u);
    EXPECT_LE(behind, 40u);
}
