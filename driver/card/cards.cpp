#include "cards.h"

#include <new>

CardSet* g_cards = nullptr;
SharedStatus* g_status = nullptr;
uint32_t g_statusMapping[2] = {0, 0};

int32_t CardsOpen() {
    g_cards = new (std::nothrow) CardSet;
    if (!g_cards)
        return 0;
    if (g_cards->openOnce() == 0) {
        delete g_cards;
        g_cards = nullptr;
        return 0;
    }
    g_cards->select(0);
    if (g_cards->queryBusy() != 0) {
        g_cards->closeAll();
        delete g_cards;
        g_cards = nullptr;
        return 0;
    }
    // A block that an earlier, refused release left behind may be gone by now: a refused
    // map must leave no address to read.
    g_status = nullptr;
    g_cards->mapStatus(1, g_statusMapping, &g_status);
    g_cards->transportSlot = g_cards->slotFor(0);
    g_cardsRemoved.store(0, std::memory_order_relaxed);
    g_cardTrouble.store(0, std::memory_order_relaxed);
    for (std::atomic<int32_t>& failures : g_cardFailures)
        failures.store(0, std::memory_order_relaxed);
    return 1;
}

void CardsClose() {
    // Teardown withdrew the notification through logical card 0 just before.
    g_cards->mapStatus(0, g_statusMapping, &g_status, g_cards->slotFor(0));
    g_cards->closeAll();
    delete g_cards;
    g_cards = nullptr;
    // With every card closed no block of theirs is readable, whatever a refused or unanswered
    // unmap left in the address (cards that left the bus refuse it).
    g_status = nullptr;
}

int32_t CardsCount() { return g_cards->count(); }

int32_t CardsGetBufferFrames() { return static_cast<int32_t>(g_cards->queryBufferFrames(g_cards->slotFor(0))); }

int32_t CardsPollBufferFrames() {
    int32_t first = 0;
    for (int32_t i = g_cards->count() - 1; i >= 0; --i)
        first = static_cast<int32_t>(g_cards->queryBufferFrames(g_cards->slotFor(i)));
    return first;
}

// A failed status mapping leaves no block to read: the rate is then unknown, 0.
int32_t CardsGetSampleRate() {
    const SharedStatus* status = g_status;
    if (!status)
        return 0;
    // The kernel side rewrites the word whenever the rate changes: one whole 32-bit read.
    return __atomic_load_n(&status->currentSampleRate, __ATOMIC_RELAXED);
}

int32_t CardsSetSampleRate(int32_t rateHz, CardsCaller caller, int32_t previousHz) {
    bool accepted[kMaxCards] = {};
    int32_t allAccepted = 1;
    for (int32_t i = 0; i < g_cards->count(); ++i) {
        const int32_t slot = g_cards->slotFor(i);
        accepted[i] = g_cards->setRate(rateHz, slot) != FALSE;
        if (!accepted[i])
            allAccepted = 0;
        if (caller == kCardsTransport)
            g_cards->transportSlot = slot;
    }
    if (!allAccepted && previousHz > 0)
        for (int32_t i = 0; i < g_cards->count(); ++i)
            if (accepted[i])
                g_cards->setRate(previousHz, g_cards->slotFor(i));
    return allAccepted;
}

BOOL CardsMapSampleMemory(void** receiver, uint32_t bytesPerCard) {
    return g_cards->mapSampleMemory(receiver, bytesPerCard * static_cast<uint32_t>(g_cards->count()),
                                    g_cards->slotFor(0));
}

void CardsSetChannelBuffer(int32_t direction, int32_t channel, int32_t half, void* address) {
    const uint32_t n = static_cast<uint32_t>(channel);
    const int32_t slot = g_cards->slotFor(static_cast<int32_t>(n / kChannelsPerCard));
    g_cards->setChannelBuffer(direction, static_cast<int32_t>(n % kChannelsPerCard), half, address, slot);
    g_cards->transportSlot = slot;
}

uint32_t CardsChannelMask(int32_t count, const int32_t* channels) {
    uint32_t mask = 0;
    for (int32_t i = 0; i < count; ++i)
        mask |= 1u << (static_cast<uint32_t>(channels[i]) & 31u);
    return mask;
}

void CardsRunChannels(int32_t run, int32_t inputCount, const int32_t* inputs, int32_t outputCount,
                      const int32_t* outputs, int64_t* firstRanAt) {
    uint32_t outMask = CardsChannelMask(outputCount, outputs);
    uint32_t inMask = CardsChannelMask(inputCount, inputs);
    for (int32_t i = 0; i < g_cards->count(); ++i) {
        uint32_t o = outMask & 0xF, in = inMask & 0xF;
        if (o != 0 || in != 0) {
            const int32_t slot = g_cards->slotFor(i);
            g_cards->runChannels(o, in, run, slot);
            g_cards->transportSlot = slot;
            if (firstRanAt) {
                LARGE_INTEGER now;
                QueryPerformanceCounter(&now);
                *firstRanAt = now.QuadPart;
                firstRanAt = nullptr;
            }
        }
        outMask >>= 4;
        inMask >>= 4;
    }
}

// Through the card the transport addressed last, as the host's sequence of calls has always
// had it; a query on another thread in between does not move it.
BOOL CardsSignalOutputReady(int32_t half, int32_t flag) {
    return g_cards->signalOutputReady(half, flag, g_cards->transportSlot.load(std::memory_order_relaxed));
}
