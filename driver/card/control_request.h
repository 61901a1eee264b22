// The 128-byte block that carries every request to a card's kernel-mode driver and brings
// its answer back in place, and the ten commands the driver sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Device type 0x2A, function 0xEEE, buffered, any access.
constexpr uint32_t kControlCode = 0x2A3BB8;
static_assert(kControlCode == ((0x2Au << 16) | (0u << 14) | (0xEEEu << 2) | 0u), "control code composition");

struct Command {
    uint32_t group;
    uint32_t command;
};
constexpr Command CmdIdentify{1, 1};
constexpr Command CmdSetNotifyEvent{2, 1};
constexpr Command CmdSetRate{2, 2};
constexpr Command CmdSetChannelBuffer{2, 3};
constexpr Command CmdMapSampleMemory{2, 5};
constexpr Command CmdRunChannels{2, 7};
constexpr Command CmdQueryBusy{2, 9};
constexpr Command CmdOutputReady{2, 10};
constexpr Command CmdMapStatus{3, 3};
constexpr Command CmdQueryBufferFrames{3, 5};

// Byte offsets of the words in the block. A handle or an address takes the word at its
// offset; in a 64-bit process its high half follows in the next word, which the 32-bit
// layout leaves unused.
namespace RequestOffset {
constexpr size_t group = 0;
constexpr size_t command = 8;
constexpr size_t identityFirst = 12;
constexpr size_t mapFlag = 12;
constexpr size_t identitySecond = 16;
constexpr size_t eventHandle = 16;
constexpr size_t statusAddress = 24;
constexpr size_t rate = 32;
constexpr size_t mappingFirst = 32;
constexpr size_t direction = 36;
constexpr size_t mappingSecond = 36;
constexpr size_t channel = 40;
constexpr size_t bufferFrames = 40;
constexpr size_t half = 44;
constexpr size_t bufferAddress = 48;
constexpr size_t bufferBind = 56;
constexpr size_t runFlag = 64;
constexpr size_t busy = 64;
constexpr size_t memorySize = 68;
constexpr size_t memoryReceiver = 72;
constexpr size_t outputMask = 88;
constexpr size_t inputMask = 92;
constexpr size_t readyHalf = 112;
constexpr size_t readyFlag = 116;
}  // namespace RequestOffset

struct ControlRequest {
    uint8_t bytes[128];

    static ControlRequest make(Command c) {
        ControlRequest r;
        std::memset(r.bytes, 0, sizeof r.bytes);
        r.putWord(RequestOffset::group, c.group);
        r.putWord(RequestOffset::command, c.command);
        return r;
    }
    uint32_t word(size_t at) const {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    }
    void putWord(size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = uint8_t(value >> (8 * i));
    }
    uintptr_t address(size_t at) const {
        uint64_t value = word(at);
        if (sizeof(uintptr_t) > 4)
            value |= uint64_t(word(at + 4)) << 32;
        return static_cast<uintptr_t>(value);
    }
    void putAddress(size_t at, uintptr_t value) {
        putWord(at, static_cast<uint32_t>(value));
        if (sizeof(uintptr_t) > 4)
            putWord(at + 4, static_cast<uint32_t>(uint64_t(value) >> 32));
    }
    bool is(Command c) const { return word(RequestOffset::group) == c.group && word(RequestOffset::command) == c.command; }
};
static_assert(sizeof(ControlRequest) == 128, "the kernel-mode driver takes exactly 128 bytes");

// The identity a card answers: the bytes "Q7RZ" and "TVNX" as they stand in memory.
constexpr uint32_t fourCharacters(const char (&text)[5]) {
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}
constexpr uint32_t kIdentityFirst = fourCharacters("Q7RZ");
constexpr uint32_t kIdentitySecond = fourCharacters("TVNX");
