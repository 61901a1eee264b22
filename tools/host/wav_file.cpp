/*
 * Writes the channels as a RIFF/WAVE file with a 44-byte header, holding 32-bit integer PCM and
 * interleaved frame by frame. Channels shorter than the longest are padded with zeros. The result
 * is false when the file cannot be opened or closed.
 */
#include "wav_file.h"

#include <algorithm>
#include <cstdio>

bool writeWav(const std::string& path, const std::vector<std::vector<int32_t>>& channels, int32_t rate) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    size_t frames = 0;
    for (auto& c : channels)
        frames = std::max(frames, c.size());
    const uint16_t count = static_cast<uint16_t>(channels.size());
    // Four bytes per sample: 2 channels of 1000 frames give 8000 data bytes.
    const uint32_t dataBytes = static_cast<uint32_t>(frames * count * 4);
    auto put32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto put16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    // The RIFF size counts everything after this field: 4 bytes for WAVE, 24 for the fmt chunk and
    // 8 for the data header, which make 36, plus the data.
    put32(36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put32(16);
    put16(1);  // integer PCM
    put16(count);
    put32(static_cast<uint32_t>(rate));
    // The byte rate and the block alignment follow from four bytes per sample across every
    // channel.
    put32(static_cast<uint32_t>(rate) * count * 4);
    put16(static_cast<uint16_t>(count * 4));
    put16(32);
    std::fwrite("data", 1, 4, f);
    put32(dataBytes);
    for (size_t i = 0; i < frames; ++i)
        for (auto& c : channels) {
            // A channel that has run out writes zero for the remaining frames.
            int32_t v = i < c.size() ? c[i] : 0;
            std::fwrite(&v, 4, 1, f);
        }
    return std::fclose(f) == 0;
}
