// The period clock through composed episodes (tests/period_episodes.h): fixed seeds of the
// generator, and every row that once put it off. After any episode the count is right again
// once the wake-ups have been calm for 256 periods, it is never worse than counting signals,
// and it makes nothing up where nothing was lost.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "period_episode_rows.h"

namespace {

std::string verdict(const episodes::Outcome& o) {
    return "clock wrong " + std::to_string(o.clock.wrong) + " (ahead " + std::to_string(o.clock.ahead) +
           ", corrections " + std::to_string(o.clock.corrections) + ", in the calm tail " +
           std::to_string(o.clock.wrongAtEnd) + "), signals wrong " + std::to_string(o.signals.wrong);
}

void expectSound(const episodes::Episode& e) {
    const episodes::Outcome o = episodes::run(e);
    EXPECT_FALSE(o.endsWrong()) << "off after the calm tail: " << verdict(o) << "\n" << episodes::row(e);
    EXPECT_FALSE(o.worseThanSignals()) << "worse than counting signals: " << verdict(o) << "\n" << episodes::row(e);
    EXPECT_FALSE(o.correctedForNothing()) << "periods made up where none was lost: " << verdict(o) << "\n"
                                          << episodes::row(e);
}

TEST(PeriodEpisodesTest, EveryRowThatOncePutTheCountOffIsCountedRight) {
    for (const episodes::Episode& e : episodes::rows()) {
        SCOPED_TRACE(e.name);
        expectSound(e);
    }
}

// A callback that overran and ended a tick after a half's end: its wake-up finds one signal
// pending for the halves it ran over, the last of them complete only by a tick, and the line
// runs late by up to its doubt. Early in a run (the period not yet measured, the line unsure by
// more) one such overrun in seven was counted a half short for good; in a run's first window,
// which has no window of prompt wake-ups before it to settle the question, 140 of the 1,080
// here with 8 or 20 calm periods before. Across the draws of the calm around it, a run's start
// or a measured period before it, and buffer sizes.
TEST(PeriodEpisodesTest, AnOverrunEndingJustAfterAHalfIsCountedOnceTheSignalsAfterItCome) {
    for (const uint32_t lead : {8u, 20u, 32u, 1000u})
        for (const double frames : {64.0, 128.0, 512.0})
            for (const double late : {1.0, -1.0, 100.0})
                for (uint64_t seed = 1; seed <= 60; ++seed) {
                    const episodes::Episode e{"", frames, 88200, 3.579545e6, 0, 0, 0.03, seed,
                                              {{episodes::Kind::Calm, lead, 0.05},
                                               {episodes::Kind::Overrun, 1, double(1 + seed % 9), late}}};
                    SCOPED_TRACE(episodes::row(e));
                    expectSound(e);
                }
}

// The same overrun amid load: wake-ups that come most of a period after their signals also land
// near the line's next edge, and one of them taken for the half an overrun took would leave the
// count a half ahead for good. Also when the overrun's own wake-up came promptly and pinned the
// line to the cards.
TEST(PeriodEpisodesTest, AnOverrunAmidLoadIsNotGivenAHalfItDidNotTake) {
    for (const uint32_t lead : {32u, 1000u})
        for (const double load : {0.5, 0.8})
            for (const double late : {-1.0, 1.0, -0.01, -0.03, -0.1})
                for (uint64_t seed = 1; seed <= 20; ++seed) {
                    const double period = 128 / 48000.0 * 1e7;
                    const episodes::Episode e{
                        "", 128, 48000, 1e7, 0, 0, 0.05, seed,
                        {{episodes::Kind::Calm, lead, 0.05},
                         {episodes::Kind::Load, 300, load, load + 0.1},
                         {episodes::Kind::Overrun, 1, double(1 + seed % 5), std::abs(late) < 1 ? late * period : late},
                         {episodes::Kind::Load, 200, load, load + 0.1}}};
                    SCOPED_TRACE(episodes::row(e));
                    expectSound(e);
                }
    // After calm, an overrun that ends just before a half, then a wake-up or two most of a
    // period late (a jittery system's): no wrong half at all.
    for (const uint32_t lead : {64u, 1000u})
        for (const double late : {0.85, 0.95})
            for (const double before : {-0.005, -0.02, -0.05})
                for (uint64_t seed = 1; seed <= 30; ++seed) {
                    const double period = 64 / 48000.0 * 1e7;
                    const episodes::Episode e{"", 64, 48000, 1e7, 0, 0, 0.05, seed,
                                              {{episodes::Kind::Calm, lead, 0.05},
                                               {episodes::Kind::Overrun, 1, double(1 + seed % 3), before * period},
                                               {episodes::Kind::Load, uint32_t(1 + seed % 2), late, late + 0.04}}};
                    SCOPED_TRACE(episodes::row(e));
                    const episodes::Outcome o = episodes::run(e);
                    EXPECT_EQ(o.clock.ahead, 0u) << verdict(o);
                    expectSound(e);
                }
}

// A burst of held signals, then load of most of a period (what holds a kernel's deferred calls
// often holds the thread too): the own signal of a half, coming most of a period late, lands
// short of the line's edge as a late one of the burst would, and may be taken for one; the
// load's wake-ups after it then come as far short of their edges as a half given back would
// have them. Where a late signal of the burst had been counted as a period just before, that
// drop squared the count, and giving it back left the count a half ahead for good.
TEST(PeriodEpisodesTest, LoadRightAfterABurstIsNotGivenAHalfBack) {
    for (const uint32_t lead : {32u, 1000u})
        for (const double hold : {2.3, 4.2, 6.9})
            for (const double spacing : {1e-6, 0.1, 0.25})
                for (const double load : {0.7, 0.8, 0.85})
                    for (uint64_t seed = 1; seed <= 20; ++seed) {
                        const episodes::Episode e{"", 64, 48000, 1e7, 0, 0, 0.05, seed,
                                                  {{episodes::Kind::Calm, lead, 0.05},
                                                   {episodes::Kind::LateBurst, 1, hold, spacing},
                                                   {episodes::Kind::Load, 40, load, load + 0.1}}};
                        SCOPED_TRACE(episodes::row(e));
                        expectSound(e);
                    }
}

// A callback that overran and ended near a half's end, then callbacks of nearly a period: each
// wake-up after it finds its signal pending just short of the line's next edge, the late signal
// of the half the overrun's wake-up counted by time or the next half's own. Each was told from a
// period with the spread of prompt wake-ups to spare; counted, it put the line down there, the
// next came as short of the moved line and was counted too, and so on: 184 of the 720 here with
// callbacks 0.03 and 0.05 of a period short were worse than counting signals, and 148 of all
// 1,440 ended a half ahead for good, the line walked a whole period early. Within a hundredth or
// two of a period of the edge the pending signal is the next half's about as often as a late one
// (the line runs late by up to its doubt): a callback or two may go either way (13 of the 720).
TEST(PeriodEpisodesTest, CallbacksOfNearlyAPeriodAfterAnOverrunAreNotCountedAhead) {
    for (const double shorter : {-0.01, -0.02, -0.03, -0.05})
        for (const double frames : {64.0, 128.0, 512.0})
            for (const double late : {1.0, -1.0, 30.0, -30.0})
                for (const uint32_t callbacks : {3u, 8u, 40u})
                    for (uint64_t seed = 1; seed <= 10; ++seed) {
                        const episodes::Episode e{"", frames, 88200, 3.579545e6, 0, 0, 0.05, seed,
                                                  {{episodes::Kind::Calm, 1000, 0.05},
                                                   {episodes::Kind::Overrun, 1, 2, late},
                                                   {episodes::Kind::NearWhole, callbacks, shorter}}};
                        SCOPED_TRACE(episodes::row(e));
                        if (shorter <= -0.03) {
                            expectSound(e);
                            continue;
                        }
                        const episodes::Outcome o = episodes::run(e);
                        EXPECT_FALSE(o.endsWrong()) << verdict(o);
                        EXPECT_FALSE(o.correctedForNothing()) << verdict(o);
                    }
}

// A run request that took most of a period or more, the cards starting at its end (as under
// Wine), a few calm periods, then a signal the kernel held for a couple of periods: the line is
// on the cards but unsure by the whole request of where they started, and the wait for the held
// signal is as long as a stall's. Counted as a stall, by the latest half that doubt allowed, it
// put a callback a half ahead in 218 of these 720 and left the count there for good in 9; a few
// calm wake-ups that waited already tell that the line runs no later than prompt wake-ups come
// (36 with a half ahead at some callback then; 17 of as many with the run request prompt).
TEST(PeriodEpisodesTest, AHeldSignalAfterASlowRunRequestIsNotCountedAhead) {
    for (const double early : {0.5, 0.93, 1.3})
        for (const uint32_t calm : {8u, 16u, 24u})
            for (const double hold : {1.6, 2.0, 2.5, 3.2})
                for (uint64_t seed = 1; seed <= 20; ++seed) {
                    const episodes::Episode e{"", 64, 48000, 1e7, 0, 0, 0.05, seed,
                                              {{episodes::Kind::Calm, calm, 0.05},
                                               {episodes::Kind::LateBurst, 1, hold, 1e-6}},
                                              early};
                    SCOPED_TRACE(episodes::row(e));
                    expectSound(e);
                }
}

// The same start on a loaded machine (traced under Wine, 64 frames): the wake-ups before the held
// signal come a tenth of a period or more after their halves, which says nothing of the line's
// doubt, and the held signal was counted by the latest half the whole run request allowed. The
// line, pinned there most of a period early, left the count a half ahead for good: 132 of these
// 320 before. On a line as late as that, those wake-ups would have come most of a period after
// their halves.
TEST(PeriodEpisodesTest, AHeldSignalAfterASlowRunRequestUnderLoadIsNotCountedAhead) {
    for (const double early : {0.7, 0.9})
        for (const uint32_t lead : {2u, 3u})
            for (const double late : {0.1, 0.15})
                for (const double hold : {3.03, 5.03})
                    for (uint64_t seed = 1; seed <= 20; ++seed) {
                        const episodes::Episode e{"", 64, 48000, 1e7, 0, 0, 0.05, seed,
                                                  {{episodes::Kind::Load, lead, late, late + 0.02},
                                                   {episodes::Kind::LateBurst, 1, hold, 1e-6}},
                                                  early};
                        SCOPED_TRACE(episodes::row(e));
                        expectSound(e);
                    }
}

// Prompt wake-ups that come in stretches: a thread's first hundred a few hundredths of a period
// slower than the rest (as a jittery system's are: under Wine at 64 frames, every run), then
// calm, with now and then a wake-up over a period late. A period fitted over the run's first
// hundred-odd halves is tilted by hundreds of parts per million by such a step; the line ran
// early on it, lifts kept it near the wake-ups, and its distance to the fit, taken for load, let
// the late wake-ups count a half more: more than half of these ended ahead for good.
TEST(PeriodEpisodesTest, AThreadSlowerInItsFirstWakeUpsLeavesTheLineOnTheCards) {
    for (const double slower : {0.02, 0.035, 0.05})
        for (const double frames : {64.0, 256.0})
            for (uint64_t seed = 1; seed <= 100; ++seed) {
                std::vector<episodes::Segment> segments{{episodes::Kind::Load, 100, slower, slower + 0.01},
                                                        {episodes::Kind::Calm, 1500, 0.05}};
                for (int k = 0; k < 4; ++k) {
                    const double late = 1.2 + 0.05 * k;
                    segments.push_back({episodes::Kind::Load, 1, late, late});
                    segments.push_back({episodes::Kind::Calm, 700, 0.05});
                }
                const episodes::Episode e{"", frames, 48000, 1e7, 0, 0, 0.05, seed, segments};
                SCOPED_TRACE(episodes::row(e));
                expectSound(e);
            }
}

// The generator's first 4,000 seeds, as the search runs them (bench/period_search.cpp): no
// period made up where none was lost, and the episodes that end off or worse than counting
// signals not much more often than the search finds over a million (PERFORMANCE.md: about six
// in a thousand, and one in ten thousand; the bounds leave 4,000 seeds room for chance). The
// first of each kind found is printed as a row.
TEST(PeriodEpisodesTest, RandomEpisodesOfFixedSeedsAreCountedRight) {
    constexpr uint64_t kSeeds = 4000;
    uint64_t endsWrong = 0, worse = 0, forNothing = 0;
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        const episodes::Episode e = episodes::random(seed);
        const episodes::Outcome o = episodes::run(e);
        if ((o.endsWrong() && endsWrong == 0) || (o.worseThanSignals() && worse == 0) || o.correctedForNothing())
            std::printf("%s\n    // %s\n", episodes::row(e).c_str(), verdict(o).c_str());
        endsWrong += o.endsWrong();
        worse += o.worseThanSignals();
        forNothing += o.correctedForNothing();
    }
    EXPECT_EQ(forNothing, 0u) << "periods made up where none was lost";
    EXPECT_LE(endsWrong * 100, kSeeds) << endsWrong << " episodes off after their calm tail";
    EXPECT_LE(worse * 2000, kSeeds) << worse << " episodes worse than counting signals";
}

}  // namespace
