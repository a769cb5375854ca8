#pragma once

#include <cstdint>
#include <vector>

// The request frame's payload for one audio block, as the benchmarks send it: the block id,
// no MIDI, no automation, one stereo input bus whose samples sample(channel, index) gives, and
// one stereo output bus.
template<class Sample>
std::vector<std::uint8_t> stereoBlockRequest(std::uint32_t blockId, int blockSize, Sample sample)
{
    std::vector<std::uint8_t> payload;
    const auto put = [&payload](auto value) {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
        payload.insert(payload.end(), raw, raw + sizeof value);
    };
    put(blockId);
    put(std::int32_t(-1));
    put(std::uint32_t(0));
    put(std::uint32_t(blockSize));
    put(std::uint32_t(1));
    put(std::uint32_t(1));
    put(std::uint32_t(blockSize));
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < blockSize; ++i)
            put(float(sample(channel, i)));
    return payload;
}
