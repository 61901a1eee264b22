// Cards that misbehave under a host's session. Mainly: a card that refuses a request (the
// device call fails) or ignores it (the call succeeds and answers nothing), for each of the
// ten commands, on each card, at each step of the session: the session goes on without a
// crash, every method answers what the driver's rules give for that state, and once the
// driver object is gone it has left nothing behind.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asio_direct_sound.h"
#include "card/cards.h"
#include "notify.h"
#include "sim_fixture.h"

namespace {

enum class Stage { Creation, Init, CreateBuffers, Start, Streaming, Stop, DisposeBuffers, Destruction };
const Stage kStages[] = {Stage::Creation, Stage::Init,           Stage::CreateBuffers,  Stage::Start,
                         Stage::Streaming, Stage::Stop,          Stage::DisposeBuffers, Stage::Destruction};
const char* stageName(Stage s) {
    static const char* const names[] = {"creation", "init", "createBuffers", "start",
                                        "streaming", "stop", "disposeBuffers", "destruction"};
    return names[int(s)];
}

struct CommandName {
    Command command;
    const char* name;
};
const CommandName kCommands[] = {
    {CmdIdentify, "Identify"},       {CmdSetNotifyEvent, "SetNotifyEvent"},
    {CmdSetRate, "SetRate"},         {CmdSetChannelBuffer, "SetChannelBuffer"},
    {CmdMapSampleMemory, "MapSampleMemory"}, {CmdRunChannels, "RunChannels"},
    {CmdQueryBusy, "QueryBusy"},     {CmdOutputReady, "OutputReady"},
    {CmdMapStatus, "MapStatus"},     {CmdQueryBufferFrames, "QueryBufferFrames"},
};

constexpr int kPeriods = 3;
constexpr uint32_t kFrames = 256;
constexpr int32_t kRate = 48000;

// What a session shows the host, and what stays behind once the object is gone.
struct Outcome {
    int cards = 0;           // cards the driver took
    ASIOBool init = ASIOTrue;
    int32_t bufferSize = kFrames;  // preferred size offered to the host
    double rate = kRate;
    ASIOError create = ASE_OK;
    ASIOError start = ASE_OK;
    ASIOError stop = ASE_OK;
    ASIOError dispose = ASE_OK;
    int periods = kPeriods;   // buffer switches the host received
    int silentCard = -1;      // a card (interface index) that plays nothing; -2: every card
    int mappingsLeft = 0;     // blocks the kernel side kept because their release was refused
    int kernelHandlesLeft = 0;  // the kernel side's own reference to the period event
};

// The rules: a refusal or non-answer changes the session only where listed here; at every
// other step and for every other command the session runs as on healthy cards.
enum class Where { AnyCard, CardZero };
struct Deviation {
    Stage stage;
    Command command;
    Where where;
    const char* why;
    void (*apply)(Outcome&, int faultCard);
};
// createBuffers refused: the host has no buffers, so there is no stream to start or stop.
void noBuffers(Outcome& o) {
    o.create = ASE_NoMemory;
    o.start = o.stop = ASE_InvalidMode;
    o.periods = 0;
    o.silentCard = -2;
}

const Deviation kDeviations[] = {
    {Stage::Creation, CmdIdentify, Where::AnyCard, "a card that does not identify is left out",
     [](Outcome& o, int card) {
         --o.cards;
         o.silentCard = card;
     }},
    {Stage::Creation, CmdMapStatus, Where::CardZero, "without the status block the rate reads 0",
     [](Outcome& o, int) { o.rate = 0.0; }},
    {Stage::Creation, CmdQueryBufferFrames, Where::CardZero,
     "a buffer size of 0 maps no sample memory, so no buffers can be placed and nothing streams",
     [](Outcome& o, int) { noBuffers(o); }},
    {Stage::Creation, CmdMapSampleMemory, Where::CardZero,
     "no sample memory, so no buffers can be placed and nothing streams", [](Outcome& o, int) { noBuffers(o); }},
    {Stage::Creation, CmdSetNotifyEvent, Where::CardZero, "no event registered, so no period reaches the host",
     [](Outcome& o, int) { o.periods = 0; }},
    {Stage::Init, CmdQueryBufferFrames, Where::CardZero,
     "init reads a buffer size of 0 and offers it; createBuffers finds the cards at their own size, refuses the "
     "host's and asks it to reset, so nothing streams",
     [](Outcome& o, int) {
         o.bufferSize = 0;
         o.create = ASE_InvalidMode;
         o.start = o.stop = ASE_InvalidMode;
         o.periods = 0;
         o.silentCard = -2;
     }},
    {Stage::CreateBuffers, CmdSetChannelBuffer, Where::AnyCard, "the card has no buffers bound",
     [](Outcome& o, int card) { o.silentCard = card; }},
    {Stage::Start, CmdRunChannels, Where::AnyCard, "the card does not run",
     [](Outcome& o, int card) { o.silentCard = card; }},
    {Stage::Destruction, CmdMapSampleMemory, Where::CardZero, "the kernel side keeps the sample memory",
     [](Outcome& o, int) { o.mappingsLeft = 1; }},
    {Stage::Destruction, CmdMapStatus, Where::CardZero, "the kernel side keeps the status block",
     [](Outcome& o, int) { o.mappingsLeft = 1; }},
    {Stage::Destruction, CmdSetNotifyEvent, Where::CardZero, "the kernel side keeps its reference to the event",
     [](Outcome& o, int) { o.kernelHandlesLeft = 1; }},
};

bool same(Command a, Command b) { return a.group == b.group && a.command == b.command; }

Outcome expectedOutcome(int cards, int faultCard, Command command, Stage stage) {
    Outcome o;
    o.cards = cards;
    for (const Deviation& d : kDeviations)
        if (d.stage == stage && same(d.command, command) && (d.where == Where::AnyCard || faultCard == 0))
            d.apply(o, faultCard);
    if (o.cards == 0) {
        // Not open: the methods that need the cards say so, and nothing streams.
        o.init = ASIOFalse;
        o.create = o.start = o.stop = o.dispose = ASE_NotPresent;
        o.periods = 0;
        o.silentCard = -2;
        o.mappingsLeft = o.kernelHandlesLeft = 0;
    }
    return o;
}

// The host: it fills every output half it is handed and tells the driver so, as hosts do
// from inside the buffer switch.
struct MatrixHost {
    std::mutex mutex;
    std::condition_variable changed;
    int periods = 0;
    int outputReadyFailures = 0;
    int positionFailures = 0;
    IASIO* driver = nullptr;
    std::vector<ASIOBufferInfo> infos;
    int32_t frames = 0;

    void onPeriod(int32_t index) {
        for (ASIOBufferInfo& info : infos)
            if (!info.isInput && info.buffers[index & 1])
                for (int32_t f = 0; f < frames; ++f)
                    static_cast<int32_t*>(info.buffers[index & 1])[f] = info.channelNum + 1;
        ASIOSamples position;
        ASIOTimeStamp stamp;
        const ASIOError positionResult = driver->getSamplePosition(&position, &stamp);
        const ASIOError readyResult = driver->outputReady();
        std::lock_guard<std::mutex> lock(mutex);
        ++periods;
        positionFailures += positionResult != ASE_OK;
        outputReadyFailures += readyResult != ASE_OK;
        changed.notify_all();
    }
    bool waitPeriods(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return periods >= count; });
    }
    int periodCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return periods;
    }

    static inline MatrixHost* current = nullptr;
    static void bufferSwitch(int32_t index, ASIOBool) { current->onPeriod(index); }
    static ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
        current->onPeriod(index);
        return params;
    }
    static void rateChanged(ASIOSampleRate) {}
    static int32_t message(int32_t selector, int32_t, void*, double*) {
        return selector == kAsioSupportsTimeInfo ? 1 : selector == kAsioEngineVersion ? 2 : 0;
    }
    ASIOCallbacks callbacks = {&bufferSwitch, &rateChanged, &message, &bufferSwitchTimeInfo};
};

struct FaultCase {
    Command command;
    const char* name;
    sim::Fault fault;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name << (c.fault == sim::Fault::CallFails ? " fails" : " unanswered");
}

std::vector<FaultCase> allFaults() {
    std::vector<FaultCase> out;
    for (const CommandName& c : kCommands)
        for (sim::Fault f : {sim::Fault::CallFails, sim::Fault::Unchanged})
            out.push_back({c.command, c.name, f});
    return out;
}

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

class FaultMatrix : public SimFixture, public ::testing::WithParamInterface<FaultCase> {
protected:
    // One whole session on `cards` cards, with the fault armed on `faultCard` for the
    // duration of `stage` only.
    void session(int cards, int faultCard, Stage stage) {
        const FaultCase& fc = GetParam();
        SCOPED_TRACE(std::string(fc.name) + (fc.fault == sim::Fault::CallFails ? " fails" : " unanswered") +
                     " on card " + std::to_string(faultCard) + " of " + std::to_string(cards) + " during " +
                     stageName(stage));
        startOver(cards, kFrames, kRate);
        const Plv3ObjectCounts base = Plv3GetObjectCounts();
        const LONG periodsBase = Plv3TimerPeriodsActive(0);
        const LONG objectsBase = g_activeObjects;
        const Outcome want = expectedOutcome(cards, faultCard, fc.command, stage);

        MatrixHost host;
        MatrixHost::current = &host;
        auto arm = [&](Stage s) {
            if (s == stage)
                card().setFault(faultCard, fc.command, fc.fault);
        };
        auto disarm = [&] { card().clearFaults(); };

        arm(Stage::Creation);
        INonDelegatingUnknown* inner = AsioDirectSound::createInstance(nullptr);
        ASSERT_NE(inner, nullptr);
        void* face = nullptr;
        ASSERT_EQ(inner->InnerQueryInterface(CLSID_AsioDirectSound, &face), S_OK);
        IASIO* asio = static_cast<IASIO*>(face);
        host.driver = asio;
        disarm();

        arm(Stage::Init);
        EXPECT_EQ(asio->init(nullptr), want.init);
        int32_t inputs = 0, outputs = 0;
        int32_t minSize = -1, maxSize = -1, preferred = -1, granularity = -1;
        ASIOSampleRate rate = -1;
        const ASIOError channelsResult = asio->getChannels(&inputs, &outputs);
        asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
        asio->getSampleRate(&rate);
        disarm();
        if (want.cards > 0) {
            EXPECT_EQ(channelsResult, ASE_OK);
            EXPECT_EQ(inputs, 4 * want.cards);
            EXPECT_EQ(outputs, 4 * want.cards);
            EXPECT_EQ(preferred, want.bufferSize);
            EXPECT_EQ(rate, want.rate);
        } else {
            EXPECT_EQ(channelsResult, ASE_NotPresent);
            char text[128] = {};
            asio->getErrorMessage(text);
            EXPECT_STREQ(text, "Vorlan Pelvar8ASIO Open Fails");
        }

        arm(Stage::CreateBuffers);
        for (int input = 1; input >= 0; --input)
            for (int32_t ch = 0; ch < (input ? inputs : outputs); ++ch)
                host.infos.push_back(ASIOBufferInfo{input ? ASIOTrue : ASIOFalse, ch, {nullptr, nullptr}});
        host.frames = preferred > 0 ? preferred : 0;
        if (want.cards == 0)  // a host that ignores the failed init still tries
            host.infos.push_back(ASIOBufferInfo{ASIOFalse, 0, {nullptr, nullptr}});
        EXPECT_EQ(asio->createBuffers(host.infos.data(), int32_t(host.infos.size()), preferred > 0 ? preferred : 0,
                                      &host.callbacks),
                  want.create);
        disarm();

        arm(Stage::Start);
        EXPECT_EQ(asio->start(), want.start);
        disarm();

        arm(Stage::Streaming);
        for (int p = 0; p < kPeriods; ++p) {
            card().tick();
            if (want.periods > 0) {
                EXPECT_TRUE(host.waitPeriods(p + 1)) << "no buffer switch for period " << p;
            }
        }
        disarm();

        arm(Stage::Stop);
        EXPECT_EQ(asio->stop(), want.stop);
        disarm();

        arm(Stage::DisposeBuffers);
        EXPECT_EQ(asio->disposeBuffers(), want.dispose);
        disarm();

        arm(Stage::Destruction);
        EXPECT_EQ(asio->Release(), 0u);
        disarm();
        MatrixHost::current = nullptr;

        // The host saw every period it was owed, and each of its calls inside them worked.
        EXPECT_EQ(host.periodCount(), want.periods);
        EXPECT_EQ(host.outputReadyFailures, 0);
        EXPECT_EQ(host.positionFailures, 0);
        // The cards played what the host wrote, except the card that was refused.
        for (int c = 0; c < cards; ++c) {
            const bool silent = want.silentCard == -2 || want.silentCard == c;
            EXPECT_EQ(card().capture(c, 0).size(), silent ? 0u : size_t(kPeriods) * kFrames) << "card " << c;
        }
        EXPECT_EQ(card().outOfBoundsBindings(), 0u);

        // Everything the driver held is given back; what the kernel side refused to give up
        // is the kernel side's.
        EXPECT_EQ(g_driver.load(), nullptr);
        EXPECT_EQ(g_cards, nullptr);
        EXPECT_EQ(g_notifyEvent, nullptr);
        EXPECT_EQ(g_notifyThread, nullptr);
        EXPECT_EQ(g_activeObjects, objectsBase);
        EXPECT_EQ(Plv3TimerPeriodsActive(0), periodsBase);
        EXPECT_EQ(card().openHandles(), 0);
        EXPECT_EQ(card().liveDeviceInfoSets(), 0);
        EXPECT_EQ(card().mappings(), want.mappingsLeft);
        // A thread lets go of its last reference just after its handle signals.
        const bool released = eventually([&] {
            const Plv3ObjectCounts now = Plv3GetObjectCounts();
            return now.handles == base.handles + want.kernelHandlesLeft &&
                   now.events == base.events + want.kernelHandlesLeft && now.threads == base.threads &&
                   now.runningThreads == base.runningThreads;
        });
        const Plv3ObjectCounts now = Plv3GetObjectCounts();
        EXPECT_TRUE(released) << "handles " << now.handles - base.handles << ", events " << now.events - base.events
                              << ", threads " << now.threads - base.threads << ", running "
                              << now.runningThreads - base.runningThreads;
        card().reset(1);
        const Plv3ObjectCounts afterReset = Plv3GetObjectCounts();
        EXPECT_EQ(afterReset.handles, base.handles);
        EXPECT_EQ(afterReset.events, base.events);
    }
};

TEST_P(FaultMatrix, EveryCardAtEveryStepOfTheSession) {
    struct Setup {
        int cards;
        int faultCard;
    };
    // One card alone (its loss leaves the driver without cards), and the first, a middle
    // and the last of three.
    for (Setup setup : {Setup{1, 0}, Setup{3, 0}, Setup{3, 1}, Setup{3, 2}})
        for (Stage stage : kStages) {
            session(setup.cards, setup.faultCard, stage);
            if (HasFatalFailure())
                return;
        }
}

// Cards whose buffer size is not the one the sample memory was sized for: one that grows
// its buffer after the driver mapped the memory (init reads the size again), and eight so
// large that the size of the block asked for does not fit 32 bits. No half may be handed to
// the host or programmed into a card beyond the block.
class BufferSizeBeyondTheBlock : public SimFixture {};

TEST_F(BufferSizeBeyondTheBlock, NoHalfIsPlacedPastTheSampleMemory) {
    struct Case {
        int cards;
        uint32_t framesAtCreation;
        uint32_t framesAtInit;
    };
    for (Case c : {Case{2, 256, 1024}, Case{1, 64, 65}, Case{8, 8388609, 8388609}}) {
        SCOPED_TRACE(std::to_string(c.cards) + " cards, " + std::to_string(c.framesAtCreation) + " then " +
                     std::to_string(c.framesAtInit) + " frames");
        startOver(c.cards, c.framesAtCreation);
        INonDelegatingUnknown* inner = AsioDirectSound::createInstance(nullptr);
        ASSERT_NE(inner, nullptr);
        void* face = nullptr;
        ASSERT_EQ(inner->InnerQueryInterface(CLSID_AsioDirectSound, &face), S_OK);
        IASIO* asio = static_cast<IASIO*>(face);
        for (int i = 0; i < c.cards; ++i)
            card().setBufferFrames(i, c.framesAtInit);
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        int32_t minSize, maxSize, preferred, granularity;
        ASSERT_EQ(asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
        EXPECT_EQ(preferred, int32_t(c.framesAtInit));

        std::vector<ASIOBufferInfo> infos;
        for (int input = 1; input >= 0; --input)
            for (int32_t ch = 0; ch < 4 * c.cards; ++ch)
                infos.push_back(ASIOBufferInfo{input ? ASIOTrue : ASIOFalse, ch, {nullptr, nullptr}});
        MatrixHost host;
        EXPECT_EQ(asio->createBuffers(infos.data(), int32_t(infos.size()), preferred, &host.callbacks),
                  ASE_NoMemory);

        const auto* base = static_cast<const uint8_t*>(card().sampleMemory());
        const size_t size = card().sampleMemorySize();
        for (const ASIOBufferInfo& info : infos)
            for (void* half : info.buffers)
                if (half) {
                    const auto* p = static_cast<const uint8_t*>(half);
                    EXPECT_TRUE(p >= base && size_t(p - base) + size_t(preferred) * 4 <= size)
                        << "channel " << info.channelNum << (info.isInput ? " in" : " out");
                }
        EXPECT_EQ(card().outOfBoundsBindings(), 0u);
        EXPECT_EQ(asio->Release(), 0u);
        EXPECT_EQ(card().mappings(), 0);
    }
}

// Two refusals in two sessions: the kernel side keeps the status block when its release is
// refused and frees it later (here: with the cards); the next object whose map request is
// refused must then have no block to read rather than the old, freed one.
class StatusBlockAcrossSessions : public SimFixture {};

TEST_F(StatusBlockAcrossSessions, ABlockKeptByARefusedReleaseIsNotReadByTheNextObject) {
    for (sim::Fault fault : {sim::Fault::CallFails, sim::Fault::Unchanged}) {
        startOver(2);
        INonDelegatingUnknown* first = AsioDirectSound::createInstance(nullptr);
        ASSERT_NE(first, nullptr);
        first->InnerAddRef();
        card().setFault(0, CmdMapStatus, fault);
        EXPECT_EQ(first->InnerRelease(), 0u);
        EXPECT_EQ(card().mappings(), 1);  // the status block, kept
        startOver(2);  // the kernel side lets go of it; its pages are gone

        card().setFault(0, CmdMapStatus, fault);
        INonDelegatingUnknown* second = AsioDirectSound::createInstance(nullptr);
        ASSERT_NE(second, nullptr);
        void* face = nullptr;
        ASSERT_EQ(second->InnerQueryInterface(CLSID_AsioDirectSound, &face), S_OK);
        card().clearFaults();
        IASIO* asio = static_cast<IASIO*>(face);
        EXPECT_EQ(g_status, nullptr);
        ASIOSampleRate rate = -1;
        EXPECT_EQ(asio->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, 0.0);
        EXPECT_EQ(asio->Release(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultMatrix, ::testing::ValuesIn(allFaults()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name) +
                                    (info.param.fault == sim::Fault::CallFails ? "Fails" : "Unanswered");
                         });

}  // namespace
