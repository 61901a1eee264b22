// The simulated cards as a host meets them through the package: on their real-time clock,
// with the computer's counter on real time, through the staged bad day. A card that stops
// never stops the computer's clock, a rate the cards take costs the host no half, and a size
// that grows under the stream touches nothing past the halves placed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace {

using std::chrono::milliseconds;

class CardsRealTimeTest : public HostFixture {
protected:
    // One card streaming every channel on its real-time clock, the plan staged before start.
    void stream(uint32_t frames, const sim::StagingPlan& plan = {}) {
        startOver(1, frames, 48000);
        card().useRealTime();
        open();
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        infos = everyChannel(1);
        ASSERT_EQ(createBuffers(infos), ASE_OK);
        card().stage(plan);
        card().startClock();
        ASSERT_EQ(asio->start(), ASE_OK);
    }
    void finish() {
        EXPECT_EQ(asio->stop(), ASE_OK);
        card().stopClock();
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        release();
        expectNothingLeft();
    }
    int count(int32_t selector) {
        const std::vector<int32_t> m = host.messages();
        return int(std::count(m.begin(), m.end(), selector));
    }
    // Where each callback stood against the cards' time: the halves their grid had run through
    // at its entry, to the fraction, less the half it was handed (a position of `frames` a
    // half). Recorded on the period thread, read once it stopped.
    void recordLag(uint32_t frames) {
        lag_.clear();
        lag_.reserve(FakeHost::kRoom);
        host.during = [this, frames](const HostPeriod& p) {
            const uint64_t position = (uint64_t(p.position.hi) << 32) | p.position.lo;
            const uint64_t now = sim::Simulator::nowNs(), start = card().runStartNs(), period = card().periodNs();
            if (lag_.size() < lag_.capacity() && period > 0 && now > start)
                lag_.push_back(double(now - start) / double(period) - double(position / frames));
        };
    }
    // How far the host fell behind the cards (or ran ahead of them) after the `from`th
    // callback: the least lag of the last window against the least of a window a little after
    // `from`, once the driver's clock has settled on the new period. A callback the machine's
    // load held up raises its own lag only, and the least of a window is a callback that came
    // about on time; a half the host never got, or got twice, moves every lag after it by one.
    double drift(size_t from) const {
        constexpr size_t kSettle = 10, kWindow = 40;
        if (lag_.size() < from + kSettle + 2 * kWindow)
            return 1e9;
        auto least = [this](size_t begin) {
            return *std::min_element(lag_.begin() + std::ptrdiff_t(begin),
                                     lag_.begin() + std::ptrdiff_t(begin + kWindow));
        };
        return least(lag_.size() - kWindow) - least(from + kSettle);
    }
    std::vector<double> lag_;
    std::vector<ASIOBufferInfo> infos;
};

// The cards' clock stops under the stream: the driver's watch runs out on the computer's
// counter, which goes on, and the host is asked once to reset.
TEST_F(CardsRealTimeTest, CardsWhoseClockStopsAreReportedOnTheComputersTime) {
    stream(256);
    ASSERT_TRUE(host.waitPeriods(10));
    card().stopClock();
    EXPECT_FALSE(card().counterInHand());
    EXPECT_TRUE(eventually([&] { return count(kAsioResetRequest) > 0; })) << "no reset request";
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(count(kAsioResetRequest), 1);
    ASIOSamples position;
    ASIOTimeStamp stamp;
    EXPECT_EQ(asio->getSamplePosition(&position, &stamp), ASE_SPNotAdvancing);
    finish();
}

// A staged stall (300 ms from 1.5 s on, the next due long after the test) is one reset
// request, and the stream goes on when the cards interrupt again. A machine so busy that it
// kept the period thread from running for a quiet's length (100 ms here) before the stall
// has asked once already, for that: only the requests from the stall's first held signal on
// are the stall's.
TEST_F(CardsRealTimeTest, AStagedStallIsReportedOnceAndTheStreamGoesOnAfterIt) {
    sim::StagingPlan plan;
    plan.stallMs = 300;
    plan.stallEveryMs = 1500;
    stream(256, plan);
    ASSERT_TRUE(eventually([&] { return card().heldSignals() > 0; })) << "the stall never came";
    const int before = count(kAsioResetRequest);
    EXPECT_TRUE(eventually([&] { return count(kAsioResetRequest) > before; })) << "no reset request";
    const size_t after = host.periodCount();
    EXPECT_TRUE(eventually([&] { return host.periodCount() > after + 10; })) << "the stream goes on";
    EXPECT_EQ(count(kAsioResetRequest), before + 1);
    finish();
}

// The cards take a rate by themselves, as from their control panel, and their period with it
// at once: the host is told once, and from the change on every callback hands the next half.
// Cards that kept the old period until their next start cost the host a half every dozen
// periods or so at 44.1 kHz, and every period at 96 kHz.
TEST_F(CardsRealTimeTest, ARateTheCardsTakeByThemselvesCostsTheHostNoHalf) {
    for (int32_t rate : {44100, 96000}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        sim::StagingPlan plan;
        plan.newRate = rate;
        plan.newRateAfterMs = 50;
        const size_t changesBefore = host.rateChanges().size();
        recordLag(256);
        const size_t first = host.periodCount();
        stream(256, plan);
        ASSERT_TRUE(eventually([&] { return host.rateChanges().size() > changesBefore; })) << "the host is not told";
        const size_t told = host.periodCount();
        ASSERT_TRUE(host.waitPeriods(told + 120));
        const std::vector<double> changes = host.rateChanges();
        EXPECT_EQ(std::vector<double>(changes.begin() + std::ptrdiff_t(changesBefore), changes.end()),
                  std::vector<double>{double(rate)});
        finish();
        // A half lost or doubled moves the lags by a whole half; the lateness of the quickest
        // callbacks of two windows differs by far less.
        EXPECT_LT(std::abs(drift(told - first)), 0.5) << "halves the host fell behind the cards";
    }
}

// The cards answer a size four times the one placed, under the stream: they play and record
// no further than the halves placed (the last of which ends on the block's guard page), the
// host's stream goes on, and nothing is left behind.
TEST_F(CardsRealTimeTest, ASizeThatGrowsUnderTheStreamTouchesNothingPastTheHalves) {
    sim::StagingPlan plan;
    plan.newBufferFrames = 1024;
    plan.newBufferFramesAfterMs = 30;
    stream(256, plan);
    ASSERT_TRUE(eventually([&] { return card().cardState(0).bufferFrames == 1024; }));
    const size_t grown = host.periodCount();
    EXPECT_TRUE(host.waitPeriods(grown + 20)) << "the stream goes on";
    EXPECT_EQ(card().outOfBoundsBindings(), 0u);
    finish();
}

}  // namespace
