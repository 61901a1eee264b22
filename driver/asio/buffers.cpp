// The host's double buffers in the cards' sample memory, and the transport.
#include <cstring>

#include "asio_direct_sound.h"
#include "card/cards.h"
#include "queries.h"

namespace {
constexpr int32_t kInput = 1;
constexpr int32_t kOutput = 0;
}  // namespace

ASIOError AsioDirectSound::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                         ASIOCallbacks* hostCallbacks) {
    if (deviceOpen == 0)
        return ASE_NotPresent;
    if (!hostCallbacks || (numChannels > 0 && !bufferInfos))
        return ASE_InvalidParameter;
    // The sample memory holds halves of the device's size only, and the cards play that
    // size whatever the host asks: any other size would place halves past the block.
    if (bufferSize != g_bufferFrames)
        return ASE_InvalidMode;

    callbacks = hostCallbacks;
    if (hostCallbacks->asioMessage)
        hostCallbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr);

    std::memset(timeRecord, 0, 96);
    ASIOTime* record = reinterpret_cast<ASIOTime*>(timeRecord);
    record->timeInfo.sampleRate = sampleRate.load();
    record->timeCode.speed = 1.0;
    const uint32_t three = 3;
    std::memcpy(timeRecord + 92, &three, sizeof three);
    timeInfoMode = 0;
    if (hostCallbacks->asioMessage && hostCallbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1)
        timeInfoMode = 1;

    activeInputCount = 0;
    activeOutputCount = 0;
    bufferFrames = bufferSize;
    for (int i = 0; i < kMaxBuffers; ++i)
        inputChannelMap[i] = outputChannelMap[i] = -1;

    auto* memory = static_cast<uint8_t*>(bufferMemory);
    for (int32_t k = 0; k < numChannels; ++k) {
        ASIOBufferInfo& entry = bufferInfos[k];
        const bool input = entry.isInput != 0;
        const int32_t n = input ? inputChannelCount : outputChannelCount;
        int32_t& active = input ? activeInputCount : activeOutputCount;
        int32_t* map = input ? inputChannelMap : outputChannelMap;
        void** buffers = input ? inputBuffers : outputBuffers;

        if (entry.channelNum < 0 || entry.channelNum >= n)
            break;
        // Tested before the entry is placed, so no address past the block is ever
        // programmed; the host sees the same result as if it had been.
        if (active + 1 > n) {
            disposeBuffers();
            return ASE_InvalidParameter;
        }
        map[active] = entry.channelNum;
        // The block was sized at creation: a card whose buffer size grew since (init reads
        // it again), or one so large that the size asked for wrapped, would put halves past it.
        const uint64_t end = (uint64_t(k) + 1) * uint64_t(bufferSize) * 8;
        if (!memory || bufferSize < 0 || end > bufferMemoryBytes) {
            disposeBuffers();
            return ASE_NoMemory;
        }
        uint8_t* half0 = memory + size_t(k) * size_t(bufferSize) * 8;
        buffers[active] = half0;
        entry.buffers[0] = half0;
        entry.buffers[1] = half0 + size_t(bufferSize) * 4;
        const int32_t direction = input ? kInput : kOutput;
        CardsSetChannelBuffer(direction, entry.channelNum, 0, entry.buffers[0]);
        CardsSetChannelBuffer(direction, entry.channelNum, 1, entry.buffers[1]);
        ++active;
    }
    CardsSetSampleRate(rateIntegerPart(sampleRate.load()));
    return ASE_OK;
}

void AsioDirectSound::releaseBuffers(int32_t direction, int32_t count, void** buffers, const int32_t* channelMap) {
    for (int32_t k = 0; k < count; ++k) {
        buffers[k] = nullptr;
        CardsSetChannelBuffer(direction, channelMap[k], 0, nullptr);
        CardsSetChannelBuffer(direction, channelMap[k], 1, nullptr);
    }
}

ASIOError AsioDirectSound::disposeBuffers() {
    if (deviceOpen == 0)
        return ASE_NotPresent;
    releaseBuffers(kInput, activeInputCount, inputBuffers, inputChannelMap);
    releaseBuffers(kOutput, activeOutputCount, outputBuffers, outputChannelMap);
    return ASE_OK;
}

ASIOError AsioDirectSound::start() {
    if (deviceOpen == 0)
        return ASE_NotPresent;
    // Before any buffers there is nothing to stream and no host to call.
    if (!callbacks.load())
        return ASE_InvalidMode;
    switchSamplePosition = 0;
    samplesProcessed = 0;
    running.store(0, std::memory_order_release);
    CardsRunChannels(1, activeInputCount, inputChannelMap, activeOutputCount, outputChannelMap);
    switchTimeMs = timeGetTime();
    bufferIndex = 0;
    lastBufferIndex = 0;
    running.store(1, std::memory_order_release);
    return ASE_OK;
}

ASIOError AsioDirectSound::stop() {
    if (deviceOpen == 0)
        return ASE_NotPresent;
    if (running.load() == 0)
        return ASE_InvalidMode;
    running.store(0, std::memory_order_release);
    CardsRunChannels(0, activeInputCount, inputChannelMap, activeOutputCount, outputChannelMap);
    return ASE_OK;
}

ASIOError AsioDirectSound::outputReady() {
    if (useOutReady == 0)
        return ASE_NotPresent;
    // Without cards (a failed open, or a second object beside the live one) there is no
    // card of ours to tell.
    if (deviceOpen.load() == 0)
        return ASE_NotPresent;
    if (outputReadySeen.exchange(1) == 0)
        return ASE_OK;
    CardsSignalOutputReady(lastBufferIndex.load(std::memory_order_acquire), 1);
    return ASE_OK;
}
