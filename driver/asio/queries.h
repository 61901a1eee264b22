#pragma once

#include <cstdint>

constexpr int kSupportedRateCount = 7;
extern const int32_t kSupportedRates[kSupportedRateCount];

// The table rate whose integer part the host's rate has, or 0.
int32_t findSupportedRate(double rate);
// The rate truncated toward zero; 0 for a value outside the 32-bit range or not a number.
int32_t rateIntegerPart(double rate);
