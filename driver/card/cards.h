// Operations on the whole set of cards: opening and closing it, the shared status block,
// and the requests that reach one card per channel or every card concerned.
#pragma once

#include <cstdint>

#include "card_set.h"

// The status block the kernel-mode driver maps into the process. Its layout is the kernel
// side's; the driver reads one field, afresh at every use.
struct SharedStatus {
    uint8_t reservedHead[28];
    int32_t currentSampleRate;
};
static_assert(offsetof(SharedStatus, currentSampleRate) == 28, "current rate stands at byte 28");

extern CardSet* g_cards;
extern SharedStatus* g_status;
extern uint32_t g_statusMapping[2];

constexpr int32_t kChannelsPerCard = 4;

int32_t CardsOpen();
void CardsClose();
int32_t CardsCount();
int32_t CardsGetBufferFrames();
// Asks every card its buffer size (a look at whether each still answers) and answers the first
// card's, 0 when it answers nothing.
int32_t CardsPollBufferFrames();
int32_t CardsGetSampleRate();
// Who asks for a rate: the transport's request (createBuffers) counts as the transport's
// selection of the cards; a host's rate change does not.
enum CardsCaller { kCardsQuery = 0, kCardsTransport = 1 };
// Every card is asked; when any refuses and `previousHz` is given, the cards that accepted
// are set back to it, so that the cards never run at two rates.
int32_t CardsSetSampleRate(int32_t rateHz, CardsCaller caller = kCardsQuery, int32_t previousHz = 0);
BOOL CardsMapSampleMemory(void** receiver, uint32_t bytesPerCard);
void CardsSetChannelBuffer(int32_t direction, int32_t channel, int32_t half, void* address);
uint32_t CardsChannelMask(int32_t count, const int32_t* channels);
// `firstRanAt`, where given, gets the counter read just after the first card took its request:
// the first card to run starts the cards' time.
void CardsRunChannels(int32_t run, int32_t inputCount, const int32_t* inputs, int32_t outputCount,
                      const int32_t* outputs, int64_t* firstRanAt = nullptr);
BOOL CardsSignalOutputReady(int32_t half, int32_t flag);
