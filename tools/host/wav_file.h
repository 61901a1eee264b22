// What the cards played, as a WAV file a person can open: 32-bit integer PCM, one channel
// per capture, shorter captures padded with silence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

bool writeWav(const std::string& path, const std::vector<std::vector<int32_t>>& channels, int32_t rate);
