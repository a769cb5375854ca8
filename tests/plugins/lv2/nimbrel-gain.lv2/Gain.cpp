// A stereo LV2 effect: output = input × the "gain" control port.
#include <lv2/core/lv2.h>

#include <cstdint>

namespace
{
// Port indices, as numbered in nimbrel-gain.ttl.
enum Port : std::uint32_t
{
    inLeft,
    inRight,
    outLeft,
    outRight,
    gain,
    portCount
};

struct Gain
{
    float* ports[portCount]{};
};

LV2_Handle instantiate(const LV2_Descriptor*, double, const char*, const LV2_Feature* const*)
{
    return new Gain;
}

void connectPort(LV2_Handle instance, std::uint32_t port, void* data)
{
    if (port < portCount)
        static_cast<Gain*>(instance)->ports[port] = static_cast<float*>(data);
}

void run(LV2_Handle instance, std::uint32_t frames)
{
    auto& self = *static_cast<Gain*>(instance);
    const auto amount = *self.ports[gain];
    // Not inPlaceBroken: a host may give any input and output one buffer, even crosswise, so
    // both inputs are read before either output is written.
    for (std::uint32_t i = 0; i < frames; ++i)
    {
        const auto left = self.ports[inLeft][i];
        const auto right = self.ports[inRight][i];
        self.ports[outLeft][i] = left * amount;
        self.ports[outRight][i] = right * amount;
    }
}

void cleanup(LV2_Handle instance)
{
    delete static_cast<Gain*>(instance);
}

const LV2_Descriptor descriptor = {
    "urn:nimbrel:test:gain", &instantiate, &connectPort, nullptr, &run, nullptr, &cleanup, nullptr,
};
} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index)
{
    return index == 0 ? &descriptor : nullptr;
}
