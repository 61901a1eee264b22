// The cards stream in real time while several host threads call into the driver at once,
// as hosts do: queries and positions from a user interface, output-ready calls, rate
// changes and transport. Run under the thread sanitizer it checks that the period thread
// and the host's threads share only what they may share.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace {

class StressTest : public HostFixture {};

TEST_F(StressTest, HostThreadsCallTheDriverWhileTheCardsStreamInRealTime) {
    startOver(2, 64, 48000);
    card().useRealTime();  // the cards stream on their real-time clock
    open();
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    auto infos = everyChannel(2);
    IASIO* driver = asio;
    std::atomic<uint64_t> switches{0};
    host.during = [driver, &switches](const HostPeriod&) {
        driver->outputReady();
        ++switches;
    };
    ASSERT_EQ(createBuffers(infos), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    card().startClock();

    std::atomic<bool> done{false};
    std::atomic<uint64_t> failures{0}, calls{0};
    auto expect = [&](bool ok) {
        ++calls;
        if (!ok)
            ++failures;
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // a user interface asking questions
        int32_t channel = 0;
        while (!done) {
            int32_t a, b, c, d;
            ASIOSampleRate rate;
            ASIOChannelInfo info{};
            info.channel = channel++ % 8;
            info.isInput = channel % 2;
            ASIOClockSource clocks[2];
            expect(driver->getChannels(&a, &b) == ASE_OK && a == 8 && b == 8);
            expect(driver->getLatencies(&a, &b) == ASE_OK && a == 64 && b == 64);
            expect(driver->getBufferSize(&a, &b, &c, &d) == ASE_OK && c == 64);
            expect(driver->getSampleRate(&rate) == ASE_OK && (rate == 44100.0 || rate == 48000.0));
            expect(driver->canSampleRate(96000.0) == ASE_OK);
            expect(driver->getChannelInfo(&info) == ASE_OK);
            expect(driver->getClockSources(clocks, &a) == ASE_OK && a == 1);
        }
    });
    std::atomic<uint64_t> notAdvancing{0};
    threads.emplace_back([&] {  // a transport display and a second output-ready caller
        while (!done) {
            ASIOSamples position;
            ASIOTimeStamp stamp;
            const ASIOError answer = driver->getSamplePosition(&position, &stamp);
            // The cards' clock is a thread of this busy process: where it was held up longer than
            // the quiet bound, the driver rightly finds the cards quiet for that long.
            notAdvancing += answer == ASE_SPNotAdvancing;
            expect((answer == ASE_OK || answer == ASE_SPNotAdvancing) && position.hi == 0 && position.lo % 64 == 0);
            expect(driver->outputReady() == ASE_OK);
        }
    });
    threads.emplace_back([&] {  // the user changing the rate and restarting the transport
        for (int i = 0; !done; ++i) {
            expect(driver->setSampleRate(i % 2 ? 44100.0 : 48000.0) == ASE_OK);
            if (i % 4 == 0) {
                expect(driver->stop() == ASE_OK);
                expect(driver->start() == ASE_OK);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    done = true;
    for (auto& t : threads)
        t.join();

    release();  // while the cards still signal
    card().stopClock();

    EXPECT_GT(switches.load(), 0u);
    EXPECT_GT(calls.load(), 0u);
    EXPECT_EQ(failures.load(), 0u);
    if (notAdvancing.load() > 0) {
        EXPECT_GT(card().lateTicks(), 0u) << "quiet cards while their clock kept time";
    }
    EXPECT_GT(card().commandCount(CmdOutputReady), 0u);
    expectNothingLeft();
}

}  // namespace
