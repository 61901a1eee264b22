// Streaming period by period with the simulator's clock stepped by hand: the halves, the
// positions and the time record the host is handed, the buffers it gets and what the cards
// are asked, the transport, the audio through the cards bit for bit, and a period path
// that neither allocates nor asks the cards anything.
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "alloc_counter.h"
#include "host_fixture.h"

namespace {

// Builds on HostFixture, whose open, createBuffers, period, release, host and object members these
// tests drive.
class StreamingTest : public HostFixture {
protected:
    // Streams one input and one output of one card from a fresh object.
    void openStreaming(std::vector<ASIOBufferInfo>& infos) {
        // A fatal ASSERT inside a helper returns only from the helper, so the calling test goes on
        // after a failure here.
        open();
        ASSERT_EQ(createBuffers(infos), ASE_OK);
        ASSERT_EQ(asio->start(), ASE_OK);
    }
    static uint32_t word(const uint8_t* record, size_t at) { return recordWord(record, at); }
    static double real(const uint8_t* record, size_t at) { return recordReal(record, at); }
    // What createBuffers prepared and no period changes.
    static void expectPreparedFields(const uint8_t* record) {
        // Byte offsets within the 96-byte time record that must stay zero from createBuffers on;
        // the real at 64 must stay 1.0 and the word at 92 must stay 3.
        for (size_t at : {0, 4, 8, 12, 16, 20, 52, 56, 60, 72, 76, 80, 84, 88})
            EXPECT_EQ(word(record, at), 0u) << "word at byte " << at;
        EXPECT_EQ(real(record, 64), 1.0);
        EXPECT_EQ(word(record, 92), 3u);
    }
    // The milliseconds a switch time stands for lie between two readings of the clock
    // (which may wrap between them).
    static void expectStampBetween(uint32_t hi, uint32_t lo, uint32_t before, uint32_t after) {
        // A stamp built from whole milliseconds is a multiple of 1,000,000 ns.
        const uint64_t ns = nanoseconds(hi, lo);
        EXPECT_EQ(ns % 1000000u, 0u);
        const auto ms = static_cast<uint32_t>(ns / 1000000u);
        // Unsigned subtraction keeps the range check correct across a wrap: with before =
        // 0xFFFFFFFE, after = 1 and ms = 0, it checks 2 <= 3.
        EXPECT_LE(uint32_t(ms - before), uint32_t(after - before)) << ms << " not in [" << before << ", " << after << "]";
    }

    std::vector<ASIOBufferInfo> oneOfEach = {bufferEntry(true, 0), bufferEntry(false, 0)};
};

TEST_F(StreamingTest, EachPeriodHandsTheNextHalfWithItsPositionAndTime) {
    startOver(1);
    open();
    ASIOSamples position{1, 1};
    ASIOTimeStamp stamp{1, 1};
    // Before any buffers exist the call still succeeds, and it overwrites the 1s with zero.
    EXPECT_EQ(asio->getSamplePosition(&position, &stamp), ASE_OK);  // open, never started
    EXPECT_EQ(position.hi, 0u);
    EXPECT_EQ(position.lo, 0u);
    EXPECT_EQ(stamp.hi, 0u);
    EXPECT_EQ(stamp.lo, 0u);

    ASSERT_EQ(createBuffers(oneOfEach), ASE_OK);
    // Straight after createBuffers the record carries the rate, while the word at 48 stays 0 until
    // the first period.
    expectPreparedFields(object()->timeRecord);
    EXPECT_EQ(real(object()->timeRecord, 40), 48000.0);
    EXPECT_EQ(word(object()->timeRecord, 48), 0u);
    // Then whether the host takes the overload message and the reset request.
    EXPECT_EQ(host.messages(), (std::vector<int32_t>{kAsioEngineVersion, kAsioSupportsTimeInfo, kAsioSelectorSupported,
                                                     kAsioSelectorSupported}));

    // Bracketing start with two clock readings bounds the stamp that start takes.
    const uint32_t beforeStart = timeGetTime();
    ASSERT_EQ(asio->start(), ASE_OK);
    const uint32_t afterStart = timeGetTime();
    EXPECT_EQ(asio->getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.lo, 0u);
    expectStampBetween(stamp.hi, stamp.lo, beforeStart, afterStart);

    // The default buffer is 256 frames. The record's position for period k is k * 256, while
    // getSamplePosition inside the callback trails by one buffer: period 3 shows 768 in the record
    // and 512 from the call.
    for (uint32_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(::testing::Message() << "period " << k);
        const uint32_t before = timeGetTime();
        period();
        const uint32_t after = timeGetTime();
        const HostPeriod p = host.periods().back();
        EXPECT_EQ(p.index, int32_t(k % 2));
        EXPECT_EQ(p.lastBufferIndex, int32_t(k % 2));
        EXPECT_EQ(p.directProcess, ASIOTrue);
        ASSERT_TRUE(p.timeInfo);
        EXPECT_EQ(p.recordAddress, reinterpret_cast<const ASIOTime*>(object()->timeRecord));
        // 7 is the word in every record that follows no rate change.
        EXPECT_EQ(word(p.record, 48), 7u);
        EXPECT_EQ(word(p.record, 32), 0u);
        EXPECT_EQ(word(p.record, 36), k * 256);
        EXPECT_EQ(real(p.record, 40), 48000.0);
        expectStampBetween(word(p.record, 24), word(p.record, 28), before, after);
        expectPreparedFields(p.record);
        // One buffer behind the record, from the same snapshot.
        EXPECT_EQ(p.positionResult, ASE_OK);
        EXPECT_EQ(p.position.hi, 0u);
        EXPECT_EQ(p.position.lo, k < 2 ? 0u : (k - 1) * 256);
        EXPECT_EQ(p.stamp.hi, word(p.record, 24));
        EXPECT_EQ(p.stamp.lo, word(p.record, 28));
    }
}

TEST_F(StreamingTest, ARateChangeIsFlaggedInTheNextRecordOnly) {
    openStreaming(oneOfEach);
    period();
    EXPECT_EQ(word(host.periods().back().record, 48), 7u);
    ASSERT_EQ(asio->setSampleRate(44100.0), ASE_OK);
    // The host's rate callback has run by the time setSampleRate returns, before any further
    // period.
    EXPECT_EQ(host.rateChanges(), std::vector<double>{44100.0});
    period();
    // 0x17 is 7 with the 0x10 bit added. The bit appears only in the first record after the change
    // and is gone a period later, while the rate at 40 keeps the new value.
    EXPECT_EQ(word(host.periods().back().record, 48), 0x17u);
    EXPECT_EQ(real(host.periods().back().record, 40), 44100.0);
    period();
    EXPECT_EQ(word(host.periods().back().record, 48), 7u);
    EXPECT_EQ(real(host.periods().back().record, 40), 44100.0);
}

TEST_F(StreamingTest, SwitchTimeSplitsIntoTwoWordsOfNanoseconds) {
    struct Case {
        uint32_t ms, hi, lo;
    };
    // Worked example: 5000 ms is 5,000,000,000 ns, which is 1 * 2^32 + 705,032,704. At 4294967295
    // ms the product needs more than 32 bits, so the split must be done in 64 bits.
    const Case cases[] = {{0, 0, 0}, {1000, 0, 1000000000u}, {5000, 1, 705032704u},
                          {4294967, 999, 4294671296u}, {4294967295u, 999999, 4293967296u}};
    for (const Case& c : cases) {
        const NanosecondWords w = switchTimeNanoseconds(c.ms);
        EXPECT_EQ(w.hi, c.hi) << c.ms << " ms";
        EXPECT_EQ(w.lo, c.lo) << c.ms << " ms";
    }
}

TEST_F(StreamingTest, TheRecordsTimeFollowsTheMillisecondCounterAcrossItsWrap) {
    // Sets the counter to read about `target` ms from now on.
    auto counterAt = [](uint32_t target) {
        Plv3SetTimeOffset(0);
        Plv3SetTimeOffset(target - timeGetTime());
    };
    struct Case {
        const char* name;
        uint32_t target;
        uint32_t highWordAtLeast, highWordAtMost;
    };
    // The high-word ranges allow for time passing: 20 ms is 20,000,000 ns, below 2^32, so its high
    // word is 0.
    const Case cases[] = {
        {"about 5000 ms", 5000, 1, 1},
        {"just before the 32-bit wrap", 0xFFFFFFFFu - 10000u, 999990, 999999},
        {"just after the wrap", 20, 0, 0},
    };
    openStreaming(oneOfEach);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        counterAt(c.target);
        const uint32_t before = timeGetTime();
        period();
        const uint32_t after = timeGetTime();
        const HostPeriod p = host.periods().back();
        EXPECT_GE(word(p.record, 24), c.highWordAtLeast);
        EXPECT_LE(word(p.record, 24), c.highWordAtMost);
        expectStampBetween(word(p.record, 24), word(p.record, 28), before, after);
    }
}

// The low word wraps after 2^32 frames as it always has; the high word carries the wraps,
// so that a host's 64-bit position keeps counting up.
TEST_F(StreamingTest, TheSamplePositionsLowWordWrapsIntoItsHighWord) {
    openStreaming(oneOfEach);
    // The count is set directly so that the first period begins 256 frames short of 2^32.
    object()->samplesProcessed = 0xFFFFFF00u;  // 2^32 - 256 frames streamed
    // The record reads 0xFFFFFF00 with high word 0, then wraps to 0 with high word 1, then reads
    // 256. getSamplePosition trails by one buffer, so its high word turns 1 only in the third
    // period.
    const uint32_t expectedRecord[] = {0xFFFFFF00u, 0, 256};
    const uint32_t expectedPosition[] = {0xFFFFFE00u, 0xFFFFFF00u, 0};
    for (int k = 0; k < 3; ++k) {
        period();
        const HostPeriod p = host.periods().back();
        EXPECT_EQ(word(p.record, 32), k == 0 ? 0u : 1u) << "period " << k;
        EXPECT_EQ(word(p.record, 36), expectedRecord[k]) << "period " << k;
        EXPECT_EQ(p.position.hi, k == 2 ? 1u : 0u) << "period " << k;
        EXPECT_EQ(p.position.lo, expectedPosition[k]) << "period " << k;
    }
}

TEST_F(StreamingTest, WithoutTimeInformationBufferSwitchIsCalledAndTheRecordStaysAsPrepared) {
    struct Case {
        const char* name;
        int32_t answer;
        bool timeInfoMember;
    };
    // Only an answer of exactly 1 together with a non-null bufferSwitchTimeInfo selects time
    // information; each case here misses one of the two.
    const Case cases[] = {
        {"host answers 0", 0, true},
        {"host answers 2, not exactly 1", 2, true},
        {"host answers 1 but has no time-information callback", 1, false},
    };
    // Kept so that each case starts from the full callback set, even after an earlier case cleared
    // a member.
    const ASIOCallbacks complete = host.callbacks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver(1);
        host.timeInfoAnswer = c.answer;
        host.callbacks = complete;
        if (!c.timeInfoMember)
            host.callbacks.bufferSwitchTimeInfo = nullptr;
        open();
        ASSERT_EQ(createBuffers(oneOfEach), ASE_OK);
        // The snapshot is taken between createBuffers and start, so the memcmp below shows that no
        // period wrote the record.
        uint8_t prepared[96];
        std::memcpy(prepared, object()->timeRecord, sizeof prepared);
        ASSERT_EQ(asio->start(), ASE_OK);
        // The host keeps its periods across cases, so this case's periods start at this index.
        const size_t first = host.periodCount();
        for (int k = 0; k < 3; ++k) {
            period();
            const HostPeriod p = host.periods()[first + k];
            EXPECT_FALSE(p.timeInfo);
            EXPECT_EQ(p.index, k % 2);
            EXPECT_EQ(p.directProcess, ASIOTrue);
        }
        EXPECT_EQ(std::memcmp(prepared, object()->timeRecord, sizeof prepared), 0);
        release();
    }
}

TEST_F(StreamingTest, SignalsWhileStoppedCallNothing) {
    openStreaming(oneOfEach);
    period();
    EXPECT_EQ(asio->stop(), ASE_OK);
    // A second stop is refused, because the first one already ended the stream.
    EXPECT_EQ(asio->stop(), ASE_InvalidMode);
    for (int i = 0; i < 3; ++i)
        card().tick();
    release();  // waits for the period thread: every signal has been seen by then
    EXPECT_EQ(host.periodCount(), 1u);
    // Only the start (flag 1) and the stop (flag 0) reach the cards; the ticks after the stop add
    // no run request.
    auto runs = requests(CmdRunChannels);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].request.word(RequestOffset::runFlag), 1u);
    EXPECT_EQ(runs[1].request.word(RequestOffset::runFlag), 0u);
}

TEST_F(StreamingTest, ASecondStartStartsOverFromHalfZeroAndPositionZero) {
    openStreaming(oneOfEach);
    period();
    period();
    period();
    // start is called again while streaming, without a stop in between.
    ASSERT_EQ(asio->start(), ASE_OK);
    period();
    const HostPeriod p = host.periods().back();
    EXPECT_EQ(p.index, 0);
    EXPECT_EQ(word(p.record, 36), 0u);
    EXPECT_EQ(p.position.lo, 0u);
    // The cards start over too: stopped, then run again, so their count of halves and the
    // driver's agree on half 0.
    const auto runs = requests(CmdRunChannels);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1].request.word(RequestOffset::runFlag), 0u);
    EXPECT_EQ(runs[2].request.word(RequestOffset::runFlag), 1u);
    EXPECT_EQ(card().cardState(0).half, 1) << "the card completed its half 0 once since the restart";
}

// Each of the four entries gets two 1024-byte halves (256 frames of 4 bytes) in array order: entry
// k, half h lies at (2k + h) * 1024.
TEST_F(StreamingTest, BuffersLieInTheSampleMemoryByArrayPositionAndAreProgrammedHalfZeroFirst) {
    startOver(1);
    open();
    auto infos = std::vector<ASIOBufferInfo>{bufferEntry(true, 0), bufferEntry(true, 1), bufferEntry(false, 0),
                                             bufferEntry(false, 1)};
    card().clearLog();
    ASSERT_EQ(createBuffers(infos), ASE_OK);

    auto* memory = static_cast<uint8_t*>(card().sampleMemory());
    const size_t offsets[4][2] = {{0, 1024}, {2048, 3072}, {4096, 5120}, {6144, 7168}};
    auto log = card().log();
    // The order is the size query, then each entry's half 0 and half 1, then the rate.
    ASSERT_EQ(log.size(), 10u);  // the cards' size asked again, eight programmings, then the rate
    EXPECT_TRUE(log[0].request.is(CmdQueryBufferFrames));
    for (size_t k = 0; k < 4; ++k) {
        for (int half = 0; half < 2; ++half) {
            EXPECT_EQ(infos[k].buffers[half], memory + offsets[k][half]) << "entry " << k << " half " << half;
            const ControlRequest& r = log[1 + 2 * k + half].request;
            EXPECT_TRUE(r.is(CmdSetChannelBuffer));
            // Inputs are programmed with direction 1 and outputs with direction 0.
            EXPECT_EQ(r.word(RequestOffset::direction), k < 2 ? 1u : 0u);
            EXPECT_EQ(r.word(RequestOffset::channel), k % 2);
            EXPECT_EQ(r.word(RequestOffset::half), uint32_t(half));
            EXPECT_EQ(r.address(RequestOffset::bufferAddress), reinterpret_cast<uintptr_t>(memory + offsets[k][half]));
        }
    }
    EXPECT_TRUE(log[9].request.is(CmdSetRate));
    EXPECT_EQ(log[9].request.word(RequestOffset::rate), 48000u);
    EXPECT_EQ(card().outOfBoundsBindings(), 0u);
}

TEST_F(StreamingTest, AChannelOutsideTheRangeEndsTheArrayWithoutAnError) {
    // One card has inputs 0 to 3, so 9, 4 and -1 are all out of range. Every entry from the bad
    // one on is left without buffers, even the valid output 0.
    for (int32_t bad : {9, 4, -1}) {
        SCOPED_TRACE(::testing::Message() << "input " << bad);
        startOver(1);
        open();
        auto infos = std::vector<ASIOBufferInfo>{bufferEntry(true, 0), bufferEntry(true, bad), bufferEntry(false, 0)};
        card().clearLog();
        EXPECT_EQ(createBuffers(infos), ASE_OK);
        EXPECT_NE(infos[0].buffers[0], nullptr);
        for (int k : {1, 2}) {
            EXPECT_EQ(infos[k].buffers[0], nullptr);
            EXPECT_EQ(infos[k].buffers[1], nullptr);
        }
        // Only entry 0 is programmed, one request per half, and the rate is still set.
        EXPECT_EQ(requests(CmdSetChannelBuffer).size(), 2u);
        EXPECT_EQ(requests(CmdSetRate).size(), 1u);
        release();
    }
}

// A channel asked for twice would get two buffers while the card plays only the second:
// refused before anything reaches the cards.
TEST_F(StreamingTest, AChannelAskedForTwiceIsRefusedAndNothingIsProgrammed) {
    startOver(1);
    open();
    // The first array repeats input 0 at its end; the second repeats output 2 with input 2 between
    // the two.
    const std::vector<std::vector<ASIOBufferInfo>> arrays = {
        {bufferEntry(true, 0), bufferEntry(true, 1), bufferEntry(true, 2), bufferEntry(true, 3), bufferEntry(true, 0)},
        {bufferEntry(false, 2), bufferEntry(true, 2), bufferEntry(false, 2)},
    };
    for (std::vector<ASIOBufferInfo> infos : arrays) {
        card().clearLog();
        EXPECT_EQ(createBuffers(infos), ASE_InvalidParameter);
        // An empty log shows the refusal comes before any card request, the size query included.
        EXPECT_TRUE(card().log().empty());
        EXPECT_EQ(asio->start(), ASE_InvalidMode) << "no buffers, no stream";
    }
    // The same channel number in both directions is two channels.
    auto both = std::vector<ASIOBufferInfo>{bufferEntry(true, 2), bufferEntry(false, 2)};
    // The same channel number in both directions is accepted.
    EXPECT_EQ(createBuffers(both), ASE_OK);
}

TEST_F(StreamingTest, NoEntriesStillSetsTheRateOnEveryCard) {
    // Two cards, as set up by SimFixture::SetUp.
    open();  // two cards
    card().clearLog();
    // A null array with a count of 0 is accepted.
    EXPECT_EQ(asio->createBuffers(nullptr, 0, g_bufferFrames, &host.callbacks), ASE_OK);
    auto log = card().log();
    ASSERT_EQ(log.size(), 3u);  // the cards' size asked again, then the rate on each card
    EXPECT_TRUE(log[0].request.is(CmdQueryBufferFrames));
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(log[1 + i].request.is(CmdSetRate));
        EXPECT_EQ(log[1 + i].card, i);
        EXPECT_EQ(log[1 + i].request.word(RequestOffset::rate), 48000u);
    }
    EXPECT_EQ(asio->start(), ASE_OK);
    // The start still succeeds, though no run request is sent.
    EXPECT_EQ(requests(CmdRunChannels).size(), 0u);  // no card has a channel to run
}

TEST_F(StreamingTest, RefusedBufferRequestsStoreNothingAndAskNothing) {
    struct Case {
        const char* name;
        bool nullInfos;
        int32_t bufferSize;
        bool nullCallbacks;
        ASIOError expected;
    };
    // The device's size is 256, so 255 and 512 are refused with ASE_InvalidMode; a null array or
    // null callbacks give ASE_InvalidParameter.
    const Case cases[] = {
        {"buffer size below the device's", false, 255, false, ASE_InvalidMode},
        {"buffer size above the device's", false, 512, false, ASE_InvalidMode},
        {"no array", true, 256, false, ASE_InvalidParameter},
        {"no callbacks", false, 256, true, ASE_InvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver(1);
        open();
        auto infos = std::vector<ASIOBufferInfo>{bufferEntry(false, 0)};
        // Both counts are taken before the call, to show the refusal sends no card request and no
        // host message.
        const uint64_t sent = card().totalRequests();
        const size_t messages = host.messages().size();
        EXPECT_EQ(asio->createBuffers(c.nullInfos ? nullptr : infos.data(), 1, c.bufferSize,
                                      c.nullCallbacks ? nullptr : &host.callbacks),
                  c.expected);
        EXPECT_EQ(card().totalRequests(), sent);
        EXPECT_EQ(host.messages().size(), messages);
        EXPECT_EQ(infos[0].buffers[0], nullptr);
        EXPECT_EQ(asio->start(), ASE_InvalidMode);  // still no callbacks
        release();
    }
}

TEST_F(StreamingTest, StartBeforeAnyBuffersRunsNothing) {
    open();
    card().clearLog();
    // Without buffers, start and stop are both refused; the tick after them reaches no callback.
    EXPECT_EQ(asio->start(), ASE_InvalidMode);
    EXPECT_EQ(asio->stop(), ASE_InvalidMode);
    card().tick();
    release();
    EXPECT_EQ(requests(CmdRunChannels).size(), 0u);
    EXPECT_EQ(host.periodCount(), 0u);
}

TEST_F(StreamingTest, TheFirstOutputReadyIsSwallowedAndLaterOnesNameTheLatestHalf) {
    openStreaming(oneOfEach);
    period();
    period();
    // The first outputReady of the stream is swallowed; the second names half 1, the half of the
    // latest period.
    EXPECT_EQ(asio->outputReady(), ASE_OK);
    EXPECT_EQ(card().commandCount(CmdOutputReady), 0u);
    EXPECT_EQ(asio->outputReady(), ASE_OK);
    auto ready = requests(CmdOutputReady);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].request.word(RequestOffset::readyHalf), 1u);
    EXPECT_EQ(ready[0].request.word(RequestOffset::readyFlag), 1u);

    // From inside the callback, as hosts do; a new start does not swallow one again.
    ASSERT_EQ(asio->stop(), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    // After the restart, each period's callback calls outputReady, and none is swallowed: three
    // more requests for halves 0, 1 and 0 make four in all.
    host.during = [this](const HostPeriod&) { asio->outputReady(); };
    for (int k = 0; k < 3; ++k)
        period();
    ready = requests(CmdOutputReady);
    ASSERT_EQ(ready.size(), 4u);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(ready[1 + k].request.word(RequestOffset::readyHalf), uint32_t(k % 2));
    EXPECT_EQ(card().cardState(0).outputReadyCount, 4u);
}

TEST_F(StreamingTest, DisposingTwiceReleasesTheSameHalvesTwice) {
    startOver(1);
    open();
    ASSERT_EQ(createBuffers(oneOfEach), ASE_OK);
    std::vector<std::vector<uint32_t>> rounds;
    for (int round = 0; round < 2; ++round) {
        card().clearLog();
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        std::vector<uint32_t> seen;
        for (const auto& e : requests(CmdSetChannelBuffer)) {
            EXPECT_EQ(e.request.address(RequestOffset::bufferAddress), 0u);
            // Packs direction << 8 | channel << 4 | half, so input channel 0 half 1 becomes 0x101;
            // each field fits only while channel and half stay below 16.
            seen.push_back(e.request.word(RequestOffset::direction) << 8 | e.request.word(RequestOffset::channel) << 4 |
                           e.request.word(RequestOffset::half));
        }
        rounds.push_back(seen);
    }
    // Input halves 0 and 1 are cleared first, then output halves 0 and 1.
    EXPECT_EQ(rounds[0], (std::vector<uint32_t>{0x100, 0x101, 0x000, 0x001}));
    EXPECT_EQ(rounds[1], rounds[0]);
    EXPECT_EQ(card().cardState(0).bindings[1][0][0], nullptr);
    EXPECT_EQ(card().cardState(0).bindings[0][0][1], nullptr);
}

// What the host writes into an output half in period k.
int32_t played(uint32_t k, uint32_t channel, uint32_t frame) { return int32_t((k + 1) << 20 | channel << 12 | frame); }

TEST_F(StreamingTest, AudioPassesThroughEveryChannelOfEveryCardBitForBit) {
    for (int cards : {1, 8}) {
        SCOPED_TRACE(::testing::Message() << cards << " cards");
        startOver(cards);
        open();
        // The lambda reads infos[ch] as inputs and infos[channels + ch] as outputs, so the array
        // must list every input before any output.
        auto infos = everyChannel(cards);
        const int channels = 4 * cards;
        const uint32_t frames = uint32_t(g_bufferFrames);
        std::atomic<uint64_t> inputMismatches{0};
        // Read only after the periods; inputMismatches is atomic because the period thread writes
        // it and the test thread reads it.
        uint32_t k = 0;  // touched on the period thread only
        host.during = [&](const HostPeriod& p) {
            for (int ch = 0; ch < channels; ++ch) {
                // Channel ch maps to card ch / 4, channel ch % 4: channel 5 is card 1, channel 1.
                // Its period k begins at generator frame k * frames.
                const auto* in = static_cast<const int32_t*>(infos[ch].buffers[p.index]);
                for (uint32_t f = 0; f < frames; ++f)
                    if (in[f] != sim::Simulator::generatorSample(ch / 4, ch % 4, uint64_t(k) * frames + f))
                        ++inputMismatches;
                auto* out = static_cast<int32_t*>(infos[channels + ch].buffers[p.index]);
                for (uint32_t f = 0; f < frames; ++f)
                    out[f] = played(k, uint32_t(ch), f);
            }
            ++k;
        };
        ASSERT_EQ(createBuffers(infos), ASE_OK);
        ASSERT_EQ(asio->start(), ASE_OK);
        const uint32_t periods = 6;
        const size_t first = host.periodCount();
        for (uint32_t j = 0; j < periods; ++j)
            period();
        EXPECT_EQ(host.periodCount() - first, periods);
        EXPECT_EQ(inputMismatches.load(), 0u);
        EXPECT_EQ(card().outOfBoundsBindings(), 0u);

        // A card plays half c when it next completes it: the host's write of period j is
        // heard in period j + 2, and the first two periods play the silence the memory held.
        for (int ch = 0; ch < channels; ++ch) {
            const std::vector<int32_t> capture = card().capture(ch / 4, ch % 4);
            ASSERT_EQ(capture.size(), size_t(periods) * frames) << "output " << ch;
            size_t wrong = 0;
            for (uint32_t j = 0; j < periods; ++j)
                for (uint32_t f = 0; f < frames; ++f)
                    wrong += capture[j * frames + f] != (j < 2 ? 0 : played(j - 2, uint32_t(ch), f));
            EXPECT_EQ(wrong, 0u) << "output " << ch;
        }
        // Cleared before release, because the lambda refers to this iteration's locals.
        host.during = nullptr;
        release();
    }
}

TEST_F(StreamingTest, ThePeriodPathAllocatesNothingAndAsksTheCardsNothing) {
    startOver(1);
    open();
    auto infos = everyChannel(1);
    std::atomic<bool> allocateOnce{false};
    host.during = [&](const HostPeriod&) {
        // The mark is made from inside the callback, so it lands on the period thread itself.
        alloc_counter::markThisThread();
        if (allocateOnce.exchange(false))  // proves the count sees this thread
            ::operator delete(::operator new(16));
    };
    ASSERT_EQ(createBuffers(infos), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    // This first period marks the thread before counting begins.
    period();  // the thread is marked from here on

    alloc_counter::start();
    allocateOnce = true;
    period();
    alloc_counter::stop();
    // Exactly the one deliberate allocation is counted, which proves the counter sees the period
    // thread.
    ASSERT_EQ(alloc_counter::counted(), 1u);

    const uint64_t sent = card().totalRequests();
    alloc_counter::start();
    for (int k = 0; k < 1000; ++k)
        period();
    alloc_counter::stop();
    EXPECT_EQ(alloc_counter::counted(), 0u);
    EXPECT_EQ(card().totalRequests(), sent);
    // The total is 1 + 1 + 1000 periods, with no allocation and no card request in the last 1000.
    EXPECT_EQ(host.periodCount(), 1002u);
}

}  // namespace
