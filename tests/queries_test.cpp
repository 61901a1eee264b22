// What a host learns from the driver and the one query that changes the cards: names,
// counts, latencies, sample rates, clock source, channel descriptions, the error text.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "queries.h"

namespace {

constexpr char kRefusedRateText[] = "Vorlan Pelvar8Sample Rate Can't cahnge to 96000Khz\nPlease setup by audio panel";

// Fixture for the driver's query methods. Tests open the driver themselves, so card count, buffer
// frames or settings can be chosen first; recreate() does the release and reopen for loops over
// card counts.
class QueriesTest : public HostFixture {
protected:
    // Any existing driver is released before startOver, so each loop iteration starts from a
    // freshly opened driver with the given number of cards; bufferFrames defaults to 256.
    void recreate(int cards, uint32_t bufferFrames = 256) {
        if (asio)
            release();
        startOver(cards, bufferFrames);
        open();
    }
    // Writes a DWORD under kSettingsKey in HKEY_LOCAL_MACHINE. The latency test calls it after
    // startOver and before open, so the value is in place when the driver is opened.
    static void setSetting(const char* name, DWORD value) {
        Plv3RegSetValue(HKEY_LOCAL_MACHINE, kSettingsKey, name, REG_DWORD, &value, sizeof value);
    }
    // One input and one output, as a host that uses the first channel of each direction.
    ASIOError createPair(bool timeInfo) {
        // The host's answer is set before createBuffers.
        // NextPeriodsTimeRecordReportsTheRateChangeOnce passes true and then expects every period
        // to carry a time record.
        host.timeInfoAnswer = timeInfo ? 1 : 0;
        return createBuffers(pair_);
    }
    std::string errorMessage() {
        // 128 bytes is the size that ErrorTextIsNamePlusMessageAndNeverLeavesItsField shows the
        // driver keeps to: 127 characters plus the terminator.
        char text[128];
        asio->getErrorMessage(text);
        return text;
    }
    // Returns the rate word of each logged CmdSetRate request, in log order across both cards, so
    // tests can see that a rollback request comes last.
    static std::vector<int32_t> rateRequests() {
        std::vector<int32_t> rates;
        for (const sim::LogEntry& e : requests(CmdSetRate))
            rates.push_back(static_cast<int32_t>(e.request.word(RequestOffset::rate)));
        return rates;
    }

    // Input channel 0 and output channel 0. createPair passes them, and the callback test passes
    // them directly with its own table.
    std::vector<ASIOBufferInfo> pair_ = {bufferEntry(true, 0), bufferEntry(false, 0)};
};

// findSupportedRate truncates toward zero and returns the result only if it is in kSupportedRates,
// otherwise 0; canSampleRate turns 0 into ASE_NoClock. For example, 44100.999999 becomes 44100 and
// is accepted, while 44099.99 becomes 44099 and is refused.
TEST_F(QueriesTest, RateLookupTakesTheIntegerPartAndMatchesTableRatesOnly) {
    open();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double rate;
        int32_t expected;
    };
    // NaN, the infinities and values beyond the int32 range must all give 0 rather than some
    // converted value; 2147483648.0 is one past INT32_MAX, and -2147483649.0 is one below
    // INT32_MIN.
    std::vector<Case> cases = {
        {44100.7, 44100},        {44100.0, 44100},  {44100.999999, 44100}, {44099.99, 0},
        {22050.0, 0},            {0.0, 0},          {-0.5, 0},             {-44100.0, 0},
        {nan, 0},                {inf, 0},          {-inf, 0},             {1e300, 0},
        {2147483648.0, 0},       {-2147483649.0, 0},
        // 2^32 + 44100: a conversion that wrapped modulo 2^32 would find 44100.
        {4294967296.0 + 44100.0, 0},
        {192001.0, 0},
    };
    // For each table rate: the exact value, a fraction below the next integer (which still
    // truncates to the rate), and a value just under it, which truncates to rate-1 and must be
    // refused.
    for (int32_t rate : kSupportedRates) {
        cases.push_back({double(rate), rate});
        cases.push_back({rate + 0.999, rate});
        cases.push_back({rate - 0.01, 0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(findSupportedRate(c.rate), c.expected);
        EXPECT_EQ(asio->canSampleRate(c.rate), c.expected ? ASE_OK : ASE_NoClock);
    }
}

TEST_F(QueriesTest, RateChangeAsksEveryCardForTheTableRateAndReportsTheHostsOwnValue) {
    open();
    ASSERT_EQ(createPair(false), ASE_OK);
    // The log is cleared after createBuffers, so only the requests made by setSampleRate are
    // counted.
    card().clearLog();

    EXPECT_EQ(asio->setSampleRate(44100.7), ASE_OK);
    // The request carries the truncated 44100, while the host callback and sampleRate keep
    // 44100.7; sampleRateHz holds the integer that was sent.
    EXPECT_EQ(rateRequests(), (std::vector<int32_t>{44100, 44100}));
    auto log = requests(CmdSetRate);
    ASSERT_EQ(log.size(), 2u);
    // With cards 0 and 1, a sum of 1 rules out both requests going to the same card.
    EXPECT_EQ(log[0].card + log[1].card, 1) << "one request to each of the two cards";
    EXPECT_EQ(host.rateChanges(), std::vector<double>{44100.7});
    EXPECT_EQ(object()->sampleRate.load(), 44100.7);
    EXPECT_EQ(object()->sampleRateHz, 44100);

    // The cards' actual rate replaces the host's fraction, and asking for exactly that
    // rate then needs no request and no callback.
    ASIOSampleRate rate = 0;
    EXPECT_EQ(asio->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100.0);
    card().clearLog();
    EXPECT_EQ(asio->setSampleRate(44100.0), ASE_OK);
    EXPECT_TRUE(rateRequests().empty());
    // Still only the single change from the first call.
    EXPECT_EQ(host.rateChanges().size(), 1u);
}

TEST_F(QueriesTest, ARefusedRateLeavesTheDriverAndEveryCardAtTheRateTheyHad) {
    open();
    ASSERT_EQ(createPair(false), ASE_OK);
    card().clearLog();
    // The fault is put on card 1, so card 0 accepts 96000 first and has something to undo.
    card().setFault(1, CmdSetRate, sim::Fault::CallFails);

    EXPECT_EQ(asio->setSampleRate(96000.0), ASE_NoClock);
    EXPECT_EQ(errorMessage(), kRefusedRateText);
    // Every card is asked; the one that took the new rate is set back to the old one.
    EXPECT_EQ(rateRequests(), (std::vector<int32_t>{96000, 96000, 48000}));
    // Both cards read back the starting 48000, and no sampleRateDidChange reached the host.
    EXPECT_EQ(card().cardState(0).rate, 48000);
    EXPECT_EQ(card().cardState(1).rate, 48000);
    EXPECT_TRUE(host.rateChanges().empty());
    EXPECT_EQ(object()->sampleRate.load(), 48000.0);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(asio->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0);

    // Nothing was taken for current: asking again asks the cards again.
    card().clearLog();
    EXPECT_EQ(asio->setSampleRate(96000.0), ASE_NoClock);
    EXPECT_EQ(rateRequests(), (std::vector<int32_t>{96000, 96000, 48000}));
    card().clearFaults();
    // With the fault cleared, the same request succeeds. The refusal came from the card, not from
    // state left behind by the failed attempt.
    EXPECT_EQ(asio->setSampleRate(96000.0), ASE_OK);
    EXPECT_EQ(host.rateChanges(), (std::vector<double>{96000.0}));
}

// Rates outside the table are refused before any request is sent, for each of these values,
// including NaN and a huge one.
TEST_F(QueriesTest, UnsupportedRateChangesNothing) {
    open();
    ASSERT_EQ(createPair(false), ASE_OK);
    card().clearLog();
    for (double rate : {22050.0, 44099.99, 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), 1e20}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(asio->setSampleRate(rate), ASE_NoClock);
        EXPECT_EQ(object()->sampleRate.load(), 48000.0);
        // sampleRateHz stays 0 because no rate was set through setSampleRate here, even though
        // sampleRate reads 48000 from the opened cards.
        EXPECT_EQ(object()->sampleRateHz, 0);
        // A table miss leaves only the name prefix as the error text, unlike the card refusal,
        // which appends a message.
        EXPECT_EQ(errorMessage(), "Vorlan Pelvar8");
    }
    EXPECT_TRUE(rateRequests().empty());
    EXPECT_TRUE(host.rateChanges().empty());
}

TEST_F(QueriesTest, RateChangeWithoutAHostCallbackStillReachesTheCards) {
    open();
    // Before createBuffers there is no callback table at all.
    EXPECT_EQ(asio->setSampleRate(44100.0), ASE_OK);
    EXPECT_EQ(card().cardState(0).rate, 44100);
    EXPECT_EQ(card().cardState(1).rate, 44100);

    // A table without sampleRateDidChange.
    ASIOCallbacks partial = host.callbacks;
    partial.sampleRateDidChange = nullptr;
    // createBuffers is called directly because createPair would pass host.callbacks, which has the
    // callback set.
    ASSERT_EQ(asio->createBuffers(pair_.data(), 2, 256, &partial), ASE_OK);
    EXPECT_EQ(asio->setSampleRate(88200.0), ASE_OK);
    EXPECT_EQ(card().cardState(1).rate, 88200);
    // The cards change rate, but the host hears nothing, since its table lacks
    // sampleRateDidChange.
    EXPECT_TRUE(host.rateChanges().empty());
}

// Channels are named in stereo pairs: even indices get "L:", odd ones get "R:", and the pair is
// numbered one-based, so channel 5 is "R:… 5/6".
TEST_F(QueriesTest, ChannelNamesPairChannelsAndRunOnAcrossCards) {
    open();
    const char* names[8] = {"L:Vorlan Pelvar8 1/2", "R:Vorlan Pelvar8 1/2", "L:Vorlan Pelvar8 3/4",
                            "R:Vorlan Pelvar8 3/4", "L:Vorlan Pelvar8 5/6", "R:Vorlan Pelvar8 5/6",
                            "L:Vorlan Pelvar8 7/8", "R:Vorlan Pelvar8 7/8"};
    for (ASIOBool input : {ASIOTrue, ASIOFalse}) {
        for (int32_t channel = 0; channel < 8; ++channel) {
            SCOPED_TRACE(testing::Message() << "input " << input << " channel " << channel);
            ASIOChannelInfo info;
            // Filling with 0x5A means any field the driver leaves unwritten fails the comparisons
            // below.
            std::memset(&info, 0x5A, sizeof info);
            info.channel = channel;
            info.isInput = input;
            ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
            EXPECT_STREQ(info.name, names[channel]);
            EXPECT_EQ(info.channel, channel);
            EXPECT_EQ(info.isInput, input);
            // Active whether or not buffers exist: none were created here.
            EXPECT_EQ(info.isActive, ASIOTrue);
            EXPECT_EQ(info.channelGroup, 0);
            EXPECT_EQ(info.type, ASIOSTInt32LSB);
        }
    }
}

TEST_F(QueriesTest, ChannelCountsFollowTheCardsAndBoundTheChannelNumbers) {
    // Each card adds four channels in each direction, so 1, 2 and 8 cards give 4, 8 and 32
    // channels.
    for (int cards : {1, 2, 8}) {
        SCOPED_TRACE(cards);
        recreate(cards);
        const int32_t count = 4 * cards;
        int32_t in = -1, out = -1;
        ASSERT_EQ(asio->getChannels(&in, &out), ASE_OK);
        EXPECT_EQ(in, count);
        EXPECT_EQ(out, count);

        for (ASIOBool input : {ASIOTrue, ASIOFalse}) {
            ASIOChannelInfo info{};
            info.channel = count - 1;
            info.isInput = input;
            ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
            // Names run on across cards: with 8 cards, the last channel, 31, is "R:… 31/32".
            EXPECT_EQ(std::string(info.name),
                      "R:Vorlan Pelvar8 " + std::to_string(count - 1) + "/" + std::to_string(count));

            // One past the last channel: the fixed fields are written, the name is not.
            ASIOChannelInfo past;
            std::memset(&past, 0x5A, sizeof past);
            past.channel = count;
            past.isInput = input;
            EXPECT_EQ(asio->getChannelInfo(&past), ASE_InvalidParameter);
            EXPECT_EQ(past.isActive, ASIOTrue);
            EXPECT_EQ(past.channelGroup, 0);
            EXPECT_EQ(past.type, ASIOSTInt32LSB);
            // The name field must still hold only the fill byte.
            const std::vector<char> untouched(sizeof past.name, 0x5A);
            EXPECT_EQ(std::memcmp(past.name, untouched.data(), sizeof past.name), 0);

            // A negative channel leaves the whole record as it was.
            for (int32_t negative : {-1, std::numeric_limits<int32_t>::min()}) {
                ASIOChannelInfo before;
                std::memset(&before, 0x5A, sizeof before);
                before.channel = negative;
                before.isInput = input;
                ASIOChannelInfo after = before;
                EXPECT_EQ(asio->getChannelInfo(&after), ASE_InvalidParameter);
                EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
            }
        }
    }
}

// Each latency is the device buffer frames times a factor from the settings, and an absent factor
// acts as 1. For example, 64 frames with an input factor of 3 gives 192 in and 64 out.
TEST_F(QueriesTest, LatenciesAndBufferSizeFollowTheDeviceBufferAndTheFactors) {
    struct Case {
        uint32_t frames;
        int64_t inFactor, outFactor;  // -1: the value is absent
        int32_t inLatency, outLatency;
    };
    const Case cases[] = {
        {256, -1, -1, 256, 256},
        {256, 2, 3, 512, 768},
        {64, 3, -1, 192, 64},
        // A factor whose product overflows 32 bits stops at the largest latency.
        {256, 0x7FFFFFFF, 1, std::numeric_limits<int32_t>::max(), 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, factors " << c.inFactor << "/" << c.outFactor);
        // Settings have to be written between startOver and open, so recreate() cannot be used
        // here.
        if (asio)
            release();
        startOver(2, c.frames);
        if (c.inFactor >= 0)
            setSetting("InLatency", DWORD(c.inFactor));
        if (c.outFactor >= 0)
            setSetting("OutLatency", DWORD(c.outFactor));
        open();

        int32_t in = -1, out = -1;
        ASSERT_EQ(asio->getLatencies(&in, &out), ASE_OK);
        EXPECT_EQ(in, c.inLatency);
        EXPECT_EQ(out, c.outLatency);

        // Minimum, maximum and preferred sizes all equal the device buffer frames; granularity 0
        // goes with that single size.
        int32_t minSize = -1, maxSize = -1, preferred = -1, granularity = -1;
        ASSERT_EQ(asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
        EXPECT_EQ(minSize, int32_t(c.frames));
        EXPECT_EQ(maxSize, int32_t(c.frames));
        EXPECT_EQ(preferred, int32_t(c.frames));
        EXPECT_EQ(granularity, 0);
    }
}

TEST_F(QueriesTest, OneClockSourceWhateverTheHostAsksFor) {
    open();
    // The host's count is the room it has: with none, nothing may be written there.
    for (int32_t asked : {0, -1}) {
        SCOPED_TRACE(asked);
        ASIOClockSource clock, untouched;
        std::memset(&clock, 0x5A, sizeof clock);
        untouched = clock;
        int32_t numSources = asked;
        ASSERT_EQ(asio->getClockSources(&clock, &numSources), ASE_OK);
        EXPECT_EQ(numSources, 1);
        EXPECT_EQ(std::memcmp(&clock, &untouched, sizeof clock), 0);
    }
    // Whether the host offers room for 1 or 5 entries, only entry 0 is written, and the count is
    // set to 1.
    for (int32_t asked : {1, 5}) {
        SCOPED_TRACE(asked);
        ASIOClockSource clocks[2];
        std::memset(clocks, 0x5A, sizeof clocks);
        ASIOClockSource second = clocks[1];
        int32_t numSources = asked;
        ASSERT_EQ(asio->getClockSources(clocks, &numSources), ASE_OK);
        EXPECT_EQ(numSources, 1);
        EXPECT_EQ(clocks[0].index, 0);
        EXPECT_EQ(clocks[0].associatedChannel, 0);
        EXPECT_EQ(clocks[0].associatedGroup, 0);
        EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
        EXPECT_STREQ(clocks[0].name, "Vorlan Pelvar8 Clock");
        EXPECT_EQ(std::memcmp(&clocks[1], &second, sizeof second), 0) << "only the first entry is written";
    }
    // Only source index 0 is accepted; every other index, negative or too large, is
    // ASE_InvalidParameter.
    for (int32_t reference : {0, 1, -1, 2}) {
        SCOPED_TRACE(reference);
        EXPECT_EQ(asio->setClockSource(reference), reference == 0 ? ASE_OK : ASE_InvalidParameter);
    }
}

// The three selectors succeed and every other one gives ASE_NotPresent. None of them writes
// through opt, and each gives the same answer when opt is nullptr.
TEST_F(QueriesTest, FutureKnowsTheThreeSelectorsAndReadsNothing) {
    open();
    struct Case {
        int32_t selector;
        ASIOError expected;
    };
    const Case cases[] = {{kAsioEnableTimeCodeRead, ASE_SUCCESS}, {kAsioDisableTimeCodeRead, ASE_SUCCESS},
                          {kAsioSetInputMonitor, ASE_SUCCESS},    {0, ASE_NotPresent},
                          {4, ASE_NotPresent},                    {5, ASE_NotPresent},
                          {-1, ASE_NotPresent},                   {0x7FFFFFFF, ASE_NotPresent}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        uint8_t opt[64];
        std::memset(opt, 0x5A, sizeof opt);
        EXPECT_EQ(asio->future(c.selector, opt), c.expected);
        // A count of 64 fill bytes means not one byte of opt changed.
        EXPECT_EQ(std::count(opt, opt + sizeof opt, 0x5A), long(sizeof opt));
        EXPECT_EQ(asio->future(c.selector, nullptr), c.expected);
    }
}

// The queries that write through pointers, each pointed into one pattern-filled buffer that
// starts with a valid channel record (input channel 0), so every call has something to do.
struct Probe {
    // Label shown by SCOPED_TRACE when a probe fails.
    const char* name;
    // Gets the driver and the shared buffer, and picks for itself which 64-byte slots its pointers
    // aim at.
    std::function<ASIOError(IASIO*, uint8_t* buffer)> call;
};

// The buffer starts with a channel record for input channel 0, so the getChannelInfo probe has a
// valid request; every other byte is 0x5A.
void fillProbeBuffer(uint8_t (&buffer)[256]) {
    std::memset(buffer, 0x5A, sizeof buffer);
    auto* info = reinterpret_cast<ASIOChannelInfo*>(buffer);
    info->channel = 0;
    info->isInput = ASIOTrue;
}

std::vector<Probe> outputProbes(bool withNulls) {
    // Slot i starts 64 bytes into the buffer, so four slots cover its 256 bytes; slot 0 is where
    // fillProbeBuffer placed the channel record.
    auto at = [](uint8_t* b, int i) { return reinterpret_cast<int32_t*>(b + 64 * i); };
    std::vector<Probe> probes = {
        {"getChannels", [=](IASIO* a, uint8_t* b) { return a->getChannels(at(b, 0), at(b, 1)); }},
        {"getLatencies", [=](IASIO* a, uint8_t* b) { return a->getLatencies(at(b, 0), at(b, 1)); }},
        {"getBufferSize",
         [=](IASIO* a, uint8_t* b) { return a->getBufferSize(at(b, 0), at(b, 1), at(b, 2), at(b, 3)); }},
        {"getSampleRate",
         [=](IASIO* a, uint8_t* b) { return a->getSampleRate(reinterpret_cast<ASIOSampleRate*>(at(b, 0))); }},
        {"getChannelInfo",
         [=](IASIO* a, uint8_t* b) { return a->getChannelInfo(reinterpret_cast<ASIOChannelInfo*>(at(b, 0))); }}};
    // Without nulls, every pointer is valid. That form is used where the cards are not open, to
    // show ASE_NotPresent with nothing written.
    if (!withNulls)
        return probes;
    // Each probe nulls exactly one out pointer and keeps the others valid, so one null must refuse
    // the whole call before anything is written.
    return {
        {"getChannels(null, n)", [=](IASIO* a, uint8_t* b) { return a->getChannels(nullptr, at(b, 1)); }},
        {"getChannels(n, null)", [=](IASIO* a, uint8_t* b) { return a->getChannels(at(b, 0), nullptr); }},
        {"getLatencies(null, n)", [=](IASIO* a, uint8_t* b) { return a->getLatencies(nullptr, at(b, 1)); }},
        {"getLatencies(n, null)", [=](IASIO* a, uint8_t* b) { return a->getLatencies(at(b, 0), nullptr); }},
        {"getBufferSize(null, ...)",
         [=](IASIO* a, uint8_t* b) { return a->getBufferSize(nullptr, at(b, 1), at(b, 2), at(b, 3)); }},
        {"getBufferSize(.., null, ..)",
         [=](IASIO* a, uint8_t* b) { return a->getBufferSize(at(b, 0), nullptr, at(b, 2), at(b, 3)); }},
        {"getBufferSize(.., null, .)",
         [=](IASIO* a, uint8_t* b) { return a->getBufferSize(at(b, 0), at(b, 1), nullptr, at(b, 3)); }},
        {"getBufferSize(..., null)",
         [=](IASIO* a, uint8_t* b) { return a->getBufferSize(at(b, 0), at(b, 1), at(b, 2), nullptr); }},
        {"getSampleRate(null)", [=](IASIO* a, uint8_t*) { return a->getSampleRate(nullptr); }},
        {"getChannelInfo(null)", [=](IASIO* a, uint8_t*) { return a->getChannelInfo(nullptr); }},
        {"getClockSources(null, n)",
         [=](IASIO* a, uint8_t* b) { return a->getClockSources(nullptr, at(b, 1)); }},
        {"getClockSources(c, null)", [=](IASIO* a, uint8_t* b) {
             return a->getClockSources(reinterpret_cast<ASIOClockSource*>(at(b, 0)), nullptr);
         }}};
}

TEST_F(QueriesTest, NullOutLocationsAreRefusedAndNothingIsWritten) {
    open();
    for (const Probe& p : outputProbes(true)) {
        SCOPED_TRACE(p.name);
        uint8_t buffer[256], before[256];
        fillProbeBuffer(buffer);
        std::memcpy(before, buffer, sizeof buffer);
        // The whole buffer is compared, so the valid pointers next to the null one must stay
        // untouched too.
        EXPECT_EQ(p.call(asio, buffer), ASE_InvalidParameter);
        EXPECT_EQ(std::memcmp(buffer, before, sizeof buffer), 0);
    }
    // Nothing to return and nowhere to write: these simply do nothing.
    asio->getDriverName(nullptr);
    // Both return nothing. The name check that follows shows the null call left the error text as
    // it was.
    asio->getErrorMessage(nullptr);
    EXPECT_EQ(errorMessage(), "Vorlan Pelvar8");
}

TEST_F(QueriesTest, WithoutCardsOnlyTheMethodsThatNeedThemRefuse) {
    // Both the opened case and the busy-card case must answer these methods the same way, since
    // none of them needs the cards.
    for (bool openable : {true, false}) {
        SCOPED_TRACE(openable ? "cards open" : "card 0 busy");
        if (asio)
            release();
        startOver(2);
        // A busy card 0 makes the open fail, which leaves the driver without cards and appends
        // "ASIO Open Fails" to the error text.
        card().setBusy(0, openable ? 0 : 1);
        open();
        char name[64];
        std::memset(name, 0x5A, sizeof name);
        asio->getDriverName(name);
        EXPECT_STREQ(name, "Vorlan Pelvar8");
        EXPECT_EQ(asio->getDriverVersion(), 2);
        EXPECT_EQ(errorMessage(), openable ? "Vorlan Pelvar8" : "Vorlan Pelvar8ASIO Open Fails");
        ASIOClockSource clock{};
        int32_t numSources = 1;
        EXPECT_EQ(asio->getClockSources(&clock, &numSources), ASE_OK);
        EXPECT_EQ(numSources, 1);
        EXPECT_STREQ(clock.name, "Vorlan Pelvar8 Clock");
        EXPECT_EQ(asio->setClockSource(0), ASE_OK);
        EXPECT_EQ(asio->setClockSource(1), ASE_InvalidParameter);
        EXPECT_EQ(asio->controlPanel(), ASE_OK);
        EXPECT_EQ(asio->future(kAsioSetInputMonitor, nullptr), ASE_SUCCESS);
        EXPECT_EQ(asio->future(4, nullptr), ASE_NotPresent);
    }

    // The cards are not open: every query that needs them answers so, writes nothing and
    // sends nothing.
    const uint64_t sentAtCreation = card().totalRequests();
    for (const Probe& p : outputProbes(false)) {
        SCOPED_TRACE(p.name);
        uint8_t buffer[256], before[256];
        fillProbeBuffer(buffer);
        std::memcpy(before, buffer, sizeof buffer);
        EXPECT_EQ(p.call(asio, buffer), ASE_NotPresent);
        EXPECT_EQ(std::memcmp(buffer, before, sizeof buffer), 0);
    }
    EXPECT_EQ(asio->canSampleRate(48000.0), ASE_NotPresent);
    EXPECT_EQ(asio->setSampleRate(48000.0), ASE_NotPresent);
    EXPECT_EQ(asio->setSampleRate(22050.0), ASE_NotPresent);
    // sampleRate stays 0.0, unlike the 48000 seen in the other tests once the cards open.
    EXPECT_EQ(object()->sampleRate.load(), 0.0);
    EXPECT_EQ(errorMessage(), "Vorlan Pelvar8ASIO Open Fails");
    EXPECT_EQ(card().totalRequests(), sentAtCreation);
}

TEST_F(QueriesTest, ErrorTextIsNamePlusMessageAndNeverLeavesItsField) {
    open();
    AsioDirectSound& o = *object();
    // Takes a printf-style format and arguments; the result follows the name prefix.
    o.formatErrorText("%s %d", "message", -42);
    EXPECT_EQ(errorMessage(), "Vorlan Pelvar8message -42");

    // The fields behind the text, as bytes of the object.
    const auto* base = reinterpret_cast<const uint8_t*>(&o);
    // Offset of the first byte after errorText. The 16 bytes there are saved so an overrun past
    // the field would show.
    const size_t behind = size_t(reinterpret_cast<const uint8_t*>(o.errorText) - base) + sizeof o.errorText;
    std::vector<uint8_t> neighbours(base + behind, base + behind + 16);
    const double rate = o.sampleRate.load();

    // 400 characters is far beyond the 128-byte field, so formatting must truncate.
    const std::string longMessage(400, 'x');
    o.formatErrorText("%s", longMessage.c_str());
    EXPECT_EQ(std::vector<uint8_t>(base + behind, base + behind + 16), neighbours);
    EXPECT_EQ(o.sampleRate.load(), rate);
    EXPECT_EQ(o.errorText[127], '\0');
    // The name prefix is 14 characters, so 127 − 14 = 113 x's fit before the terminator at index
    // 127.
    EXPECT_EQ(std::string(o.errorText), "Vorlan Pelvar8" + std::string(127 - 14, 'x'));

    // The host's copy is bounded the same way.
    char copy[128 + 16];
    // 16 fill bytes past 128 show that the host copy is at most 128 bytes, terminator included.
    std::memset(copy, 0x5A, sizeof copy);
    asio->getErrorMessage(copy);
    EXPECT_EQ(std::strlen(copy), 127u);
    EXPECT_EQ(std::count(copy + 128, copy + sizeof copy, 0x5A), 16);
}

TEST_F(QueriesTest, NextPeriodsTimeRecordReportsTheRateChangeOnce) {
    open();
    ASSERT_EQ(createPair(true), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    // One period at 48000 before the rate change.
    period();
    ASSERT_EQ(asio->setSampleRate(44100.0), ASE_OK);
    period();
    period();
    EXPECT_EQ(asio->stop(), ASE_OK);

    const auto periods = host.periods();
    ASSERT_EQ(periods.size(), 3u);
    // 0x7 is the standard ASIO set of system time, sample position and sample rate valid; 0x17
    // adds kSampleRateChanged only on the first period after the change, and the record's rate
    // switches at that same period.
    const uint32_t flags[3] = {0x7, 0x17, 0x7};
    const double rates[3] = {48000.0, 44100.0, 44100.0};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(periods[i].timeInfo);
        ASIOTime record;
        // The host keeps each record as raw bytes, so it is copied into an ASIOTime to read its
        // fields.
        std::memcpy(&record, periods[i].record, sizeof periods[i].record);
        EXPECT_EQ(record.timeInfo.flags, flags[i]);
        EXPECT_EQ(record.timeInfo.sampleRate, rates[i]);
    }
    EXPECT_EQ(host.rateChanges(), std::vector<double>{44100.0});
}

}  // namespace
