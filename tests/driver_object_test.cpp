// The driver object's life: its settings, its timer period, what it asks of the cards when
// it is created and destroyed, its COM identity, init, the one-live-object rule, and
// destruction while the period thread is inside the host.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace {

class DriverObjectTest : public HostFixture {
protected:
    // Writes a value under kSettingsKey in HKEY_LOCAL_MACHINE through Plv3RegSetValue, as
    // REG_DWORD unless another type is given.
    static void setSetting(const char* name, std::vector<uint8_t> bytes, DWORD type = REG_DWORD) {
        Plv3RegSetValue(HKEY_LOCAL_MACHINE, kSettingsKey, name, type, bytes.data(), DWORD(bytes.size()));
    }
    static std::vector<uint8_t> dword(uint32_t v) {
        // Packs the value low byte first; for example, 3 becomes {3, 0, 0, 0}.
        return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    }
    std::string errorText() {
        char text[128];
        // Filling the buffer with 'x' first means the compared string holds only what
        // getErrorMessage wrote, up to its terminator.
        std::memset(text, 'x', sizeof text);
        asio->getErrorMessage(text);
        return text;
    }
};

// Counts the AddRef and Release calls that reach the controlling unknown and refuses every query.
struct Outer : IUnknown {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++addRefs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(++releases); }
    int addRefs = 0, releases = 0;
};

const IID kSomeOtherInterface = {0x0BADF00D, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};

// Latency is the setting times the 256 buffer frames, and 1 when unset: InLatency 3 gives 768 and
// OutLatency 2 gives 512. An 8-byte OutLatency is ignored, while a 2-byte InLatency of {3, 0}
// still reads as 3.
TEST_F(DriverObjectTest, SettingsTakeEffectAsStoredAndDefaultToOne) {
    struct Case {
        const char* name;
        std::function<void()> store;
        ASIOBool directProcess;
        ASIOError outputReady;
        int32_t inputLatency;
        int32_t outputLatency;
    };
    const std::vector<Case> cases = {
        {"no key", [] {}, 1, ASE_OK, 256, 256},
        {"ProcessNow 0", [] { setSetting("ProcessNow", dword(0)); }, 0, ASE_OK, 256, 256},
        {"InLatency 3", [] { setSetting("InLatency", dword(3)); }, 1, ASE_OK, 768, 256},
        {"UseOutReady 0", [] { setSetting("UseOutReady", dword(0)); }, 1, ASE_NotPresent, 256, 256},
        {"OutLatency of 8 bytes is ignored", [] { setSetting("OutLatency", {5, 0, 0, 0, 0, 0, 0, 0}, REG_BINARY); }, 1,
         ASE_OK, 256, 256},
        {"InLatency of 2 bytes", [] { setSetting("InLatency", {3, 0}, REG_BINARY); }, 1, ASE_OK, 768, 256},
        {"all four, read without administrator rights",
         [] {
             // The settings must still take effect when the process lacks administrator rights.
             Plv3RegSetElevated(FALSE);
             setSetting("ProcessNow", dword(0));
             setSetting("UseOutReady", dword(0));
             setSetting("OutLatency", dword(2));
             setSetting("InLatency", dword(4));
         },
         0, ASE_NotPresent, 1024, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver(1);
        c.store();
        open();
        auto infos = std::vector<ASIOBufferInfo>{bufferEntry(true, 0), bufferEntry(false, 0)};
        ASSERT_EQ(createBuffers(infos), ASE_OK);
        ASSERT_EQ(asio->start(), ASE_OK);
        // Periods delivered in earlier cases are skipped, so only this case's periods are checked
        // against its directProcess flag.
        const size_t first = host.periodCount();
        period();
        period();
        for (size_t i = first; i < host.periods().size(); ++i)
            EXPECT_EQ(host.periods()[i].directProcess, c.directProcess) << "period " << i - first;
        int32_t in = 0, out = 0;
        EXPECT_EQ(asio->getLatencies(&in, &out), ASE_OK);
        EXPECT_EQ(in, c.inputLatency);
        EXPECT_EQ(out, c.outputLatency);
        // Asked twice, outputReady must give the same answer for the same setting.
        EXPECT_EQ(asio->outputReady(), c.outputReady);
        EXPECT_EQ(asio->outputReady(), c.outputReady);
        release();
    }
}

// The period asked for is periodMin raised to at least 1 and held at periodMax. Caps (0, 100) ask
// for 1, and (5, 3) ask for 3, which is refused. With failing caps nothing is asked and
// timerPeriod stays 0.
TEST_F(DriverObjectTest, TheObjectsTimerPeriodFollowsTheCapabilitiesAndIsGivenBack) {
    struct Case {
        UINT periodMin, periodMax;
        BOOL capsFail;
        uint32_t expected;
        bool granted;
    };
    const Case cases[] = {
        {1, 100, FALSE, 1, true},
        {0, 100, FALSE, 1, true},
        {2, 100, FALSE, 2, true},
        {5, 3, FALSE, 3, false},  // min above max: the system refuses what is asked
        {1, 100, TRUE, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "caps (" << c.periodMin << ", " << c.periodMax << ")"
                                          << (c.capsFail ? " failing" : ""));
        startOver(1);
        Plv3SetTimerCaps(c.periodMin, c.periodMax, c.capsFail);
        // With 0 the counter gives every active period; with a period value it gives only those of
        // that value. Both the total and the specific period are therefore checked.
        const LONG allBefore = Plv3TimerPeriodsActive(0);
        const LONG before = c.expected ? Plv3TimerPeriodsActive(c.expected) : 0;
        open();
        // timerPeriod holds what was asked for even when the system refused it, as in the (5, 3)
        // case.
        EXPECT_EQ(object()->timerPeriod, c.expected);
        if (c.expected) {
            EXPECT_EQ(Plv3TimerPeriodsActive(c.expected), before + (c.granted ? 1 : 0));
        }
        EXPECT_EQ(Plv3TimerPeriodsActive(0), allBefore + (c.granted ? 1 : 0));
        release();
        // Release gives back exactly the period that was granted, and nothing when none was.
        EXPECT_EQ(Plv3TimerPeriodsActive(0), allBefore);
    }
}

// Enumeration costs one Identify per card, plus the busy check once a card is found. Two cards
// with card 0 busy make 3 requests; a single card of the wrong identity makes only its Identify.
TEST_F(DriverObjectTest, WithoutUsableCardsTheObjectExistsReportsTheFailureAndOpensNothing) {
    struct Case {
        const char* name;
        int cards;
        std::function<void()> arrange;
        uint64_t requests;  // enumeration and the busy check only
    };
    const std::vector<Case> cases = {
        {"no card", 0, [] {}, 0},
        {"card 0 busy", 2, [] { card().setBusy(0, 1); }, 3},
        {"wrong identity", 1, [] { card().setIdentity(0, 1, 2); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver(c.cards);
        c.arrange();
        const LONG timers = Plv3TimerPeriodsActive(0);
        ASSERT_NE(open(), nullptr);
        // The object exists and is the registered driver even though no card was opened.
        EXPECT_EQ(g_driver.load(), object());
        EXPECT_EQ(asio->init(nullptr), ASIOFalse);
        EXPECT_EQ(asio->init(nullptr), ASIOFalse);  // never retried
        EXPECT_EQ(errorText(), "Vorlan Pelvar8ASIO Open Fails");
        // The timer period is taken regardless of the cards and is given back only at release.
        EXPECT_EQ(Plv3TimerPeriodsActive(0), timers + 1);

        auto infos = std::vector<ASIOBufferInfo>{bufferEntry(false, 0)};
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        EXPECT_EQ(createBuffers(infos), ASE_NotPresent);
        EXPECT_EQ(asio->disposeBuffers(), ASE_NotPresent);
        EXPECT_EQ(asio->start(), ASE_NotPresent);
        EXPECT_EQ(asio->stop(), ASE_NotPresent);
        EXPECT_EQ(asio->getSamplePosition(&position, &stamp), ASE_NotPresent);
        EXPECT_EQ(asio->outputReady(), ASE_NotPresent);
        EXPECT_EQ(asio->outputReady(), ASE_NotPresent);
        EXPECT_TRUE(host.messages().empty());  // the callbacks were never taken
        EXPECT_EQ(Plv3GetObjectCounts().threads, countsBefore_.threads);
        EXPECT_EQ(Plv3GetObjectCounts().events, countsBefore_.events);

        release();
        // No request beyond enumeration was sent, so destroying an object that never opened asks
        // the cards nothing.
        EXPECT_EQ(card().totalRequests(), c.requests);
        EXPECT_EQ(Plv3TimerPeriodsActive(0), timers);
        expectNothingLeft();
    }
}

// Creation identifies every card, then asks logical card 0 for the busy check, the status block,
// the buffer size, the sample memory and the event. Destruction asks the same card, in reverse.
TEST_F(DriverObjectTest, CreationAndDestructionAskTheCardsInOrderThroughLogicalCardZero) {
    struct Case {
        const char* name;
        bool reversed;
        bool streaming;
    };
    for (const Case& c : {Case{"idle", false, false}, Case{"reversed card order", true, false},
                          Case{"destroyed while streaming", false, true}}) {
        SCOPED_TRACE(c.name);
        startOver(2);
        if (c.reversed)
            setVersion(2, 5, 1, VER_NT_WORKSTATION);
        // With this version set, the test expects logical card 0 to be interface 1.
        const int card0 = c.reversed ? 1 : 0;
        open();

        auto log = card().log();
        const Command created[] = {CmdIdentify,     CmdIdentify,        CmdQueryBusy,     CmdMapStatus,
                                   CmdQueryBufferFrames, CmdMapSampleMemory, CmdSetNotifyEvent};
        ASSERT_EQ(log.size(), std::size(created));
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_TRUE(log[i].request.is(created[i])) << "request " << i;
            // The two Identify requests go to each card in turn, so only the later requests are
            // checked for logical card 0.
            if (i >= 2) {
                EXPECT_EQ(log[i].card, card0) << "request " << i;
            }
        }
        // The mapping size asked for is 256 × 64 × 2 with the 256 buffer frames the card reported
        // in the request before.
        EXPECT_EQ(log[5].request.word(RequestOffset::memorySize), 256u * 64u * 2u);
        EXPECT_EQ(log[6].request.address(RequestOffset::eventHandle), reinterpret_cast<uintptr_t>(g_notifyEvent));
        EXPECT_NE(g_notifyEvent, nullptr);
        EXPECT_NE(g_notifyThread, nullptr);
        EXPECT_EQ(object()->bufferMemory, card().sampleMemory());
        EXPECT_EQ(g_bufferFrames, 256);
        EXPECT_EQ(object()->sampleRate.load(), 48000.0);
        EXPECT_EQ(object()->inputChannelCount, 8);
        EXPECT_EQ(object()->outputChannelCount, 8);
        // Kept so the unmapping at destruction can be checked against the address and mapping
        // words this creation answer returned.
        const sim::LogEntry map = log[3];

        if (c.streaming) {
            // The streaming case leaves the driver running without stop or disposeBuffers, as a
            // host that exits without them would.
            auto infos = everyChannel(2);
            ASSERT_EQ(createBuffers(infos), ASE_OK);
            ASSERT_EQ(asio->start(), ASE_OK);
            period();
            period();
        }
        // Clearing the log leaves only what destruction sends.
        card().clearLog();
        release();

        log = card().log();
        if (c.streaming) {
            // A host that exits without stop and dispose: the cards stop first, then let go
            // of every half, before the documented teardown.
            ASSERT_EQ(log.size(), 2u + 32u + 3u);
            // One stop request per card, each with run flag 0, then 32 unbindings with a null
            // address: 8 inputs and 8 outputs, two halves each.
            for (size_t i = 0; i < 2; ++i) {
                EXPECT_TRUE(log[i].request.is(CmdRunChannels));
                EXPECT_EQ(log[i].request.word(RequestOffset::runFlag), 0u);
            }
            for (size_t i = 2; i < 34; ++i) {
                EXPECT_TRUE(log[i].request.is(CmdSetChannelBuffer));
                EXPECT_EQ(log[i].request.address(RequestOffset::bufferAddress), 0u);
            }
            // With the stop and unbinding requests removed, the rest must match the idle teardown.
            log.erase(log.begin(), log.begin() + 34);
            EXPECT_EQ(card().cardState(0).runMask[0] | card().cardState(0).runMask[1], 0u);
            EXPECT_EQ(card().cardState(1).runMask[0] | card().cardState(1).runMask[1], 0u);
        }
        // Teardown order: unmap the sample memory (size 0), clear the event (handle 0), then unmap
        // the status block (flag 0) with the words the map answer returned.
        ASSERT_EQ(log.size(), 3u);
        EXPECT_TRUE(log[0].request.is(CmdMapSampleMemory));
        EXPECT_EQ(log[0].request.word(RequestOffset::memorySize), 0u);
        EXPECT_TRUE(log[1].request.is(CmdSetNotifyEvent));
        EXPECT_EQ(log[1].request.address(RequestOffset::eventHandle), 0u);
        EXPECT_TRUE(log[2].request.is(CmdMapStatus));
        EXPECT_EQ(log[2].request.word(RequestOffset::mapFlag), 0u);
        EXPECT_EQ(log[2].request.address(RequestOffset::statusAddress),
                  map.answer.address(RequestOffset::statusAddress));
        EXPECT_EQ(log[2].request.word(RequestOffset::mappingFirst), map.answer.word(RequestOffset::mappingFirst));
        EXPECT_EQ(log[2].request.word(RequestOffset::mappingSecond), map.answer.word(RequestOffset::mappingSecond));
        for (const auto& e : log)
            EXPECT_EQ(e.card, card0);
        // The card no longer holds the driver's event.
        EXPECT_EQ(card().cardState(card0).event, nullptr);
        expectNothingLeft();
    }
}

// With the event refused no period thread exists, yet init, createBuffers and start all succeed. A
// card tick then reaches no host, and release still leaves nothing behind.
TEST_F(DriverObjectTest, AFailedEventRegistrationLeavesNoThreadBehindAtDestruction) {
    card().setFault(0, CmdSetNotifyEvent, sim::Fault::CallFails);
    open();
    EXPECT_EQ(g_notifyThread, nullptr);
    EXPECT_EQ(asio->init(nullptr), ASIOTrue);  // not detected: the object reports itself open
    auto infos = std::vector<ASIOBufferInfo>{bufferEntry(false, 0)};
    ASSERT_EQ(createBuffers(infos), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    card().tick();  // nobody is told
    release();
    EXPECT_EQ(host.periodCount(), 0u);
    expectNothingLeft();
}

// Without aggregation the owner is the object itself. A class-id query returns the host's IASIO
// pointer and adds to refCount, and IUnknown returns the separate inner face.
TEST_F(DriverObjectTest, TheDriverAnswersItsClassIdWithTheHostsPointerAndIUnknownWithTheInnerFace) {
    open();
    AsioDirectSound* self = object();
    // The single reference is the one open() took for the host.
    EXPECT_EQ(self->refCount, 1);
    void* out = nullptr;

    EXPECT_EQ(asio->QueryInterface(CLSID_AsioDirectSound, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(asio));
    EXPECT_EQ(self->refCount, 2);
    EXPECT_EQ(asio->Release(), 1u);

    EXPECT_EQ(inner->InnerQueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(inner));
    EXPECT_NE(out, static_cast<void*>(asio));
    EXPECT_EQ(self->refCount, 2);
    EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 1u);

    out = nullptr;
    EXPECT_EQ(asio->QueryInterface(IID_IUnknown, &out), S_OK);  // forwarded to the owner
    EXPECT_EQ(out, static_cast<void*>(inner));
    EXPECT_EQ(asio->Release(), 1u);

    for (const IID* iid : {&IID_IClassFactory, &kSomeOtherInterface}) {
        // A non-null starting value proves that the refusal writes null rather than leaving out as
        // it was.
        out = &out;
        EXPECT_EQ(asio->QueryInterface(*iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(self->refCount, 1);
    }
    // Without an out location, both known ids answer E_POINTER and take no reference.
    EXPECT_EQ(inner->InnerQueryInterface(CLSID_AsioDirectSound, nullptr), E_POINTER);
    EXPECT_EQ(inner->InnerQueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(self->refCount, 1);
}

// When aggregated, the IASIO face routes AddRef and Release to the outer, while the inner face
// counts on the object itself. The final InnerRelease destroys the object.
TEST_F(DriverObjectTest, AnAggregatedDriverCountsOnItsOuterObjectThroughTheIasioFace) {
    Outer outer;
    INonDelegatingUnknown* aggregated = AsioDirectSound::createInstance(&outer);
    ASSERT_NE(aggregated, nullptr);
    auto* self = static_cast<AsioDirectSound*>(aggregated);
    EXPECT_EQ(self->owner, &outer);
    void* out = nullptr;

    EXPECT_EQ(aggregated->InnerQueryInterface(CLSID_AsioDirectSound, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(static_cast<IASIO*>(self)));
    EXPECT_EQ(outer.addRefs, 1);
    EXPECT_EQ(self->refCount, 0);
    // Release through the IASIO face reaches the outer, not the object's own count.
    static_cast<IASIO*>(out)->Release();
    EXPECT_EQ(outer.releases, 1);

    EXPECT_EQ(aggregated->InnerQueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(aggregated));
    EXPECT_EQ(self->refCount, 1);
    EXPECT_EQ(outer.addRefs, 1);

    EXPECT_EQ(aggregated->InnerRelease(), 0u);
    expectNothingLeft();
}

// init reads the buffer size from the card on every call, so the size set between the two calls is
// picked up: creation and two inits make 3 queries.
TEST_F(DriverObjectTest, InitAnswersTrueEveryTimeAndReadsTheBufferSizeAgain) {
    open();
    EXPECT_EQ(asio->init(nullptr), ASIOTrue);
    card().setBufferFrames(0, 128);
    EXPECT_EQ(asio->init(nullptr), ASIOTrue);
    EXPECT_EQ(g_bufferFrames, 128);
    EXPECT_EQ(card().commandCount(CmdQueryBufferFrames), 3u);  // creation and both calls
}

TEST_F(DriverObjectTest, ASecondObjectWhileOneLivesOpensNothingAndLeavesTheFirstStreaming) {
    open();
    auto infos = std::vector<ASIOBufferInfo>{bufferEntry(true, 0), bufferEntry(false, 0)};
    ASSERT_EQ(createBuffers(infos), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    period();
    const uint64_t sent = card().totalRequests();
    const Plv3ObjectCounts counts = Plv3GetObjectCounts();
    const LONG timers = Plv3TimerPeriodsActive(0);

    // A second object is created while the first is open and streaming; it must leave the cards
    // and the first object's state alone.
    INonDelegatingUnknown* secondInner = AsioDirectSound::createInstance(nullptr);
    ASSERT_NE(secondInner, nullptr);
    void* face = nullptr;
    ASSERT_EQ(secondInner->InnerQueryInterface(CLSID_AsioDirectSound, &face), S_OK);
    auto* second = static_cast<IASIO*>(face);

    // Its init fails with the same message as a failed open, and its card methods answer
    // ASE_NotPresent.
    EXPECT_EQ(second->init(nullptr), ASIOFalse);
    char text[128];
    second->getErrorMessage(text);
    EXPECT_STREQ(text, "Vorlan Pelvar8ASIO Open Fails");
    EXPECT_EQ(second->outputReady(), ASE_NotPresent);
    EXPECT_EQ(second->start(), ASE_NotPresent);
    EXPECT_EQ(g_driver.load(), object());
    // Releasing the second object takes its count from 1 to 0. The checks after it show that no
    // request, thread, handle or timer period changed.
    EXPECT_EQ(second->Release(), 0u);

    EXPECT_EQ(card().totalRequests(), sent);
    EXPECT_EQ(g_driver.load(), object());
    EXPECT_NE(g_cards, nullptr);
    EXPECT_EQ(Plv3GetObjectCounts().threads, counts.threads);
    EXPECT_EQ(Plv3GetObjectCounts().handles, counts.handles);
    EXPECT_EQ(Plv3TimerPeriodsActive(0), timers);
    period();  // the first still streams
    // The first object's next period follows with index 1.
    EXPECT_EQ(host.periods().back().index, 1);
    release();
    expectNothingLeft();
}

// A latch the period thread waits on inside the host's callback.
struct Gate {
    // opened is set under the lock before notifying, so a wait that starts after open returns at
    // once.
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            opened = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate keeps a spurious wakeup from letting the waiter through early.
        cv.wait(lock, [&] { return opened; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool opened = false;
};

TEST_F(DriverObjectTest, DestructionWaitsForACallbackInProgressBeforeTheMemoryAndTheObjectGo) {
    open();
    auto infos = std::vector<ASIOBufferInfo>{bufferEntry(true, 0), bufferEntry(false, 0)};
    ASSERT_EQ(createBuffers(infos), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    period();
    EXPECT_EQ(asio->outputReady(), ASE_OK);  // the first is swallowed; later ones would send

    IASIO* driver = asio;
    asio = nullptr;  // the releasing thread takes the host's reference
    Gate inside, proceed;
    std::atomic<ASIOError> readyInside{ASE_OK};
    // The period thread blocks here inside the host's callback until the test lets it go. It then
    // writes its output half and calls outputReady, which must answer ASE_NotPresent without
    // sending a request to the card.
    host.during = [&](const HostPeriod& p) {
        inside.open();
        proceed.wait();
        // The host goes on with its work after the driver's destruction has begun.
        auto* out = static_cast<int32_t*>(infos[1].buffers[p.index]);
        for (int32_t f = 0; f < g_bufferFrames; ++f)
            out[f] = f;
        readyInside = driver->outputReady();
    };
    // The tick makes the period thread enter the callback; inside.wait makes sure it is there
    // before the release begins.
    card().tick();
    inside.wait();

    std::atomic<bool> released{false};
    // The release runs on another thread because it is expected to block until the callback
    // returns.
    std::thread releasing([&] {
        host.driver = nullptr;
        driver->Release();
        released = true;
    });
    // Destruction has begun once the object says it is closed; it must then wait for us.
    ASSERT_TRUE(eventually(
        [&] { return released.load() || static_cast<AsioDirectSound*>(driver)->deviceOpen.load() == 0; }));
    // Fifty milliseconds give a destruction that does not wait time to finish, which would set
    // released and fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(released.load()) << "destruction went on while the host was inside its callback";
    // Letting the callback return allows the blocked release to finish.
    proceed.open();
    releasing.join();

    EXPECT_TRUE(released.load());
    EXPECT_EQ(readyInside.load(), ASE_NotPresent);
    EXPECT_EQ(card().commandCount(CmdOutputReady), 0u);
    expectNothingLeft();
}

// A callback still in the host when the bound of the release runs out (a host blocked on
// the very thread that releases): the release goes on, but what the callback may still use
// (the sample memory its buffers lie in, the time record, the object) stays, with the cards,
// until it returns; a driver created meanwhile does not open the cards; then everything goes.
TEST_F(DriverObjectTest, ACallbackStuckPastTheReleaseBoundKeepsWhatItUsesUntilItReturns) {
    open();
    auto infos = std::vector<ASIOBufferInfo>{bufferEntry(true, 0), bufferEntry(false, 0)};
    ASSERT_EQ(createBuffers(infos), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    period();

    IASIO* driver = asio;
    asio = nullptr;
    Gate inside, proceed;
    std::atomic<uint32_t> flagsRead{0};
    host.during = [&](const HostPeriod& p) {
        inside.open();
        proceed.wait();
        auto* out = static_cast<int32_t*>(infos[1].buffers[p.index]);
        for (int32_t f = 0; f < g_bufferFrames; ++f)
            out[f] = f;
        flagsRead = p.recordAddress->timeInfo.flags;
    };
    card().tick();
    inside.wait();
    host.driver = nullptr;
    EXPECT_EQ(driver->Release(), 0u);  // returns after the bound

    EXPECT_EQ(card().mappings(), 2) << "the sample memory and the status block stay";
    EXPECT_GT(card().openHandles(), 0);
    // A new object opened while the callback is stuck fails its init, because the cards are still
    // held.
    open();
    EXPECT_EQ(asio->init(nullptr), ASIOFalse) << "the cards are still the stuck thread's";
    release();

    proceed.open();
    // Once the callback returns, the period thread ends, and only then is everything given back.
    ASSERT_TRUE(eventually([] { return Plv3GetObjectCounts().runningThreads == 0; }));
    // The callback read the time record after the release had returned, so the record must still
    // have been there.
    EXPECT_EQ(flagsRead.load(), 7u);
    expectNothingLeft();
    // With the stuck thread gone, a new object opens the cards again and a tick delivers a period
    // as usual.
    open();
    EXPECT_EQ(asio->init(nullptr), ASIOTrue);
    ASSERT_EQ(createBuffers(infos), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    // Without a during hook, the callback returns at once.
    host.during = nullptr;
    const size_t before = host.periodCount();
    card().tick();
    EXPECT_TRUE(host.waitPeriods(before + 1));
}

TEST_F(DriverObjectTest, AHostMayReleaseTheDriverFromInsideItsOwnCallback) {
    open();
    auto infos = std::vector<ASIOBufferInfo>{bufferEntry(true, 0), bufferEntry(false, 0)};
    ASSERT_EQ(createBuffers(infos), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    period();

    // Here the release runs on the period thread itself, from inside the callback.
    IASIO* driver = asio;
    asio = nullptr;
    // Starting at 99 keeps a callback that never ran from passing as a release to 0.
    std::atomic<ULONG> remaining{99};
    host.during = [&](const HostPeriod&) {
        host.driver = nullptr;
        remaining = driver->Release();
    };
    card().clearLog();
    period();

    EXPECT_EQ(remaining.load(), 0u);
    ASSERT_TRUE(eventually([] { return Plv3GetObjectCounts().runningThreads == 0; }));
    auto log = card().log();
    // Stop, the four halves let go, then the documented teardown.
    ASSERT_EQ(log.size(), 1u + 4u + 3u);
    // The single card gets one stop; the four halves are one input and one output channel, two
    // halves each, so the teardown starts at index 5.
    EXPECT_TRUE(log[0].request.is(CmdRunChannels));
    EXPECT_TRUE(log[5].request.is(CmdMapSampleMemory));
    EXPECT_TRUE(log[6].request.is(CmdSetNotifyEvent));
    EXPECT_TRUE(log[7].request.is(CmdMapStatus));
    card().tick();  // nobody listens any more
    // Only the two periods delivered before the release reached the host.
    EXPECT_EQ(host.periodCount(), 2u);
    expectNothingLeft();
}

}  // namespace
