// The cards' bad day as the simulator stages it: stalls, a vanishing, a rate and a buffer
// size the cards change by themselves. Driven through the device calls alone, as the
// driver reaches the cards, with no driver in between; on the cards' own time (one period of
// 48 frames at 48 kHz is a millisecond), and once on real time under the clock thread.
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "card/card_set.h"
#include "sim_fixture.h"

namespace {

using sim::StagingPlan;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uint32_t kFrames = 48;
constexpr int32_t kRate = 48000;
constexpr DWORD kNotConnected = ERROR_DEVICE_NOT_CONNECTED;  // what a card that left the bus answers

// What a host's driver would see of the cards at one moment.
struct Seen {
    bool signalled;  // the event was set by the half just completed
    bool answers;    // the card answers a request
    int32_t rate;    // the rate word of its status block
    uint32_t frames; // the buffer size it answers (0 when it does not answer)
    bool operator==(const Seen& o) const {
        return signalled == o.signalled && answers == o.answers && rate == o.rate && frames == o.frames;
    }
};
void PrintTo(const Seen& s, std::ostream* out) {
    *out << (s.signalled ? "signalled" : "silent") << (s.answers ? ", answers, " : ", no answer, ") << s.rate << " Hz, "
         << s.frames << " frames";
}
const Seen kUntouched{true, true, kRate, kFrames};

class StagingTest : public SimFixture {
protected:
    void SetUp() override {
        card().takeCounter();  // the cards' time, placed to the tick; one test gives it back
        startOver(2, kFrames, kRate);
        event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        ticksPerMs_ = f.QuadPart / 1000;
    }
    void TearDown() override {
        for (HANDLE h : handles_)
            CloseHandle(h);
        CloseHandle(event_);
        SimFixture::TearDown();
    }

    // The device paths the card class lists now, as the driver finds its cards.
    static std::vector<std::string> listedCards() {
        std::vector<std::string> paths;
        HDEVINFO set = SetupDiGetClassDevsA(&kCardInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE)
            return paths;
        for (DWORD i = 0;; ++i) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof data;
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kCardInterfaceClass, i, &data))
                break;
            alignas(8) char buffer[256] = {};
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer);
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof buffer, nullptr, nullptr))
                paths.push_back(detail->DevicePath);
        }
        SetupDiDestroyDeviceInfoList(set);
        return paths;
    }
    static HANDLE open(const std::string& path) {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    static bool send(HANDLE card, ControlRequest& block) {
        DWORD returned = 0;
        return DeviceIoControl(card, kControlCode, &block, sizeof block, &block, sizeof block, &returned, nullptr) !=
               FALSE;
    }
    static bool run(HANDLE card, bool on) {
        ControlRequest r = ControlRequest::make(CmdRunChannels);
        r.putWord(RequestOffset::runFlag, on ? 1 : 0);
        r.putWord(RequestOffset::outputMask, 1);
        return send(card, r);
    }

    // Every listed card opened, the event registered with it and an output running; the
    // plan's time starts here.
    void startStreaming() {
        for (const std::string& path : listedCards()) {
            HANDLE h = open(path);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            handles_.push_back(h);
            ControlRequest r = ControlRequest::make(CmdSetNotifyEvent);
            r.putAddress(RequestOffset::eventHandle, reinterpret_cast<uintptr_t>(event_));
            ASSERT_TRUE(send(h, r));
        }
        ASSERT_EQ(handles_.size(), 2u);
        ControlRequest map = ControlRequest::make(CmdMapStatus);
        map.putWord(RequestOffset::mapFlag, 1);
        ASSERT_TRUE(send(handles_[0], map));
        status_ = reinterpret_cast<const int32_t*>(map.address(RequestOffset::statusAddress));
        WaitForSingleObject(event_, 0);  // nothing left from a run before
        LARGE_INTEGER now;
        card().driverTime(now);
        start_ = now.QuadPart;
        for (HANDLE h : handles_)
            ASSERT_TRUE(run(h, true));
    }
    int64_t at(double ms) const { return start_ + static_cast<int64_t>(ms * double(ticksPerMs_)); }
    bool signalled() const { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }

    // The cards at `ms` after the run request, every card answering alike.
    Seen seenAt(double ms, bool tick) {
        if (tick)
            card().tickAt(at(ms));
        else
            card().setTime(at(ms));
        Seen seen{tick && signalled(), true, 0, 0};
        for (size_t i = 0; i < handles_.size(); ++i) {
            ControlRequest q = ControlRequest::make(CmdQueryBufferFrames);
            const bool answered = send(handles_[i], q);
            const uint32_t frames = answered ? q.word(RequestOffset::bufferFrames) : 0;
            if (i == 0) {
                seen.answers = answered;
                seen.frames = frames;
            }
            EXPECT_EQ(answered, seen.answers) << "card " << i;
            EXPECT_EQ(frames, seen.frames) << "card " << i;
        }
        // Read after the requests: a change may have come with the first of them.
        seen.rate = status_[7];
        for (size_t i = 0; i < handles_.size(); ++i)
            EXPECT_EQ(card().cardState(int(i)).rate, seen.rate) << "card " << i;
        return seen;
    }

    HANDLE event_ = nullptr;
    std::vector<HANDLE> handles_;
    const int32_t* status_ = nullptr;
    int64_t start_ = 0;
    int64_t ticksPerMs_ = 0;
};

// The halves completed in the stalls [10, 13) and [20, 23) ms go unsignalled while both cards
// play on; the first half after each stall is signalled again.
TEST_F(StagingTest, AStallHoldsTheSignalsOfItsHalvesWhileTheCardsPlayOn) {
    StagingPlan plan;
    plan.stallMs = 3;
    plan.stallEveryMs = 10;
    card().stage(plan);
    startStreaming();
    for (int ms = 1; ms <= 25; ++ms) {
        SCOPED_TRACE(std::to_string(ms) + " ms");
        card().tickAt(at(ms));
        const bool inStall = (ms >= 10 && ms < 13) || (ms >= 20 && ms < 23);
        EXPECT_EQ(signalled(), !inStall);
        EXPECT_EQ(card().framesPlayed(0), uint64_t(ms) * kFrames);
        EXPECT_EQ(card().framesPlayed(1), uint64_t(ms) * kFrames);
    }
    EXPECT_EQ(card().heldSignals(), 6u);
    EXPECT_EQ(card().signals(), 19u);
}

// Gone at 5 ms, a stop and start at 3 ms notwithstanding: reached by a request alone as surely
// as by a half, after which no request, listing or open reaches a card and no half is played
// or signalled; the handles still close.
TEST_F(StagingTest, VanishedCardsFailEveryRequestAndNeverSignalAgain) {
    StagingPlan plan;
    plan.vanishAfterMs = 5;
    card().stage(plan);
    startStreaming();
    const std::vector<std::string> paths = listedCards();
    for (int ms = 1; ms <= 4; ++ms) {
        EXPECT_EQ(seenAt(ms, true), kUntouched) << ms << " ms";
        for (HANDLE h : handles_) {
            if (ms == 3) {
                ASSERT_TRUE(run(h, false) && run(h, true));
            }
        }
    }

    EXPECT_EQ(seenAt(5, false), (Seen{false, false, kRate, 0}));
    for (HANDLE h : handles_) {
        for (Command c : sim::kAllCommands) {
            ControlRequest r = ControlRequest::make(c);
            SetLastError(0);
            EXPECT_FALSE(send(h, r)) << "command " << c.group << "." << c.command;
            EXPECT_EQ(GetLastError(), kNotConnected);
        }
    }
    EXPECT_TRUE(listedCards().empty());
    EXPECT_EQ(open(paths[0]), INVALID_HANDLE_VALUE);
    for (int ms = 6; ms <= 8; ++ms)
        card().tickAt(at(ms));
    EXPECT_FALSE(signalled());
    EXPECT_EQ(card().framesPlayed(0), 4u * kFrames);
    EXPECT_EQ(card().signals(), 4u);

    for (HANDLE h : handles_)
        EXPECT_TRUE(CloseHandle(h));
    handles_.clear();
    EXPECT_EQ(card().openHandles(), 0);
}

// Each change lands at its time on both cards, whether a half or a request meets it first,
// and comes once: the rate a host sets back stays, over a stop and start that might have
// begun the plan's time anew.
TEST_F(StagingTest, TheRateAndTheBufferSizeChangeOnEveryCardOnceAtTheirTimes) {
    StagingPlan plan;
    plan.newRate = 44100;
    plan.newRateAfterMs = 3;
    plan.newBufferFrames = 96;
    plan.newBufferFramesAfterMs = 5;
    card().stage(plan);
    startStreaming();
    struct Step {
        double ms;
        bool tick;
        int32_t rate;
        uint32_t frames;
    };
    for (Step s : {Step{2.9, true, kRate, kFrames}, Step{3, false, 44100, kFrames}, Step{4.9, true, 44100, kFrames},
                   Step{5, true, 44100, 96}}) {
        EXPECT_EQ(seenAt(s.ms, s.tick), (Seen{s.tick, true, s.rate, s.frames})) << s.ms << " ms";
    }
    // The halves at 2.9 and 4.9 ms were of 48 frames, the one at 5 ms the first of 96.
    EXPECT_EQ(card().framesPlayed(1), 2u * kFrames + 96u);

    for (HANDLE h : handles_) {
        ControlRequest r = ControlRequest::make(CmdSetRate);
        r.putWord(RequestOffset::rate, uint32_t(kRate));
        ASSERT_TRUE(send(h, r));
        ASSERT_TRUE(run(h, false));
        ASSERT_TRUE(run(h, true));
    }
    EXPECT_EQ(seenAt(9, true), (Seen{true, true, kRate, 96}));
}

// Every value acts within its range, its edges included, and a part with any value outside
// stages nothing, probed where it would have acted.
TEST_F(StagingTest, EachValueActsWithinItsRangeAndStagesNothingOutsideIt) {
    using namespace sim::staging;
    struct Case {
        const char* what;
        StagingPlan plan;
        double probeMs;
        Seen seen;
    };
    auto vanish = [](uint32_t after) {
        StagingPlan p;
        p.vanishAfterMs = after;
        return p;
    };
    auto stall = [](uint32_t ms, uint32_t every) {
        StagingPlan p;
        p.stallMs = ms;
        p.stallEveryMs = every;
        return p;
    };
    auto rate = [](int32_t to, uint32_t after) {
        StagingPlan p;
        p.newRate = to;
        p.newRateAfterMs = after;
        return p;
    };
    auto frames = [](uint32_t to, uint32_t after) {
        StagingPlan p;
        p.newBufferFrames = to;
        p.newBufferFramesAfterMs = after;
        return p;
    };
    const Seen gone{false, false, kRate, 0};
    const Seen held{false, true, kRate, kFrames};
    const Case cases[] = {
        {"vanishing after a day", vanish(kLongestMs), kLongestMs, gone},
        {"vanishing later than a day", vanish(kLongestMs + 1), kLongestMs + 1.0, kUntouched},
        {"a stall a millisecond short of its interval", stall(9, 10), 10, held},
        {"a stall as long as its interval", stall(10, 10), 10, kUntouched},
        {"a stall without an interval", stall(5, 0), 1, kUntouched},
        {"the longest stall", stall(kLongestStallMs, kLongestStallEveryMs), kLongestStallEveryMs, held},
        {"a stall longer than the longest", stall(kLongestStallMs + 1, 20000), 20000, kUntouched},
        {"stalls farther apart than the farthest", stall(5, kLongestStallEveryMs + 1), kLongestStallEveryMs + 1.0,
         kUntouched},
        {"the lowest rate", rate(kLowestRate, 1), 1, {true, true, kLowestRate, kFrames}},
        {"the highest rate", rate(kHighestRate, 1), 1, {true, true, kHighestRate, kFrames}},
        {"a rate below the lowest", rate(kLowestRate - 1, 1), 1, kUntouched},
        {"a rate above the highest", rate(kHighestRate + 1, 1), 1, kUntouched},
        {"a rate later than a day", rate(44100, kLongestMs + 1), kLongestMs + 1.0, kUntouched},
        {"a rate at no time", rate(44100, 0), 1, kUntouched},
        {"the fewest frames", frames(kFewestFrames, 1), 1, {true, true, kRate, kFewestFrames}},
        {"the most frames", frames(kMostFrames, 1), 1, {true, true, kRate, kMostFrames}},
        {"fewer frames than the fewest", frames(kFewestFrames - 1, 1), 1, kUntouched},
        {"more frames than the most", frames(kMostFrames + 1, 1), 1, kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (HANDLE h : handles_)
            CloseHandle(h);
        handles_.clear();
        startOver(2, kFrames, kRate);
        card().stage(c.plan);
        startStreaming();
        EXPECT_EQ(seenAt(c.probeMs, true), c.seen);
    }
}

// On real time the plan counts from the run request as it does on the cards' own time: the
// clock thread's halves go unsignalled in the stalls, and the cards are gone no sooner than
// their time, silent from then on.
TEST_F(StagingTest, UnderTheRealTimeClockStallsHoldSignalsAndTheCardsVanishOnTime) {
    StagingPlan plan;
    plan.stallMs = 4;
    plan.stallEveryMs = 8;
    plan.vanishAfterMs = 40;
    card().stage(plan);
    card().useRealTime();
    card().startClock();
    const auto started = steady_clock::now();
    startStreaming();
    ControlRequest busy = ControlRequest::make(CmdQueryBusy);
    while (send(handles_[0], busy) && steady_clock::now() - started < std::chrono::seconds(5))
        std::this_thread::sleep_for(milliseconds(1));
    const auto gone = steady_clock::now();
    EXPECT_GE(gone - started, milliseconds(plan.vanishAfterMs));
    EXPECT_LT(gone - started, std::chrono::seconds(5));
    EXPECT_GT(card().heldSignals(), 0u);
    EXPECT_GT(card().signals(), 0u);
    const uint64_t signals = card().signals();
    const uint64_t frames = card().framesPlayed(0);
    std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(card().signals(), signals);
    EXPECT_EQ(card().framesPlayed(0), frames);
    card().stopClock();
}

}  // namespace
