// Many whole host sessions in a row through the built module, as a host that opens and
// closes the driver again and again (a settings dialog, a device switch) drives it: each
// must stream, and none may leave anything behind for the next one.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "asio.h"
#include "sim_fixture.h"

namespace {

// Passed both as the class to DllGetClassObject and as the interface to the factory's
// CreateInstance; the object that comes back is used as an IASIO.
constexpr GUID kDriverClass = {0xA3F06D19, 0x2C4B, 0x47E8, {0x9B, 0x15, 0x6E, 0x0D, 0x83, 0xC7, 0xF2, 0xA4}};
// The interface asked of DllGetClassObject; the pointer it returns is used as an IClassFactory.
constexpr GUID kClassFactoryId = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// With 500 cycles and card counts of 1 + cycle % 8, counts 1 to 4 are each run 63 times and 5 to 8
// are each run 62 times (500 = 62 * 8 + 4).
constexpr int kCycles = 500;
constexpr int kPeriods = 3;

// The callbacks are plain functions and reach this instance only through the static current. The
// mutex guards periods and halves, which are written on the driver's period thread and read by
// waitPeriods on the test thread.
struct SoakHost {
    std::mutex mutex;
    std::condition_variable changed;
    int periods = 0;
    int32_t timeInfo = 1;
    std::vector<int32_t> halves;
    IASIO* driver = nullptr;

    // Answers outputReady from inside the callback, as a host does, before it takes the lock. It
    // then records the half and wakes waitPeriods.
    void onPeriod(int32_t index) {
        driver->outputReady();
        std::lock_guard<std::mutex> lock(mutex);
        ++periods;
        halves.push_back(index);
        changed.notify_all();
    }
    // Counts periods from the start of the session, not from the call. It returns false after 10 s
    // without reaching count, which ends that cycle's streaming loop.
    bool waitPeriods(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return periods >= count; });
    }

    // Must point at the live host whenever the driver can call back: it is set before
    // createBuffers and reset only after Release.
    static inline SoakHost* current = nullptr;
    static void bufferSwitch(int32_t index, ASIOBool) { current->onPeriod(index); }
    static ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
        current->onPeriod(index);
        return params;
    }
    static void rateChanged(ASIOSampleRate) {}
    // Cycles alternate the time-information answer between 0 and 1, so both bufferSwitch and
    // bufferSwitchTimeInfo are exercised. The engine version is 2, and every other selector is
    // answered with 0.
    static int32_t message(int32_t selector, int32_t, void*, double*) {
        return selector == kAsioSupportsTimeInfo ? current->timeInfo : selector == kAsioEngineVersion ? 2 : 0;
    }
    ASIOCallbacks callbacks = {&bufferSwitch, &rateChanged, &message, &bufferSwitchTimeInfo};
};

// Polls once a millisecond for up to 10 s. It is used for counts that settle on another thread
// after the driver's calls have already returned.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Soak : public SimFixture {};

TEST_F(Soak, FiveHundredSessionsThroughTheModuleLeaveNothingBehind) {
    // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than in the
    // middle of a cycle.
    void* module = dlopen(PLV3_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
    using CanUnloadNowFn = HRESULT (*)();
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(module, "DllGetClassObject"));
    auto canUnloadNow = reinterpret_cast<CanUnloadNowFn>(dlsym(module, "DllCanUnloadNow"));
    ASSERT_TRUE(getClassObject && canUnloadNow);

    // The baselines are taken before any session, so the final checks see only what the sessions
    // left behind.
    const Plv3ObjectCounts base = Plv3GetObjectCounts();
    const LONG timerBase = Plv3TimerPeriodsActive(0);

    // The loop stops at the first cycle that records any failure, so a fault gives one report
    // rather than hundreds.
    int failedCycle = -1;
    for (int cycle = 0; cycle < kCycles && failedCycle < 0; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const int cards = 1 + cycle % 8;
        startOver(cards);
        SoakHost host;
        host.timeInfo = cycle % 2;
        SoakHost::current = &host;

        void* out = nullptr;
        ASSERT_EQ(getClassObject(kDriverClass, kClassFactoryId, &out), S_OK);
        auto* factory = static_cast<IClassFactory*>(out);
        out = nullptr;
        const HRESULT created = factory->CreateInstance(nullptr, kDriverClass, &out);
        // The factory is released right after CreateInstance, so from here on the driver object
        // alone holds the module.
        factory->Release();
        ASSERT_EQ(created, S_OK);
        auto* asio = static_cast<IASIO*>(out);
        host.driver = asio;

        int32_t inputs = 0, outputs = 0, minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        // Chained with &&, so once one call fails the later ones are not made.
        const bool opened = asio->init(nullptr) == ASIOTrue && asio->getChannels(&inputs, &outputs) == ASE_OK &&
                            asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity) == ASE_OK;
        std::vector<ASIOBufferInfo> infos;
        // All inputs come first, then all outputs, four channels per card; for example, 3 cards
        // give 12 input entries followed by 12 output entries.
        for (int input = 1; input >= 0; --input)
            for (int32_t ch = 0; ch < 4 * cards; ++ch)
                infos.push_back(ASIOBufferInfo{input ? ASIOTrue : ASIOFalse, ch, {nullptr, nullptr}});
        const bool started = opened && inputs == 4 * cards && outputs == 4 * cards &&
                             asio->createBuffers(infos.data(), int32_t(infos.size()), preferred, &host.callbacks) ==
                                 ASE_OK &&
                             asio->start() == ASE_OK;
        bool streamed = started;
        // Each tick completes one half. waitPeriods takes the running total, so the three periods
        // must deliver halves 0, 1, 0.
        for (int p = 0; p < kPeriods && streamed; ++p) {
            card().tick();
            streamed = host.waitPeriods(p + 1);
        }
        // Stop, dispose and Release run even when streaming failed, so the leak checks below cover
        // every cycle.
        const bool stopped = asio->stop() == ASE_OK && asio->disposeBuffers() == ASE_OK;
        // Release returns the references still held; 0 means the host's reference was the last
        // one.
        const ULONG left = asio->Release();
        SoakHost::current = nullptr;

        EXPECT_TRUE(opened && started && streamed && stopped);
        // Requires exactly three halves, so no period may arrive after stop.
        EXPECT_EQ(host.halves, (std::vector<int32_t>{0, 1, 0}));
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(card().openHandles(), 0);
        EXPECT_EQ(card().mappings(), 0);
        EXPECT_EQ(card().outOfBoundsBindings(), 0u);
        if (HasFailure())
            failedCycle = cycle;
    }
    EXPECT_EQ(failedCycle, -1);

    // S_OK means the module reports that no object or lock keeps it in use.
    EXPECT_EQ(canUnloadNow(), S_OK);
    EXPECT_EQ(Plv3TimerPeriodsActive(0), timerBase);
    // Each session's period thread has ended and let go of its handle.
    EXPECT_TRUE(eventually([&] {
        const Plv3ObjectCounts now = Plv3GetObjectCounts();
        return now.handles == base.handles && now.events == base.events && now.threads == base.threads &&
               now.runningThreads == base.runningThreads;
    })) << "handles " << Plv3GetObjectCounts().handles - base.handles << ", threads "
        << Plv3GetObjectCounts().threads - base.threads;
    // The module is unloaded only after every check has read counts kept inside it.
    dlclose(module);
}

}  // namespace
