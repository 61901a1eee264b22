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

constexpr int32_t kMaxCards = 8;

class CardSet {
public:
    HANDLE handles[kMaxCards] = {};
    int32_t cardCount = 0;
    // Read by the output-ready request on the period thread while host threads select.
    std::atomic<int32_t> selected{0};
    int32_t osClass = 0;

    int32_t count() const { return cardCount; }
    void select(int32_t logicalCard);
    void closeAll();
    int32_t enumerate(const GUID& interfaceClass, uint32_t firstWord, uint32_t secondWord);
    int32_t openOnce();
    void classifyOs();

    // Request operations: one block each, through the handle in the selected slot.
    int32_t identify(uint32_t firstWord, uint32_t secondWord);
    BOOL setNotifyEvent(HANDLE event);
    BOOL setRate(int32_t rateHz);
    void setChannelBuffer(int32_t direction, int32_t channel, int32_t half, void* address);
    BOOL mapSampleMemory(void** receiver, uint32_t sizeBytes);
    void runChannels(uint32_t outputMask, uint32_t inputMask, int32_t run);
    uint32_t queryBusy();
    BOOL signalOutputReady(int32_t half, int32_t flag);
    void mapStatus(int32_t map, uint32_t mapping[2], SharedStatus** status);
    uint32_t queryBufferFrames();

private:
    HANDLE selectedHandle() const;
    static BOOL send(HANDLE card, ControlRequest& request);
    static int32_t identifyThrough(HANDLE card, uint32_t firstWord, uint32_t secondWord);
};
