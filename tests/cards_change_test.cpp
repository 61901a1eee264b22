// The cards changing under the host: a buffer size or a rate they take by themselves (their
// control panel) between the host's calls or while the stream runs; a rate notice on one
// host thread while another disposes or releases the driver; and host threads that call the
// transport and the queries at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define PLV3_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLV3_TEST_ASAN 1
#endif
#endif

namespace {

using Message = std::pair<int32_t, int32_t>;  // selector, value

// A host's message callback that keeps each selector with its value: the size and reset
// messages carry what the host is to act on.
struct Messages {
    static inline std::mutex mutex;
    static inline std::vector<Message> seen;
    static inline int32_t sizeChangeAnswer = 0;

    static int32_t message(int32_t selector, int32_t value, void*, double*) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(selector, value);
        switch (selector) {
        case kAsioEngineVersion:
            return 2;
        case kAsioSupportsTimeInfo:
            return 1;
        case kAsioBufferSizeChange:
            return sizeChangeAnswer;
        case kAsioResetRequest:
            return 1;
        default:
            return 0;
        }
    }
    static std::vector<Message> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Message> out;
        out.swap(seen);
        return out;
    }
};


// A host that takes its time over a rate notice, and may act on the driver from in there.
struct SlowRateHost {
    static inline std::atomic<bool> entered{false};
    static inline std::atomic<bool> left{false};
    static inline std::function<void()> inside;  // run on the notified thread, in the notice

    static void rate(ASIOSampleRate) {
        entered = true;
        if (inside)
            inside();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = true;
    }
    static void bufferSwitch(int32_t, ASIOBool) {}
    static ASIOTime* timeInfo(ASIOTime* p, int32_t, ASIOBool) { return p; }
    static void reset() {
        entered = false;
        left = false;
        inside = nullptr;
    }
};

class CardsChangeTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        Messages::take();
        Messages::sizeChangeAnswer = 0;
        Trap::calls = 0;
        SlowRateHost::reset();
        table = host.callbacks;
        table.asioMessage = &Messages::message;
    }
    ASIOError create(std::vector<ASIOBufferInfo>& infos, int32_t frames) {
        return asio->createBuffers(infos.data(), int32_t(infos.size()), frames, &table);
    }
    int32_t preferredSize() {
        int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
        EXPECT_EQ(asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
        EXPECT_EQ(minSize, preferred);
        EXPECT_EQ(maxSize, preferred);
        return preferred;
    }
    static uint64_t recordPosition(const HostPeriod& p) {
        return nanoseconds(recordWord(p.record, 32), recordWord(p.record, 36));
    }
    // What the host heard and was handed since the latest mark: one fixture host serves
    // every case of a table.
    void mark() {
        rateChangesBefore_ = host.rateChanges().size();
        periodsBefore_ = host.periodCount();
    }
    std::vector<double> rateChangesSinceMark() {
        const auto all = host.rateChanges();
        return std::vector<double>(all.begin() + std::ptrdiff_t(rateChangesBefore_), all.end());
    }
    std::vector<HostPeriod> periodsSinceMark() {
        const auto all = host.periods();
        return std::vector<HostPeriod>(all.begin() + std::ptrdiff_t(periodsBefore_), all.end());
    }

    ASIOCallbacks table{};
    std::vector<ASIOBufferInfo> pair = {bufferEntry(true, 0), bufferEntry(false, 0)};

private:
    size_t rateChangesBefore_ = 0;
    size_t periodsBefore_ = 0;
};

// The size init reported, asked for after the cards left it: refused before anything is
// programmed, the new size reported from then on, and the host asked to take it, by the size
// message unasked and, when it answers 0, by a reset request. The host that then asks for the
// new size streams halves of it that the cards play whole.
TEST_F(CardsChangeTest, BuffersAtASizeTheCardsLeftAreRefusedAndTheHostIsAskedToTakeTheNewOne) {
    struct Case {
        int32_t frames;
        int32_t sizeChangeAnswer;
    };
    for (Case c : {Case{512, 0}, Case{512, 1}, Case{128, 0}, Case{64, 1}}) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, the size message answered " +
                     std::to_string(c.sizeChangeAnswer));
        if (asio)
            release();
        startOver(1, 256);
        open();
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        ASSERT_EQ(preferredSize(), 256);
        card().setBufferFrames(0, uint32_t(c.frames));
        card().clearLog();
        Messages::take();
        Messages::sizeChangeAnswer = c.sizeChangeAnswer;

        pair = {bufferEntry(true, 0), bufferEntry(false, 0)};
        EXPECT_EQ(create(pair, 256), ASE_InvalidMode);
        const auto log = card().log();
        ASSERT_EQ(log.size(), 1u) << "nothing but the size is asked";
        EXPECT_TRUE(log[0].request.is(CmdQueryBufferFrames));
        for (const ASIOBufferInfo& info : pair)
            EXPECT_EQ(info.buffers[0], nullptr);
        std::vector<Message> told = {{kAsioBufferSizeChange, c.frames}};
        if (c.sizeChangeAnswer == 0)
            told.push_back({kAsioResetRequest, 0});
        EXPECT_EQ(Messages::take(), told);
        EXPECT_EQ(preferredSize(), c.frames);
        int32_t inLatency = 0, outLatency = 0;
        ASSERT_EQ(asio->getLatencies(&inLatency, &outLatency), ASE_OK);
        EXPECT_EQ(inLatency, c.frames);
        EXPECT_EQ(outLatency, c.frames);
        EXPECT_EQ(asio->start(), ASE_InvalidMode) << "nothing was prepared";
        EXPECT_TRUE(host.rateChanges().empty());

        // The host takes the new size on the same object: halves of it, which the card plays
        // whole and apart. A half the input fills past its end would land in the output's.
        ASSERT_EQ(create(pair, c.frames), ASE_OK);
        const size_t halfBytes = size_t(c.frames) * 4;
        for (const ASIOBufferInfo& info : pair)
            EXPECT_EQ(static_cast<uint8_t*>(info.buffers[1]) - static_cast<uint8_t*>(info.buffers[0]),
                      ptrdiff_t(halfBytes));
        EXPECT_GE(static_cast<uint8_t*>(pair[1].buffers[0]), static_cast<uint8_t*>(pair[0].buffers[1]) + halfBytes);
        for (int half = 0; half < 2; ++half)
            std::fill_n(static_cast<int32_t*>(pair[1].buffers[half]), c.frames, 0x100 * (half + 1));
        ASSERT_EQ(asio->start(), ASE_OK);
        for (int k = 0; k < 2; ++k) {
            period();
            EXPECT_EQ(recordPosition(host.periods().back()), card().framesPlayed(0) - uint64_t(c.frames));
        }
        ASSERT_EQ(asio->stop(), ASE_OK);
        std::vector<int32_t> played(size_t(c.frames), 0x100);
        played.insert(played.end(), size_t(c.frames), 0x200);
        EXPECT_EQ(card().capture(0, 0), played);
        EXPECT_EQ(card().outOfBoundsBindings(), 0u);
        ASSERT_EQ(asio->disposeBuffers(), ASE_OK);

        // The host that resets opens a new object, whose sample memory holds every channel at
        // the new size.
        release();
        open();
        auto every = everyChannel(1);
        EXPECT_EQ(create(every, c.frames), ASE_OK);
        EXPECT_EQ(card().outOfBoundsBindings(), 0u);
    }
}

// While the stream runs the driver asks the cards nothing on the period path: the cards play
// their new size from the halves the host has, the host keeps its halves, and the change
// reaches the host at its next createBuffers, as above.
TEST_F(CardsChangeTest, ASizeTheCardsTakeWhileRunningReachesTheHostAtItsNextCreateBuffers) {
    startOver(1, 256);
    open();
    ASSERT_EQ(create(pair, 256), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    period();
    const uint64_t sizeQueries = card().commandCount(CmdQueryBufferFrames);
    Messages::take();

    card().setBufferFrames(0, 512);
    const size_t before = host.periodCount();
    for (int k = 0; k < 6; ++k)
        card().tick();
    EXPECT_TRUE(eventually([&] { return host.periodCount() > before; })) << "the stream goes on";
    ASSERT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(card().commandCount(CmdQueryBufferFrames), sizeQueries);
    for (const HostPeriod& p : host.periods())
        EXPECT_TRUE(p.index == 0 || p.index == 1);
    const sim::CardState state = card().cardState(0);
    EXPECT_EQ(state.bindings[1][0][0], pair[0].buffers[0]);
    EXPECT_EQ(state.bindings[1][0][1], pair[0].buffers[1]);
    EXPECT_EQ(state.bindings[0][0][0], pair[1].buffers[0]);
    EXPECT_EQ(state.bindings[0][0][1], pair[1].buffers[1]);
    EXPECT_EQ(card().outOfBoundsBindings(), 0u);

    ASSERT_EQ(asio->disposeBuffers(), ASE_OK);
    EXPECT_EQ(create(pair, 256), ASE_InvalidMode);
    const std::vector<Message> told = {{kAsioBufferSizeChange, 512}, {kAsioResetRequest, 0}};
    EXPECT_EQ(Messages::take(), told);
    EXPECT_EQ(preferredSize(), 512);
    ASSERT_EQ(create(pair, 512), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    period();
    EXPECT_EQ(host.periods().back().index, 0);
}

// A rate the cards take by themselves reaches the host once, from whichever notices it first:
// the host's poll (running or not), or the first period after it. Every time record from
// then on carries it, the first flagged.
TEST_F(CardsChangeTest, WhereverARateOfTheCardsIsNoticedTheHostHearsOfItOnceAndTheRecordsCarryIt) {
    struct Case {
        const char* name;
        bool running;
        bool poll;
    };
    for (Case c : {Case{"prepared, the host polls before start", false, true},
                   Case{"prepared, the first period notices", false, false},
                   Case{"running, the host polls between periods", true, true},
                   Case{"running, the next period notices", true, false}}) {
        SCOPED_TRACE(c.name);
        if (asio)
            release();
        startOver(1);
        open();
        ASSERT_EQ(create(pair, 256), ASE_OK);
        if (c.running) {
            ASSERT_EQ(asio->start(), ASE_OK);
            period();
            EXPECT_EQ(recordReal(host.periods().back().record, 40), 48000.0);
        }
        mark();
        card().setRateOnCard(0, 96000);
        ASIOSampleRate rate = 0;
        if (c.poll) {
            ASSERT_EQ(asio->getSampleRate(&rate), ASE_OK);
            EXPECT_EQ(rate, 96000.0);
            EXPECT_EQ(rateChangesSinceMark(), std::vector<double>{96000.0}) << "told by the poll itself";
        }
        if (!c.running) {
            ASSERT_EQ(asio->start(), ASE_OK);
        }
        period();
        period();
        ASSERT_EQ(asio->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, 96000.0);
        period();
        EXPECT_EQ(rateChangesSinceMark(), std::vector<double>{96000.0});
        const auto periods = periodsSinceMark();
        ASSERT_EQ(periods.size(), 3u);
        for (size_t k = 0; k < periods.size(); ++k) {
            EXPECT_EQ(recordReal(periods[k].record, 40), 96000.0) << "switch " << k;
            EXPECT_EQ(recordWord(periods[k].record, 48), k == 0 ? 0x17u : 0x7u) << "switch " << k;
        }
    }
}

// Rates the host knows already are not news: its own change (told once, by setSampleRate
// itself), a change the cards took back before anyone looked, a rate its poll read before
// it had handed a table, and a rate createBuffers sets the cards back from.
TEST_F(CardsChangeTest, ARateTheHostAlreadyKnowsIsNeverToldAgain) {
    struct Case {
        const char* name;
        std::function<void(IASIO*)> beforeBuffers;
        std::function<void(IASIO*)> beforeStart;
        std::vector<double> told;
        double recordRate;
        uint32_t firstFlags;
    };
    const auto poll = [](IASIO* a) {
        ASIOSampleRate rate = 0;
        EXPECT_EQ(a->getSampleRate(&rate), ASE_OK);
        return rate;
    };
    const Case cases[] = {
        {"the host's own setSampleRate", nullptr,
         [](IASIO* a) { ASSERT_EQ(a->setSampleRate(44100.0), ASE_OK); }, {44100.0}, 44100.0, 0x17u},
        {"taken back before anyone looked", nullptr,
         [&](IASIO* a) {
             card().setRateOnCard(0, 96000);
             card().setRateOnCard(0, 48000);
             EXPECT_EQ(poll(a), 48000.0);
         },
         {}, 48000.0, 0x7u},
        {"read by a poll before there was a table",
         [&](IASIO* a) {
             card().setRateOnCard(0, 96000);
             EXPECT_EQ(poll(a), 96000.0);
         },
         nullptr, {}, 96000.0, 0x7u},
        {"set back by createBuffers", [&](IASIO*) { card().setRateOnCard(0, 96000); },
         [&](IASIO* a) {
             EXPECT_EQ(card().cardState(0).rate, 48000);
             EXPECT_EQ(poll(a), 48000.0);
         },
         {}, 48000.0, 0x7u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (asio)
            release();
        startOver(1);
        open();
        mark();
        if (c.beforeBuffers)
            c.beforeBuffers(asio);
        ASSERT_EQ(create(pair, 256), ASE_OK);
        if (c.beforeStart)
            c.beforeStart(asio);
        ASSERT_EQ(asio->start(), ASE_OK);
        period();
        poll(asio);
        period();
        period();
        EXPECT_EQ(rateChangesSinceMark(), c.told);
        const auto periods = periodsSinceMark();
        ASSERT_EQ(periods.size(), 3u);
        for (size_t k = 0; k < periods.size(); ++k) {
            EXPECT_EQ(recordReal(periods[k].record, 40), c.recordRate) << "switch " << k;
            EXPECT_EQ(recordWord(periods[k].record, 48), k == 0 ? c.firstFlags : 0x7u) << "switch " << k;
        }
    }
}

// The period thread and a host thread that polls all the time race to notice each change:
// every change reaches the host exactly once, in order.
TEST_F(CardsChangeTest, PollsAndPeriodsNoticingAtOnceTellEachChangeOnce) {
    startOver(1);
    open();
    ASSERT_EQ(createBuffers(pair), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    std::atomic<bool> done{false};
    IASIO* driver = asio;
    std::thread poller([&] {
        while (!done.load()) {
            ASIOSampleRate rate;
            driver->getSampleRate(&rate);
        }
    });
    // Stopped however the test ends.
    struct Stop {
        std::atomic<bool>& done;
        std::thread& poller;
        ~Stop() {
            done = true;
            if (poller.joinable())
                poller.join();
        }
    } stop{done, poller};
    std::vector<double> changes;
    for (int i = 0; i < 40; ++i) {
        const int32_t rate = i % 2 ? 44100 : 96000;
        card().setRateOnCard(0, rate);
        changes.push_back(rate);
        card().tick();
        ASSERT_TRUE(eventually([&] { return host.rateChanges().size() >= changes.size(); })) << "change " << i;
    }
    done = true;
    poller.join();
    // A second notice of a change would come from the period thread at its latest wake-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(host.rateChanges(), changes);
}

// A notice on one host thread, a host that takes its time over it, and disposeBuffers or
// Release on another: they return only once the notice has left the host, and the host may
// free its table then.
TEST_F(CardsChangeTest, DisposeAndReleaseReturnOnlyOnceARateNoticeHasLeftTheHost) {
    enum class Notice { SetSampleRate, Poll };
    enum class End { Dispose, Release };
    for (Notice notice : {Notice::SetSampleRate, Notice::Poll})
        for (End end : {End::Dispose, End::Release}) {
            SCOPED_TRACE(std::string(notice == Notice::Poll ? "a poll" : "setSampleRate") + ", then " +
                         (end == End::Dispose ? "disposeBuffers" : "Release"));
            if (asio)
                release();
            startOver(1);
            open();
            SlowRateHost::reset();
            Trap::calls = 0;
            auto* hostTable = new ASIOCallbacks{&SlowRateHost::bufferSwitch, &SlowRateHost::rate, &Messages::message,
                                                &SlowRateHost::timeInfo};
            ASSERT_EQ(asio->createBuffers(pair.data(), 2, 256, hostTable), ASE_OK);
            if (notice == Notice::Poll)
                card().setRateOnCard(0, 96000);
            IASIO* driver = asio;
            std::thread notifier([&] {
                ASIOSampleRate rate;
                if (notice == Notice::Poll) {
                    EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
                } else {
                    EXPECT_EQ(driver->setSampleRate(44100.0), ASE_OK);
                }
            });
            if (!eventually([] { return SlowRateHost::entered.load(); })) {
                ADD_FAILURE() << "the host was never told";
                notifier.join();
                delete hostTable;
                continue;
            }
            if (end == End::Dispose) {
                EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
            } else {
                release();
            }
            const bool leftFirst = SlowRateHost::left.load();
            // The host frees its table.
#ifdef PLV3_TEST_ASAN
            delete hostTable;
#else
            *hostTable = ASIOCallbacks{&Trap::bufferSwitch, &Trap::rate, &Trap::message, &Trap::timeInfo};
#endif
            notifier.join();
            EXPECT_TRUE(leftFirst) << "returned while the host was still being told";
            if (end == End::Dispose) {
                // Changes from here on reach the host through no table.
                card().setRateOnCard(0, 192000);
                ASIOSampleRate rate = 0;
                EXPECT_EQ(asio->getSampleRate(&rate), ASE_OK);
                EXPECT_EQ(asio->setSampleRate(48000.0), ASE_OK);
            } else {
                expectNothingLeft();
            }
            EXPECT_EQ(Trap::calls.load(), 0);
#ifndef PLV3_TEST_ASAN
            delete hostTable;
#endif
        }
}

// disposeBuffers or Release from inside the notice, on the thread the notice came on: no wait
// for itself, and the call that gave the notice touches nothing of a released object.
TEST_F(CardsChangeTest, DisposeOrReleaseFromInsideARateNoticeDoesNotWaitForItself) {
    enum class End { Dispose, Release };
    for (bool poll : {false, true})
        for (End end : {End::Dispose, End::Release}) {
            SCOPED_TRACE(std::string(poll ? "a poll" : "setSampleRate") + ", then " +
                         (end == End::Dispose ? "disposeBuffers" : "Release"));
            if (asio)
                release();
            startOver(1);
            open();
            SlowRateHost::reset();
            ASIOCallbacks slow{&SlowRateHost::bufferSwitch, &SlowRateHost::rate, &Messages::message,
                               &SlowRateHost::timeInfo};
            ASSERT_EQ(asio->createBuffers(pair.data(), 2, 256, &slow), ASE_OK);
            std::chrono::steady_clock::duration took{};
            SlowRateHost::inside = [&] {
                const auto start = std::chrono::steady_clock::now();
                if (end == End::Dispose) {
                    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
                } else {
                    release();
                }
                took = std::chrono::steady_clock::now() - start;
            };
            IASIO* driver = asio;
            ASIOSampleRate rate = 0;
            if (poll) {
                card().setRateOnCard(0, 96000);
                EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
                EXPECT_EQ(rate, 96000.0);
            } else {
                EXPECT_EQ(driver->setSampleRate(44100.0), ASE_OK);
            }
            EXPECT_TRUE(SlowRateHost::left.load());
            EXPECT_LT(took, std::chrono::milliseconds(kHostWaitMs / 2));
            if (end == End::Release)
                expectNothingLeft();
        }
}

// init and createBuffers on two host threads, the size and latency queries on a third, and a
// refused rate change beside the error text on a fourth: every answer what one thread alone
// would get (and, under the thread sanitizer, nothing shared unguarded).
TEST_F(CardsChangeTest, TransportAndQueriesOnSeveralHostThreadsAtOnce) {
    startOver(2, 256);
    open();
    card().setFault(1, CmdSetRate, sim::Fault::CallFails);
    IASIO* driver = asio;
    std::atomic<int> wrong{0};
    auto expect = [&](bool ok) {
        if (!ok)
            ++wrong;
    };
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            expect(driver->init(nullptr) == ASIOTrue);
    });
    threads.emplace_back([&] {
        std::vector<ASIOBufferInfo> infos = everyChannel(2);
        for (int i = 0; i < kRounds; ++i) {
            expect(driver->createBuffers(infos.data(), int32_t(infos.size()), 256, &table) == ASE_OK);
            expect(driver->disposeBuffers() == ASE_OK);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            int32_t a = 0, b = 0, c = 0, d = 0;
            expect(driver->getBufferSize(&a, &b, &c, &d) == ASE_OK && c == 256);
            expect(driver->getLatencies(&a, &b) == ASE_OK && a == 256 && b == 256);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            expect(driver->setSampleRate(96000.0) == ASE_NoClock);
            char text[128];
            driver->getErrorMessage(text);
            const std::string shown = text;
            expect(shown == "Vorlan Pelvar8" ||
                   shown == "Vorlan Pelvar8Sample Rate Can't cahnge to 96000Khz\nPlease setup by audio panel");
        }
    });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(host.rateChanges().empty());
    EXPECT_EQ(card().outOfBoundsBindings(), 0u);
}

}  // namespace
