// The test signal a host writes to every output, and the loopback verdict on an input half
// that should carry it back. Header only: hosts that link nothing of the host tool's session
// (the registry host of the package test) write the same signal.
#pragma once

#include <cstdint>

// The test signal: the channel's number in the top byte, the frame count below it.
inline int32_t testSample(int channel, uint64_t frame) {
    return static_cast<int32_t>((uint32_t(channel + 1) << 24) | uint32_t(frame & 0xFFFFFF));
}

enum class InputHalf {
    Silence,  // the loop has not filled yet: neither right nor wrong
    Right,    // a contiguous run of its own channel's signal
    Wrong,
};

// An input half of `frames` frames on input `channel`, which the cards' loopback feeds from
// the output of the same number.
inline InputHalf judgeInputHalf(const int32_t* half, int32_t frames, int channel) {
    if (half[0] == 0 && half[frames - 1] == 0)
        return InputHalf::Silence;
    const uint32_t first = static_cast<uint32_t>(half[0]);
    bool right = (first >> 24) == uint32_t(channel + 1);
    for (int32_t i = 1; right && i < frames; ++i)
        right = static_cast<uint32_t>(half[i]) == ((((first & 0xFFFFFF) + uint32_t(i)) & 0xFFFFFF) | (first & 0xFF000000u));
    return right ? InputHalf::Right : InputHalf::Wrong;
}
