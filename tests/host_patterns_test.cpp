// Hosts on a bad day: released inside the callback with a new object at once, stop and
// free the table while a switch is in flight, a callback blocked on the thread that stops,
// transport calls while running, callbacks that overrun periods, the cards changing rate
// by themselves, and host threads racing each other.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "driver_thread.h"
#include "host_fixture.h"

namespace {

// Holds the period thread inside the host's callback until the test lets it go.
class Gate {
public:
    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool waitHeld(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_ >= count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool open_ = false;
};


constexpr double kPeriodTicks = 256.0 / 48000.0 * 1e7;  // one period of 256 frames at 48 kHz

class HostPatternsTest : public HostFixture {
protected:
    void stream(int cards = 1) {
        startOver(cards);
        open();
        infos = {bufferEntry(true, 0), bufferEntry(false, 0)};
        ASSERT_EQ(createBuffers(infos), ASE_OK);
        card().setTime(0);  // the cards' time zero: the run request
        ASSERT_EQ(asio->start(), ASE_OK);
    }
    // A signal at `periods` periods after the cards' time zero, as the period thread sees it.
    void tickAt(double periods) { card().tickAt(static_cast<int64_t>(periods * kPeriodTicks)); }
    int lastCompletedHalf() { return card().lastCompletedHalf(0); }
    uint64_t framesPlayed() { return card().framesPlayed(0); }
    static int count(const std::vector<int32_t>& v, int32_t x) { return int(std::count(v.begin(), v.end(), x)); }

    std::vector<ASIOBufferInfo> infos;
};

TEST_F(HostPatternsTest, ReleasedInsideTheCallbackAndOpenedAgainAtOnceEachObjectGetsOnlyItsOwnPeriods) {
    stream();
    period();
    IASIO* first = asio;
    asio = nullptr;
    host.during = [&](const HostPeriod&) {
        host.during = nullptr;
        host.driver = nullptr;
        first->Release();
    };
    card().tick();
    ASSERT_TRUE(eventually([] { return g_driver.load() == nullptr; }));

    FakeHost second;  // the new object's host; the first one must hear nothing more
    FakeHost::current = &second;
    const size_t firstHostPeriods = host.periodCount();
    startOver(1);
    open();
    second.driver = asio;
    ASSERT_EQ(asio->createBuffers(infos.data(), 2, 256, &second.callbacks), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    for (size_t i = 1; i <= 20; ++i) {
        card().tick();
        ASSERT_TRUE(second.waitPeriods(i));
    }
    EXPECT_EQ(second.periodCount(), 20u) << "one callback per signal";
    EXPECT_EQ(host.periodCount(), firstHostPeriods);
    // The new object's period and watch threads, and none of the old one's.
    EXPECT_TRUE(eventually([] { return DriverThread::live() == 2; })) << "the old period thread has ended";
    ASSERT_EQ(asio->stop(), ASE_OK);
    // The cards signal nothing after stop: Release must still return.
    release();
    FakeHost::current = &host;
    expectNothingLeft();
}

TEST_F(HostPatternsTest, StopReturnsOnlyOnceTheSwitchInFlightHasReturnedAndNothingCallsTheFreedTable) {
    stream();
    Gate gate;
    host.during = [&](const HostPeriod&) { gate.hold(); };
    card().tick();
    ASSERT_TRUE(gate.waitHeld(1));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_EQ(asio->stop(), ASE_OK);
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped.load()) << "stop returned with a switch still in the host";
    gate.open();
    stopper.join();
    // The host frees its table: from here on nothing may call through it.
    host.during = nullptr;
    ASIOCallbacks freed = {&Trap::bufferSwitch, &Trap::rate, &Trap::message, &Trap::timeInfo};
    std::swap(host.callbacks, freed);
    Trap::calls = 0;
    for (int i = 0; i < 5; ++i)
        card().tick();
    EXPECT_EQ(asio->setSampleRate(96000.0), ASE_OK);
    card().setRateOnCard(0, 44100);
    EXPECT_EQ(asio->start(), ASE_InvalidMode) << "disposed: no buffers until createBuffers";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Trap::calls.load(), 0);
    EXPECT_EQ(host.periodCount(), 1u);
}

TEST_F(HostPatternsTest, StopAndStartFromInsideTheCallbackDoNotWaitForThemselves) {
    stream();
    std::atomic<int> calls{0};
    host.during = [&](const HostPeriod&) {
        if (++calls == 1) {
            EXPECT_EQ(asio->stop(), ASE_OK);
            EXPECT_EQ(asio->start(), ASE_OK);
        }
    };
    period();
    period();
    const HostPeriod p = host.periods().back();
    EXPECT_EQ(p.index, 0) << "the restart begins at half 0 again";
    EXPECT_EQ(lastCompletedHalf(), 0);
}

// A host that holds its own lock across stop while its callback waits for that lock: the
// wait for the callback is bounded, stop goes on, and the callback, once let go, finds a
// driver it may no longer be called by and touches nothing.
TEST_F(HostPatternsTest, ACallbackBlockedOnTheStoppingThreadDelaysStopButDoesNotDeadlockIt) {
    stream();
    std::mutex hostLock;
    std::unique_lock<std::mutex> held(hostLock);
    std::atomic<bool> inCallback{false};
    host.during = [&](const HostPeriod&) {
        inCallback = true;
        std::lock_guard<std::mutex> lock(hostLock);
    };
    card().tick();
    ASSERT_TRUE(eventually([&] { return inCallback.load(); }));
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    held.unlock();
    host.during = nullptr;
    release();
    expectNothingLeft();
}

TEST_F(HostPatternsTest, TransportCallsWhileRunningKeepTheStreamWhole) {
    stream(2);
    period();
    card().clearLog();
    auto more = std::vector<ASIOBufferInfo>{bufferEntry(true, 5)};
    EXPECT_EQ(createBuffers(more), ASE_InvalidMode);
    EXPECT_TRUE(card().log().empty()) << "nothing reached the cards";
    period();

    // Disposing while running stops first, then lets go of the halves.
    card().clearLog();
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    const auto log = card().log();
    ASSERT_EQ(log.size(), 1u + 4u);
    EXPECT_TRUE(log[0].request.is(CmdRunChannels));
    EXPECT_EQ(log[0].request.word(RequestOffset::runFlag), 0u);
    const size_t seen = host.periodCount();
    card().tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(host.periodCount(), seen);
    EXPECT_EQ(asio->stop(), ASE_InvalidMode);
}

TEST_F(HostPatternsTest, ArgumentsThatWouldCorruptTheBuffersAreRefusedBeforeAnyRequest) {
    startOver(1);
    open();
    card().clearLog();
    EXPECT_EQ(asio->createBuffers(nullptr, -1, 256, &host.callbacks), ASE_InvalidParameter);
    // The card's buffer grew since creation and init read it: the block cannot hold it.
    card().setBufferFrames(0, 512);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    card().clearLog();
    auto infos = everyChannel(1);
    EXPECT_EQ(asio->createBuffers(infos.data(), int32_t(infos.size()), 512, &host.callbacks), ASE_NoMemory);
    EXPECT_TRUE(card().log().empty());
    EXPECT_EQ(card().outOfBoundsBindings(), 0u);
}

// The callback of one period runs on while the cards complete k more: the signals merge,
// and the next callbacks hand the half the card has just completed, with a position that
// counts every frame it played; the host hears of each dropout it said it takes.
TEST_F(HostPatternsTest, AfterAnOverrunOfKPeriodsTheNextSwitchIsTheCardsHalfAndPosition) {
    for (bool overloadTaken : {true, false}) {
        for (int k : {1, 2, 3, 10}) {
            SCOPED_TRACE(std::to_string(k) + (overloadTaken ? " periods, overload taken" : " periods"));
            if (asio)
                release();
            host.overloadAnswer = overloadTaken ? 1 : 0;
            stream();
            const size_t base = host.periodCount();
            const int overloadsBefore = count(host.messages(), kAsioOverload);
            tickAt(1.01);
            ASSERT_TRUE(host.waitPeriods(base + 1));
            tickAt(2.02);
            ASSERT_TRUE(host.waitPeriods(base + 2));
            Gate gate;
            host.during = [&](const HostPeriod&) { gate.hold(); };
            tickAt(3.01);
            ASSERT_TRUE(gate.waitHeld(1));
            host.during = nullptr;
            for (int j = 1; j <= k; ++j)
                tickAt(3 + j);
            card().setTime(static_cast<int64_t>((3 + k + 0.4) * kPeriodTicks));
            gate.open();
            ASSERT_TRUE(host.waitPeriods(base + 4));
            for (int after = 0; after < 3; ++after) {
                if (after > 0) {
                    tickAt(3 + k + after + 0.02);
                    ASSERT_TRUE(host.waitPeriods(base + 4 + after));
                }
                const HostPeriod p = host.periods().back();
                EXPECT_EQ(p.index, lastCompletedHalf()) << "switch " << after << " after the overrun";
                EXPECT_EQ(nanoseconds(recordWord(p.record, 32), recordWord(p.record, 36)), framesPlayed() - 256)
                    << "switch " << after << " after the overrun";
            }
            EXPECT_EQ(object()->lostPeriods.load(), uint64_t(k - 1));
            EXPECT_EQ(card().lostSignals(), uint64_t(k - 1));
            EXPECT_EQ(count(host.messages(), kAsioOverload) - overloadsBefore, overloadTaken && k > 1 ? 1 : 0);
        }
    }
}

// Wake-ups as late as they come without the next signal having come: nothing was lost, so
// nothing is made up and nothing is reported.
TEST_F(HostPatternsTest, LateWakeUpsThatLoseNoSignalCauseNoCorrection) {
    stream();
    const double lateness[] = {0.01, 0.5, 0.9, 0.99, 0.02, 0.97, 0.3, 0.99, 0.99, 0.05};
    for (int n = 0; n < 200; ++n) {
        tickAt(1 + n + lateness[n % 10]);
        ASSERT_TRUE(host.waitPeriods(size_t(n + 1)));
    }
    EXPECT_EQ(object()->lostPeriods.load(), 0u);
    EXPECT_EQ(count(host.messages(), kAsioOverload), 0);
    const HostPeriod p = host.periods().back();
    EXPECT_EQ(p.index, lastCompletedHalf());
    EXPECT_EQ(nanoseconds(recordWord(p.record, 32), recordWord(p.record, 36)), framesPlayed() - 256);
}

TEST_F(HostPatternsTest, ARateTheCardsTakeByThemselvesReachesTheHostOnceAndTheNextRecord) {
    stream();
    period();
    card().setRateOnCard(0, 96000);
    period();
    period();
    ASSERT_TRUE(eventually([&] { return host.rateChanges().size() == 1; }));
    EXPECT_EQ(host.rateChanges()[0], 96000.0);
    const auto periods = host.periods();
    EXPECT_EQ(recordReal(periods[1].record, 40), 96000.0);
    EXPECT_EQ(recordWord(periods[1].record, 48), 0x17u);
    EXPECT_EQ(recordWord(periods[2].record, 48), 0x7u);
    // The host's own change is told once, by setSampleRate itself.
    ASSERT_EQ(asio->setSampleRate(44100.0), ASE_OK);
    period();
    period();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(host.rateChanges(), (std::vector<double>{96000.0, 44100.0}));
}

// A position and a time stamp read while the period thread writes them belong to the same
// period: the time is the one the host was handed with that position.
TEST_F(HostPatternsTest, PositionAndTimeStampAlwaysComeFromTheSamePeriod) {
    stream();
    std::atomic<bool> done{false};
    std::atomic<size_t> reads{0};
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    pairs.reserve(1 << 20);
    std::thread reader([&] {
        while (!done.load()) {
            ASIOSamples s;
            ASIOTimeStamp t;
            if (asio->getSamplePosition(&s, &t) == ASE_OK && pairs.size() < pairs.capacity())
                pairs.emplace_back(nanoseconds(s.hi, s.lo), nanoseconds(t.hi, t.lo));
            ++reads;
        }
    });
    for (int i = 0; i < 300; ++i) {
        Plv3SetTimeOffset(DWORD(i * 7));  // every period its own millisecond
        period();
        // The reader reads while the periods come, not only after them.
        const size_t before = reads.load();
        ASSERT_TRUE(eventually([&] { return reads.load() > before; }));
    }
    done = true;
    reader.join();
    std::map<uint64_t, uint64_t> timeOfPosition;
    for (const HostPeriod& p : host.periods())
        timeOfPosition[nanoseconds(recordWord(p.record, 32), recordWord(p.record, 36))] = nanoseconds(recordWord(p.record, 24), recordWord(p.record, 28));
    size_t checked = 0;
    for (auto [position, time] : pairs) {
        if (position == 0)
            continue;  // before the second period: start's own stamp
        auto it = timeOfPosition.find(position + 256);
        ASSERT_NE(it, timeOfPosition.end());
        EXPECT_EQ(it->second, time) << "position " << position;
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

// Queries on another thread while streaming: the output-ready request keeps going to the
// card the transport addressed last.
TEST_F(HostPatternsTest, OutputReadyKeepsItsCardWhateverOtherHostThreadsAsk) {
    stream(2);
    host.during = [&](const HostPeriod&) { asio->outputReady(); };
    std::atomic<bool> done{false};
    std::thread ui([&] {
        int32_t a, b, c, d;
        while (!done.load()) {
            asio->init(nullptr);
            asio->getBufferSize(&a, &b, &c, &d);
            asio->getChannels(&a, &b);
            ASIOChannelInfo info{};
            info.channel = 5;
            asio->getChannelInfo(&info);
            // At a user's pace, not a spin: the cards' request log keeps its first 65,536
            // entries, and a spinning thread's queries would fill it before the periods end.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    for (int i = 0; i < 200; ++i)
        period();
    done = true;
    ui.join();
    const auto ready = requests(CmdOutputReady);
    ASSERT_GT(ready.size(), 100u);
    for (const auto& e : ready)
        ASSERT_EQ(e.card, ready[0].card);
}

}  // namespace
