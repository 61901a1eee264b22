// What a host asks of the driver: names, counts, latencies, buffer size, sample rates,
// the clock source and channel descriptions; and the one request that changes the cards,
// the sample rate.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <mutex>

#include "asio_direct_sound.h"
#include "card/cards.h"
#include "queries.h"

const int32_t kSupportedRates[kSupportedRateCount] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};

int32_t rateIntegerPart(double rate) {
    // A value outside the 32-bit range, or not a number, must not reach the conversion,
    // which would be undefined; it stands for no rate at all.
    if (!(rate > -2147483649.0 && rate < 2147483648.0))
        return 0;
    return static_cast<int32_t>(rate);
}

int32_t findSupportedRate(double rate) {
    const int32_t hz = rateIntegerPart(rate);
    if (hz == 0)
        return 0;
    for (int32_t supported : kSupportedRates)
        if (supported == hz)
            return supported;
    return 0;
}

void AsioDirectSound::getDriverName(char* name) {
    if (name)
        std::snprintf(name, 32, "%s", kDriverName);
}

int32_t AsioDirectSound::getDriverVersion() { return 2; }

void AsioDirectSound::getErrorMessage(char* string) {
    if (!string)
        return;
    // A card whose requests keep failing: which one, and what it failed.
    if (const int32_t card = deviceOpen.load() ? g_cardTrouble.load(std::memory_order_relaxed) : 0) {
        const uint32_t command = g_cardTroubleCommand.load(std::memory_order_relaxed);
        std::snprintf(string, 128, "%s card %d fails its requests (command %u.%u, error %lu)", kDriverName,
                      static_cast<int>(card), command >> 8, command & 0xFFu,
                      static_cast<unsigned long>(g_cardTroubleError.load(std::memory_order_relaxed)));
        return;
    }
    // A refused rate change on another host thread writes the text under this lock.
    std::lock_guard<std::mutex> lock(transportLock);
    std::snprintf(string, 128, "%s", errorText);
}

ASIOError AsioDirectSound::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
    if (deviceOpen == 0)
        return ASE_NotPresent;
    if (!numInputChannels || !numOutputChannels)
        return ASE_InvalidParameter;
    outputChannelCount = static_cast<int16_t>(kChannelsPerCard * CardsCount());
    inputChannelCount = static_cast<int16_t>(kChannelsPerCard * CardsCount());
    *numOutputChannels = outputChannelCount.load();
    *numInputChannels = inputChannelCount.load();
    return ASE_OK;
}

namespace {
// The factors come from the registry unchecked: a product beyond 32 bits must not wrap into
// a small or negative latency, so it stops at the largest one the host can be told.
int32_t scaledLatency(int32_t frames, int32_t factor) {
    const int64_t latency = int64_t(frames) * int64_t(factor);
    if (latency > INT32_MAX)
        return INT32_MAX;
    if (latency < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(latency);
}
}  // namespace

ASIOError AsioDirectSound::getLatencies(int32_t* inputLatency, int32_t* outputLatency) {
    if (deviceOpen == 0)
        return ASE_NotPresent;
    if (!inputLatency || !outputLatency)
        return ASE_InvalidParameter;
    const int32_t frames = g_bufferFrames.load();
    *inputLatency = scaledLatency(frames, inLatencyFactor);
    *outputLatency = scaledLatency(frames, outLatencyFactor);
    return ASE_OK;
}

ASIOError AsioDirectSound::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                         int32_t* granularity) {
    if (deviceOpen == 0)
        return ASE_NotPresent;
    if (!minSize || !maxSize || !preferredSize || !granularity)
        return ASE_InvalidParameter;
    *minSize = *maxSize = *preferredSize = g_bufferFrames.load();
    *granularity = 0;
    return ASE_OK;
}

ASIOError AsioDirectSound::canSampleRate(ASIOSampleRate rate) {
    if (deviceOpen == 0)
        return ASE_NotPresent;
    return findSupportedRate(rate) != 0 ? ASE_OK : ASE_NoClock;
}

// ---- the rate the host knows of ----
//
// The cards may change their rate by themselves (their control panel), running or not. Such
// a change reaches the host once, through sampleRateDidChange, from whichever notices it
// first: the period thread (just before the switch) or the host's poll of getSampleRate
// (from the polling thread, holding no lock). A host that changes the rate itself hears of
// it once, from its own setSampleRate, and never again as a change of the cards.

uint64_t AsioDirectSound::beginRateChange() {
    // A claim in progress takes two stores: let it finish, then hold the word. Host changes
    // come one at a time, under the transport lock.
    for (;;) {
        uint64_t word = rateWord.load();
        if ((word & RateWord::kNoticing) == 0 && rateWord.compare_exchange_weak(word, word | RateWord::kHostChanging))
            return word;
        SwitchToThread();
    }
}

void AsioDirectSound::endRateChange(uint64_t begun, int32_t toldHz) { rateWord.store(RateWord::next(begun, toldHz)); }

int32_t AsioDirectSound::followCardsRate(bool exact, int32_t& newsHz) {
    const uint64_t word = rateWord.load();
    // Read after the word: a host change that begins after this read makes the claim fail,
    // so a rate read before the host's change is never taken for news after it.
    const int32_t cards = CardsGetSampleRate();
    takeCardsRate(word, cards, exact, newsHz);
    return cards;
}

void AsioDirectSound::takeCardsRate(uint64_t word, int32_t cards, bool exact, int32_t& newsHz) {
    newsHz = 0;
    if (cards <= 0 || (word & (RateWord::kHostChanging | RateWord::kNoticing)) != 0)
        return;
    const bool untold = cards != RateWord::told(word);
    if (!untold && !(exact && sampleRate.load() != static_cast<double>(cards)))
        return;
    // Only one caller gets the word for this change; the others find it told.
    uint64_t expected = word;
    if (!rateWord.compare_exchange_strong(expected, word | RateWord::kNoticing))
        return;
    sampleRate.store(static_cast<double>(cards));
    rateWord.store(RateWord::next(word, cards));
    if (untold)
        newsHz = cards;
}

void AsioDirectSound::tellHostRate(double rate) {
    // Counted before the table is read: disposeBuffers forgets the table first and then waits
    // for the count, so either it waits for this call or this call finds no table.
    HostThreadCall call;
    ASIOCallbacks* host = callbacks.load();
    if (host && host->sampleRateDidChange)
        host->sampleRateDidChange(rate);
}

ASIOError AsioDirectSound::getSampleRate(ASIOSampleRate* rate) {
    if (deviceOpen == 0)
        return ASE_NotPresent;
    if (!rate)
        return ASE_InvalidParameter;
    // The cards' own rate, which the driver takes for its own from here on.
    int32_t newsHz = 0;
    *rate = static_cast<double>(followCardsRate(true, newsHz));
    // Without a table (before createBuffers, after disposeBuffers) this answer is how the host
    // learns the rate; with one, it hears of the change as a host running the stream does.
    if (newsHz > 0)
        tellHostRate(static_cast<double>(newsHz));
    return ASE_OK;
}

ASIOError AsioDirectSound::setSampleRate(ASIOSampleRate rate) {
    if (deviceOpen == 0)
        return ASE_NotPresent;
    const int32_t tableRate = findSupportedRate(rate);
    if (tableRate == 0)
        return ASE_NoClock;
    bool changed;
    {
        std::lock_guard<std::mutex> lock(transportLock);
        // What the cards run at now is what a refusal must leave them at.
        int32_t previous = CardsGetSampleRate();
        // The driver's rate already, and the cards at it (or not telling): nothing to ask. Cards
        // that moved away by themselves are asked again for the rate the host wants.
        if (rate == sampleRate.load() && (previous <= 0 || previous == tableRate))
            return ASE_OK;
        if (previous <= 0)
            previous = rateIntegerPart(sampleRate.load());
        // The cards change under the period thread and the host's polls: this change is the
        // host's own, not news to it.
        const uint64_t begun = beginRateChange();
        const int32_t accepted = CardsSetSampleRate(tableRate, kCardsQuery, previous);
        if (!accepted) {
            endRateChange(begun, RateWord::told(begun));
            // The driver keeps its rate and the cards that took the new one went back to it:
            // the next time record must not announce a rate nobody runs at.
            formatErrorText("Sample Rate Can't cahnge to %dKhz\nPlease setup by audio panel", tableRate);
            return ASE_NoClock;
        }
        // Cards set back to the rate the host already had is no change to the host.
        changed = rate != sampleRate.load();
        sampleRate = rate;
        sampleRateHz = tableRate;
        endRateChange(begun, tableRate);
    }
    // Not under the lock: the host may well call the driver from in there.
    if (changed)
        tellHostRate(rate);
    return ASE_OK;
}

ASIOError AsioDirectSound::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
    if (!clocks || !numSources)
        return ASE_InvalidParameter;
    // The host's count is the room it has: with none, the entry is not written, and the host
    // still learns that there is one source.
    if (*numSources < 1) {
        *numSources = 1;
        return ASE_OK;
    }
    clocks[0].index = 0;
    clocks[0].associatedChannel = 0;
    clocks[0].associatedGroup = 0;
    clocks[0].isCurrentSource = ASIOTrue;
    std::snprintf(clocks[0].name, sizeof clocks[0].name, "%s Clock", kDriverName);
    *numSources = 1;
    return ASE_OK;
}

ASIOError AsioDirectSound::setClockSource(int32_t reference) { return reference == 0 ? ASE_OK : ASE_InvalidParameter; }

ASIOError AsioDirectSound::getChannelInfo(ASIOChannelInfo* info) {
    if (deviceOpen == 0)
        return ASE_NotPresent;
    if (!info)
        return ASE_InvalidParameter;
    const int32_t c = info->channel;
    if (c < 0)
        return ASE_InvalidParameter;
    info->channelGroup = 0;
    info->isActive = ASIOTrue;
    info->type = ASIOSTInt32LSB;
    const int32_t limit = info->isInput ? inputChannelCount.load() : outputChannelCount.load();
    if (c >= limit)
        return ASE_InvalidParameter;
    // Both channels of a stereo pair carry the pair's numbers, marked left and right. The
    // channel is below a 16-bit count, so a pair number has at most five digits and the
    // longest name still fits the field.
    const unsigned first = static_cast<uint16_t>(c % 2 == 0 ? c + 1 : c);
    const unsigned second = static_cast<uint16_t>(first + 1);
    std::snprintf(info->name, sizeof info->name, "%c:%s %u/%u", c % 2 == 0 ? 'L' : 'R', kDriverName, first, second);
    return ASE_OK;
}

ASIOError AsioDirectSound::controlPanel() { return ASE_OK; }

ASIOError AsioDirectSound::future(int32_t selector, void*) {
    switch (selector) {
    case kAsioEnableTimeCodeRead:
    case kAsioDisableTimeCodeRead:
    case kAsioSetInputMonitor:
    // Asked by hosts that show a dropout count only for drivers that report overloads.
    case kAsioCanReportOverload:
        return ASE_SUCCESS;
    default:
        return ASE_NotPresent;
    }
}
