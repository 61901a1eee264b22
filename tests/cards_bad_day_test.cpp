// What a host meets when the cards fail it from the first period on: cards that never signal,
// cards already gone when it starts, a card whose requests keep failing with an ordinary error,
// a buffer size the cards take under the running stream, and a host that answers the reset
// request by reopening the driver at once from a thread it waits for.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "driver_thread.h"
#include "host_fixture.h"
#include "notify.h"

namespace {

constexpr double kPeriodTicks = 256.0 / 48000.0 * 1e7;  // one period of 256 frames at 48 kHz
constexpr double kTicksPerMs = 1e4;

class CardsBadDayTest : public HostFixture {
protected:
    void prepare(int cards) {
        startOver(cards);
        open();
        infos = {bufferEntry(true, 0), bufferEntry(false, 0), bufferEntry(false, 4 * cards - 1)};
        ASSERT_EQ(createBuffers(infos), ASE_OK);
        card().setTime(0);
    }
    void tickAt(double periods) { card().tickAt(static_cast<int64_t>(periods * kPeriodTicks)); }
    int messagesOf(int32_t selector) {
        const std::vector<int32_t> m = host.messages();
        return int(std::count(m.begin(), m.end(), selector));
    }
    std::string errorText() {
        char text[128] = {};
        asio->getErrorMessage(text);
        return text;
    }
    std::vector<ASIOBufferInfo> infos;
};

// The watch holds from the run request: cards that never signal are told within the quiet
// bound, and the host's stream goes on without them, so that a host waiting for its first
// callback does not wait for ever.
TEST_F(CardsBadDayTest, ARunWhoseCardsNeverSignalIsToldAndGoesOnWithoutThem) {
    prepare(1);
    ASSERT_EQ(asio->start(), ASE_OK);
    card().setTime(static_cast<int64_t>(150 * kTicksPerMs));
    ASSERT_TRUE(eventually([&] { return messagesOf(kAsioResetRequest) == 1 && host.periodCount() >= 5; }));
    const HostPeriod p = host.periods().back();
    EXPECT_EQ(recordWord(p.record, 48) & kSamplePositionValid, 0u);
    ASIOSamples position;
    ASIOTimeStamp stamp;
    EXPECT_EQ(asio->getSamplePosition(&position, &stamp), ASE_SPNotAdvancing);
    EXPECT_EQ(nanoseconds(position.hi, position.lo), 0u) << "the cards played nothing";
    EXPECT_EQ(asio->stop(), ASE_OK);
    const size_t stopped = host.periodCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host.periodCount(), stopped) << "nothing after stop";
    EXPECT_EQ(messagesOf(kAsioResetRequest), 1);
}

// Cards gone before the start (a request failed as for a removed device), or whose run request
// fails so: the host hears that they are not there, and nothing runs.
TEST_F(CardsBadDayTest, StartOnCardsThatAreGoneAnswersNotPresentAndRunsNothing) {
    for (bool atTheRunRequest : {false, true}) {
        SCOPED_TRACE(atTheRunRequest ? "the run request fails as removed" : "gone before the start");
        if (asio)
            release();
        prepare(2);
        if (atTheRunRequest) {
            card().setFault(1, CmdRunChannels, sim::Fault::Removed);
        } else {
            card().setFault(0, CmdQueryBufferFrames, sim::Fault::Removed);
            asio->init(nullptr);
        }
        EXPECT_EQ(asio->start(), ASE_NotPresent);
        EXPECT_EQ(asio->stop(), ASE_InvalidMode) << "nothing is running";
        tickAt(1.02);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(host.periodCount(), 0u);
        EXPECT_EQ(card().cardState(0).runMask[0] | card().cardState(0).runMask[1], 0u) << "the first card stopped again";
        card().clearFaults();
    }
}

// The second card's output-ready requests fail with a general failure while the first signals
// on: after three in a row the host is asked once to reset, and the error text says which card
// and what it failed. Cards that answer again are no longer trouble after they open again.
TEST_F(CardsBadDayTest, ACardWhoseRequestsKeepFailingIsReportedOnceWithWhatItFailed) {
    prepare(2);
    IASIO* driver = asio;
    host.during = [driver](const HostPeriod&) { driver->outputReady(); };
    ASSERT_EQ(asio->start(), ASE_OK);
    for (int n = 1; n <= 2; ++n) {
        tickAt(n + 0.02);
        ASSERT_TRUE(host.waitPeriods(size_t(n)));
    }
    card().setFault(1, CmdOutputReady, sim::Fault::CallFails);
    for (int n = 3; n <= 8; ++n) {
        tickAt(n + 0.02);
        ASSERT_TRUE(host.waitPeriods(size_t(n)));
    }
    // Told by the watch thread, within its second.
    EXPECT_TRUE(eventually([&] { return messagesOf(kAsioResetRequest) == 1; }));
    EXPECT_EQ(errorText(), "Vorlan Pelvar8 card 2 fails its requests (command 2.10, error 31)");
    for (int n = 9; n <= 12; ++n) {
        tickAt(n + 0.02);
        ASSERT_TRUE(host.waitPeriods(size_t(n)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(messagesOf(kAsioResetRequest), 1) << "once";
    EXPECT_EQ(host.periods().back().index, 1) << "the stream goes on in step with the first card";
    host.during = nullptr;
    card().clearFaults();
    EXPECT_EQ(asio->stop(), ASE_OK);
    release();
    open();
    EXPECT_EQ(asio->init(nullptr), ASIOTrue);
    EXPECT_EQ(errorText(), "Vorlan Pelvar8");
}

// The cards take another buffer size while the stream runs: the watch thread finds it within a
// second (the period thread asks the cards nothing) and the host hears of it once, as the size
// message and, since it answers 0 to that, the reset request.
TEST_F(CardsBadDayTest, ABufferSizeTheCardsTakeWhileRunningIsToldOnce) {
    prepare(1);
    std::atomic<bool> told{false};
    host.setMessageHook([&](int32_t selector) {
        if (selector == kAsioBufferSizeChange)
            told = true;
    });
    ASSERT_EQ(asio->start(), ASE_OK);
    tickAt(1.02);
    ASSERT_TRUE(host.waitPeriods(1));
    card().setBufferFrames(0, 512);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return told.load(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(messagesOf(kAsioBufferSizeChange), 1) << "once";
    EXPECT_EQ(messagesOf(kAsioResetRequest), 1);
    int32_t least = 0, most = 0, preferred = 0, granularity = 0;
    EXPECT_EQ(asio->getBufferSize(&least, &most, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 512);
    host.setMessageHook(nullptr);
    EXPECT_EQ(asio->stop(), ASE_OK);
}

// A host that answers the reset request by handing it to another thread and waiting there
// (a window thread that stops, disposes, releases and creates the driver anew): none of those
// waits for the period thread that waits in the host, and the new driver opens the cards on
// the first try and streams.
TEST_F(CardsBadDayTest, AHostThatResetsAtOnceFromAThreadItWaitsForReopensTheCards) {
    prepare(1);
    ASSERT_EQ(asio->start(), ASE_OK);
    for (int n = 1; n <= 3; ++n) {
        tickAt(n + 0.02);
        ASSERT_TRUE(host.waitPeriods(size_t(n)));
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, reopened = false;
    host.setMessageHook([&](int32_t selector) {
        if (selector != kAsioResetRequest)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        asked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return reopened; });
    });
    // The cards go quiet: the period thread asks for the reset and waits in the host.
    card().setTime(static_cast<int64_t>(200 * kTicksPerMs));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return asked; }));
    }
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    release();
    open();
    EXPECT_EQ(asio->init(nullptr), ASIOTrue) << errorText();
    ASSERT_EQ(createBuffers(infos), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500)) << "nothing waited its bound";
    const size_t before = host.periodCount();
    {
        std::lock_guard<std::mutex> lock(mutex);
        reopened = true;
    }
    changed.notify_all();
    // The old period thread leaves the host and ends; the new driver's own two stay.
    EXPECT_TRUE(eventually([] { return DriverThread::live() == 2; }));
    host.setMessageHook(nullptr);
    card().setTime(static_cast<int64_t>(300 * kTicksPerMs));
    card().tickAt(static_cast<int64_t>(300 * kTicksPerMs + kPeriodTicks));
    EXPECT_TRUE(eventually([&] {
        const std::vector<HostPeriod> all = host.periods();
        for (size_t k = before; k < all.size(); ++k)
            if (recordWord(all[k].record, 48) & kSamplePositionValid)
                return true;
        return false;
    })) << "the new driver streams the cards' periods";
}

}  // namespace
