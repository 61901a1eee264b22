// Cards that stop signalling under a running stream: the host is asked once to reset, the
// position says it does not advance, and the stream goes on when the signals come back. The
// quiet is measured on the cards' own time (hand-ticked here), the watch on the system's.
// Cards that leave the bus: one reset request, nothing more asked of them on the period path,
// a teardown that leaves nothing behind, and a new driver that says why it cannot open.
#include <algorithm>
#include <cmath>
#include <thread>

#include "driver_thread.h"
#include "host_fixture.h"
#include "notify.h"

namespace {

constexpr double kPeriodTicks = 256.0 / 48000.0 * 1e7;  // one period of 256 frames at 48 kHz
constexpr double kTicksPerMs = 1e4;

class CardsQuietTest : public HostFixture {
protected:
    void stream() {
        startOver(1);
        open();
        infos = {bufferEntry(true, 0), bufferEntry(false, 0)};
        ASSERT_EQ(createBuffers(infos), ASE_OK);
        card().setTime(0);
        ASSERT_EQ(asio->start(), ASE_OK);
    }
    void tickAt(double periods) { card().tickAt(static_cast<int64_t>(periods * kPeriodTicks)); }
    int resets() {
        const std::vector<int32_t> m = host.messages();
        return int(std::count(m.begin(), m.end(), kAsioResetRequest));
    }
    // Lets the period thread's watch run out a few times over, on the system's clock.
    static void letTheWatchRun() { std::this_thread::sleep_for(std::chrono::milliseconds(350)); }
    ASIOError position() {
        ASIOSamples s;
        ASIOTimeStamp t;
        return asio->getSamplePosition(&s, &t);
    }
    // The first callback of the cards' own (its position valid) after the first `count`, and
    // the callback just before it.
    HostPeriod cardsPeriodAfter(size_t count, HostPeriod* before = nullptr) {
        HostPeriod found{};
        const bool seen = eventually([&] {
            const std::vector<HostPeriod> all = host.periods();
            for (size_t k = std::max<size_t>(count, 1); k < all.size(); ++k)
                if (recordWord(all[k].record, 48) & kSamplePositionValid) {
                    found = all[k];
                    if (before)
                        *before = all[k - 1];
                    return true;
                }
            return false;
        });
        EXPECT_TRUE(seen) << "no callback of the cards' after " << count;
        return found;
    }
    std::vector<ASIOBufferInfo> infos;
};

// Each row: how long the cards stay quiet after period 10, on their own time; whether the
// watch sees it run out (a wait's timeout leaves out the time a machine spent asleep); whether
// the host is told; and where the first callback of the cards after it stands. Through a quiet
// the watch saw, the host's stream goes on by itself, a period at a time, with the position
// standing and marked not valid; the cards that come back then start the line again.
TEST_F(CardsQuietTest, QuietCardsAreReportedOnceAndTheStreamGoesOnWhenTheyComeBack) {
    struct Row {
        const char* name;
        double quietMs;
        bool watched;
        int resets;
        uint64_t halfAfter;  // the half the first callback after it hands, by its position
    };
    const double period = 256.0 / 48.0;  // ms
    const Row rows[] = {
        // The cards completed 26 halves by the tick after the quiet: the latest is half 25.
        {"shorter than the watch (90 ms)", 90, true, 0, 25},
        {"a stall of 300 ms", 300, true, 1, 10},
        {"a stall of 300 ms the watch did not see run out", 300, false, 1, 65},
        // Seconds are no dropout to make up: the count goes on from where it was.
        {"the machine slept for 5 s", 5000, true, 1, 10},
        {"the machine slept for 3 s, and the wait's timeout left it out", 3000, false, 1, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (asio)
            release();
        stream();
        const int resetsBefore = resets();
        const size_t base = host.periodCount();
        for (int n = 1; n <= 10; ++n) {
            tickAt(n + 0.02);
            ASSERT_TRUE(host.waitPeriods(base + size_t(n)));
        }
        if (!row.watched)
            NotifyPeriodThread()->watch(INFINITE);
        // The cards' DMA goes on through the quiet (their halves complete) but nothing is signalled.
        const double back = 10.02 + row.quietMs / period;
        card().setTime(static_cast<int64_t>(back * kPeriodTicks));
        if (row.watched) {
            letTheWatchRun();
            EXPECT_EQ(resets() - resetsBefore, row.resets);
            EXPECT_EQ(position(), row.resets ? ASE_SPNotAdvancing : ASE_OK);
            letTheWatchRun();
            EXPECT_EQ(resets() - resetsBefore, row.resets) << "told once per quiet";
        }
        const std::vector<HostPeriod> quiet = host.periods();
        uint64_t halfAfter = row.halfAfter;
        if (row.watched && row.resets) {
            ASSERT_GT(quiet.size(), base + 20) << "the stream went on through the quiet";
            const HostPeriod& q = quiet.back();
            const uint64_t silent = nanoseconds(recordWord(q.record, 32), recordWord(q.record, 36)) / 256;
            EXPECT_EQ(recordWord(q.record, 48) & kSamplePositionValid, 0u) << "no count of the cards'";
            EXPECT_EQ(silent, 10 + (quiet.size() - base - 11)) << "the stream's own count goes on by the half";
            EXPECT_EQ(uint64_t(q.index), silent & 1);
            EXPECT_EQ(q.positionResult, ASE_SPNotAdvancing);
            EXPECT_EQ(nanoseconds(q.position.hi, q.position.lo), 8u * 256) << "where the cards stopped";
        } else {
            EXPECT_EQ(quiet.size(), base + 10);
        }

        tickAt(std::floor(back) + 0.02);
        HostPeriod last{};
        const HostPeriod p = cardsPeriodAfter(quiet.size(), &last);
        const uint64_t at = nanoseconds(recordWord(p.record, 32), recordWord(p.record, 36)) / 256;
        if (row.watched && row.resets) {
            // The cards come back on a line of their own: the stream goes on from the last
            // silent half (the stream may have had another since the look above).
            EXPECT_EQ(recordWord(last.record, 48) & kSamplePositionValid, 0u);
            halfAfter = nanoseconds(recordWord(last.record, 32), recordWord(last.record, 36)) / 256 + 1;
        }
        EXPECT_EQ(at, halfAfter) << "the position after the quiet";
        EXPECT_EQ(uint64_t(p.index), at & 1);
        EXPECT_EQ(position(), ASE_OK);
        const size_t before = host.periodCount();
        tickAt(std::floor(back) + 1.02);
        const HostPeriod next = cardsPeriodAfter(before);
        EXPECT_EQ(nanoseconds(recordWord(next.record, 32), recordWord(next.record, 36)) / 256, at + 1)
            << "one period on";
        EXPECT_EQ(resets() - resetsBefore, row.resets);
    }
}

TEST_F(CardsQuietTest, AHostThatDoesNotTakeTheResetRequestIsNotSentOneButThePositionStillStops) {
    host.resetAnswer = 0;
    stream();
    tickAt(1.02);
    ASSERT_TRUE(host.waitPeriods(1));
    card().setTime(static_cast<int64_t>(200 * kTicksPerMs));
    letTheWatchRun();
    EXPECT_EQ(resets(), 0);
    EXPECT_EQ(position(), ASE_SPNotAdvancing);
}

TEST_F(CardsQuietTest, StoppedCardsAreNotQuietCards) {
    stream();
    tickAt(1.02);
    ASSERT_TRUE(host.waitPeriods(1));
    ASSERT_EQ(asio->stop(), ASE_OK);
    card().setTime(static_cast<int64_t>(5000 * kTicksPerMs));
    letTheWatchRun();
    EXPECT_EQ(resets(), 0);
    EXPECT_EQ(position(), ASE_OK);
}

// Every request of every card fails from some point on, and the cards stop signalling, as
// for cards that left the bus under the stream.
TEST_F(CardsQuietTest, CardsThatVanishAreReportedOnceAndLeaveNothingBehind) {
    startOver(2);
    open();
    infos = {bufferEntry(true, 0), bufferEntry(false, 0), bufferEntry(false, 5)};
    ASSERT_EQ(createBuffers(infos), ASE_OK);
    sim::StagingPlan plan;
    plan.vanishAfterMs = 20;
    card().stage(plan);
    card().setTime(0);
    ASSERT_EQ(asio->start(), ASE_OK);
    IASIO* driver = asio;
    host.during = [driver](const HostPeriod&) { driver->outputReady(); };
    const uint64_t outputReadyBefore = card().commandCount(CmdOutputReady);
    for (int n = 1; n <= 3; ++n) {
        tickAt(n + 0.02);
        ASSERT_TRUE(host.waitPeriods(size_t(n)));
    }
    // Past the vanishing point: the tick completes nothing and signals nothing. The host's
    // stream goes on without the cards, silent, its position standing, until it stops.
    tickAt(4.02);
    card().setTime(static_cast<int64_t>(300 * kTicksPerMs));
    letTheWatchRun();
    const std::vector<HostPeriod> after = host.periods();
    ASSERT_GT(after.size(), 20u);
    EXPECT_EQ(recordWord(after.back().record, 48) & kSamplePositionValid, 0u);
    EXPECT_EQ(nanoseconds(recordWord(after.back().record, 32), recordWord(after.back().record, 36)),
              uint64_t(after.size() - 1) * 256);
    EXPECT_EQ(resets(), 1);
    EXPECT_EQ(position(), ASE_SPNotAdvancing);
    host.during = nullptr;
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    release();
    expectNothingLeft();
    EXPECT_LE(card().commandCount(CmdOutputReady) - outputReadyBefore, 3u);

    open();
    EXPECT_EQ(asio->init(nullptr), ASIOFalse);
    char text[128] = {};
    asio->getErrorMessage(text);
    EXPECT_STREQ(text, "Vorlan Pelvar8ASIO Open Fails (the card was removed)");
    release();
}

// One card of two answers as a card that left the bus, on the request the period path sends
// (outputReady, from the host's callback): the host is asked once to reset before its next
// switch, the card is asked nothing more, and the stream goes on with the card that stays.
TEST_F(CardsQuietTest, ACardThatFailsAsRemovedIsAskedNothingMoreAndTheHostIsToldOnce) {
    startOver(2);
    open();
    infos = {bufferEntry(true, 0), bufferEntry(false, 0), bufferEntry(false, 5)};
    ASSERT_EQ(createBuffers(infos), ASE_OK);
    card().setTime(0);
    ASSERT_EQ(asio->start(), ASE_OK);
    IASIO* driver = asio;
    std::vector<ASIOError> answers;
    host.during = [&answers, driver](const HostPeriod&) { answers.push_back(driver->outputReady()); };
    tickAt(1.02);
    ASSERT_TRUE(host.waitPeriods(1));
    for (int k = 0; k < 2; ++k)
        card().setFault(k, CmdOutputReady, sim::Fault::Removed);
    const uint64_t before = card().commandCount(CmdOutputReady);
    for (int n = 2; n <= 6; ++n) {
        tickAt(n + 0.02);
        ASSERT_TRUE(host.waitPeriods(size_t(n)));
    }
    host.during = nullptr;
    EXPECT_EQ(card().commandCount(CmdOutputReady) - before, 1u) << "one failed request, then none";
    EXPECT_EQ(resets(), 1);
    EXPECT_EQ(answers.back(), ASE_NotPresent);
    EXPECT_EQ(host.periods().back().index, 1) << "the stream goes on in step";
    card().clearFaults();
    EXPECT_EQ(asio->stop(), ASE_OK);
}

}  // namespace
