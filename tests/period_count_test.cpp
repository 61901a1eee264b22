// The rows of tests/period_scenarios.h through the driver itself, with every half's end and
// every wake-up of the period thread placed to the counter tick: the host's callback holds
// the thread while the cards complete their halves at chosen times; a wake-up that waits is
// signalled at its time after the thread is back at its wait, one that finds its signal
// pending is let out of the callback at its time. Each callback's half and position are
// judged against the halves the cards had completed when it came, and set beside a thread
// that counts one period per signal.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "driver_thread.h"
#include "host_fixture.h"
#include "period_scenarios.h"

namespace {

// Holds the period thread inside each callback until the test lets it go.
class Stepper {
public:
    void arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ >= arrived_ || open_; });
    }
    bool waitArrived(uint64_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    void openForGood() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    uint64_t arrived() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrived_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t arrived_ = 0;
    uint64_t released_ = 0;
    bool open_ = false;
};

class PeriodCountTest : public HostFixture {
protected:
    struct Counts {
        scenarios::Tally driver;
        scenarios::Tally signals;
        uint64_t overloads = 0;
    };

    // Runs the row through a fresh stream of one card at the row's buffer size and rate.
    Counts runRow(scenarios::Scenario s, uint64_t most) {
        s.callbacks = std::min(s.callbacks, most);
        startOver(1, static_cast<uint32_t>(s.frames), static_cast<int32_t>(s.rate));
        open();
        std::vector<ASIOBufferInfo> infos = {bufferEntry(true, 0), bufferEntry(false, 0)};
        EXPECT_EQ(createBuffers(infos), ASE_OK);
        // The cards' period in counter ticks as the driver reckons it (the simulator's own
        // tick() rounds it to whole ticks).
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        const double tick = s.frames / s.rate * double(frequency.QuadPart);
        const double ranAt = 1e9;
        card().setTime(static_cast<int64_t>(ranAt));

        Stepper stepper;
        std::vector<std::pair<int32_t, uint64_t>> seen;  // half and position, per callback
        seen.reserve(s.callbacks + scenarios::Run::kCalmTail + 16);
        host.during = [&](const HostPeriod& p) {
            if (seen.size() < seen.capacity())
                seen.emplace_back(p.index, nanoseconds(recordWord(p.record, 32), recordWord(p.record, 36)));
            stepper.arrive();
        };
        const int overloadsBefore = overloads();
        EXPECT_EQ(asio->start(), ASE_OK);

        Counts c;
        scenarios::Run run(s, tick, ranAt, 20261213);
        const uint64_t tailFrom = s.callbacks + scenarios::Run::kCalmTail - 256;
        DriverThread* thread = NotifyPeriodThread();
        uint64_t signalled = 0;
        uint64_t callbacks = 0;
        while (!run.done()) {
            const bool inTail = run.index() >= tailFrom;
            const scenarios::Wake w = run.next(true);
            if (w.waited) {
                // Out of the callback at its end, back at the wait, and then the signal.
                card().setTime(static_cast<int64_t>(w.parkedAt));
                if (callbacks > 0)
                    stepper.release();
                EXPECT_TRUE(thread->waitParked(20000));
                for (size_t k = 0; k + 1 < w.completions.size(); ++k)
                    card().completeAt(static_cast<int64_t>(w.completions[k]));
                card().completeAt(static_cast<int64_t>(w.completions.back()));
                card().signalAt(static_cast<int64_t>(w.at));
            } else {
                // The signal came while the thread was in the host: it finds it pending.
                for (int64_t at : w.completions)
                    card().completeAt(static_cast<int64_t>(at));
                card().signalAt(static_cast<int64_t>(w.completions.back()));
                card().setTime(static_cast<int64_t>(w.at));
                stepper.release();
            }
            if (!stepper.waitArrived(callbacks + 1)) {
                ADD_FAILURE() << "no callback for wake-up " << run.index();
                break;
            }
            ++callbacks;
            ++signalled;
            const auto& [half, position] = seen.back();
            const uint64_t counted = position / uint64_t(s.frames) + 1;
            EXPECT_EQ(uint64_t(half), (counted - 1) & 1) << "the half and the position disagree";
            c.driver.add(counted, w.completed, 1, inTail, w.waited);
            c.signals.add(signalled, w.completed, 1, inTail, w.waited);
        }
        stepper.openForGood();
        host.during = nullptr;
        c.overloads = uint64_t(overloads() - overloadsBefore);
        release();
        return c;
    }
    int overloads() {
        const std::vector<int32_t> m = host.messages();
        return int(std::count(m.begin(), m.end(), kAsioOverload));
    }
};

TEST_F(PeriodCountTest, EveryRowThroughTheDriverHandsTheCardsHalfAndPosition) {
    std::printf("| row | callbacks | driver: wrong halves / positions / overload messages | signals: wrong halves / positions |\n");
    for (const scenarios::Scenario& s : scenarios::table(false)) {
        SCOPED_TRACE(s.name);
        const Counts c = runRow(s, 10000);
        std::printf("| %s | %llu | %llu / %llu / %llu | %llu / %llu |\n", s.name.c_str(),
                    (unsigned long long)c.driver.callbacks, (unsigned long long)c.driver.wrongHalves,
                    (unsigned long long)c.driver.wrongPositions, (unsigned long long)c.overloads,
                    (unsigned long long)c.signals.wrongHalves, (unsigned long long)c.signals.wrongPositions);
        EXPECT_LE(c.driver.ahead, s.allowedWrong) << "a half handed before the cards completed it";
        EXPECT_EQ(c.driver.wrongAtEnd, 0u) << "not in step after 256 calm periods";
        EXPECT_LE(c.driver.wrongPositions, s.allowedWrong);
        EXPECT_EQ(c.driver.wrongWaited, 0u) << "wrong where the thread waited for its signal: outside any overrun";
        EXPECT_LE(c.driver.wrongPositions, c.signals.wrongPositions + s.allowedWrong);
        if (!s.loses) {
            EXPECT_EQ(c.overloads, 0u) << "a dropout reported where nothing was lost";
        }
        if (HasFailure())
            break;
    }
}

// A host that stops and starts the driver from inside a message of the period in hand: that
// period hands nothing into the new run, whose first switch is its half 0 at position 0.
TEST_F(PeriodCountTest, AStartFromInsideAMessageOfThePeriodInHandBeginsTheNewRunClean) {
    startOver(1);
    open();
    std::vector<ASIOBufferInfo> infos = {bufferEntry(true, 0), bufferEntry(false, 0)};
    ASSERT_EQ(createBuffers(infos), ASE_OK);
    card().setTime(0);
    ASSERT_EQ(asio->start(), ASE_OK);
    const double p = double(card().periodTicks());
    for (int n = 1; n <= 3; ++n) {
        card().tickAt(static_cast<int64_t>((n + 0.02) * p));
        ASSERT_TRUE(host.waitPeriods(size_t(n)));
    }
    IASIO* driver = asio;
    std::atomic<bool> restarted{false};
    host.setMessageHook([&](int32_t selector) {
        if (selector == kAsioOverload && !restarted) {
            driver->stop();
            card().setTime(static_cast<int64_t>(100 * p));
            driver->start();
            restarted = true;
        }
    });
    // Two signals merge: the next wake-up makes a period up and tells the host first.
    card().completeAt(static_cast<int64_t>(4 * p));
    card().completeAt(static_cast<int64_t>(5 * p));
    card().signalAt(static_cast<int64_t>(5.02 * p));
    ASSERT_TRUE(eventually([&] { return restarted.load(); }));
    ASSERT_TRUE(DriverThread::live() == 0 || NotifyPeriodThread()->waitParked(20000));
    card().tickAt(static_cast<int64_t>(101.02 * p));
    ASSERT_TRUE(host.waitPeriods(4));
    const std::vector<HostPeriod> periods = host.periods();
    ASSERT_EQ(periods.size(), 4u) << "the old run's period handed a half into the new run";
    EXPECT_EQ(periods.back().index, 0);
    EXPECT_EQ(nanoseconds(recordWord(periods.back().record, 32), recordWord(periods.back().record, 36)), 0u);
}

}  // namespace
