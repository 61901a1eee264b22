// The table of open, identified cards, the selection of the card the next request goes
// through, and the request operations that build and send one block each.
#pragma once

#include <win32.h>

#include <atomic>
#include <cstdint>

#include "control_request.h"

struct SharedStatus;

// {5B1E7C42-93AD-4F60-8E27-D41C0A9B3F58}: the device-interface class of the card's
// kernel-mode driver.
extern const GUID kCardInterfaceClass;

// Set when a card answers a request as a device that has left the bus (or a handle that is
// gone) would, and kept until cards open again: from then on nothing on the period path asks
// the cards anything, and a driver that cannot open them can say why.
extern std::atomic<int32_t> g_cardsRemoved;

constexpr int32_t kMaxCards = 8;

// A card whose requests keep failing with another error than a gone device's: its slot plus
// one (0 while there is none), the command (group and command in one word) and the error of
// the failure that made it so. Kept until cards open again, as g_cardsRemoved is.
extern std::atomic<int32_t> g_cardTrouble;
extern std::atomic<uint32_t> g_cardTroubleCommand;
extern std::atomic<uint32_t> g_cardTroubleError;
// Requests in a row that failed, per slot.
extern std::atomic<int32_t> g_cardFailures[kMaxCards];
constexpr int32_t kFailuresForTrouble = 3;
// The slot argument of a request that goes through the selected slot.
constexpr int32_t kSelectedSlot = -1;

class CardSet {
public:
    HANDLE handles[kMaxCards] = {};
    int32_t cardCount = 0;
    std::atomic<int32_t> selected{0};
    // The slot the transport (buffers, start, stop) addressed last: where the output-ready
    // request goes, whatever the host's other threads ask of other cards meanwhile.
    std::atomic<int32_t> transportSlot{0};
    int32_t osClass = 0;

    int32_t count() const { return cardCount; }
    // The slot that holds a logical card; out of range, either way, means the first one.
    int32_t slotFor(int32_t logicalCard) const;
    void select(int32_t logicalCard);
    void closeAll();
    int32_t enumerate(const GUID& interfaceClass, uint32_t firstWord, uint32_t secondWord);
    int32_t openOnce();
    void classifyOs();

    // Request operations: one block each, through the handle in the given slot, or in the
    // selected one. Naming the slot makes choosing the card and sending one step, which no
    // other thread's selection can come between.
    int32_t identify(uint32_t firstWord, uint32_t secondWord, int32_t slot = kSelectedSlot);
    BOOL setNotifyEvent(HANDLE event, int32_t slot = kSelectedSlot);
    BOOL setRate(int32_t rateHz, int32_t slot = kSelectedSlot);
    BOOL setChannelBuffer(int32_t direction, int32_t channel, int32_t half, void* address,
                          int32_t slot = kSelectedSlot);
    BOOL mapSampleMemory(void** receiver, uint32_t sizeBytes, int32_t slot = kSelectedSlot);
    BOOL runChannels(uint32_t outputMask, uint32_t inputMask, int32_t run, int32_t slot = kSelectedSlot);
    uint32_t queryBusy(int32_t slot = kSelectedSlot);
    BOOL signalOutputReady(int32_t half, int32_t flag, int32_t slot = kSelectedSlot);
    void mapStatus(int32_t map, uint32_t mapping[2], SharedStatus** status, int32_t slot = kSelectedSlot);
    uint32_t queryBufferFrames(int32_t slot = kSelectedSlot);

private:
    HANDLE handleAt(int32_t slot) const;
    static BOOL send(HANDLE card, ControlRequest& request);
    // Sends through a slot, and keeps count of the card's failures in a row.
    BOOL sendTo(int32_t slot, ControlRequest& request);
    static void noteAnswer(int32_t slot, Command command, DWORD error);
    static int32_t identifyThrough(HANDLE card, uint32_t firstWord, uint32_t secondWord);
};
