// A stereo effect, output = input × 0.5, that spins for a set share of each block's duration
// (frames over the sample rate the host set): its one parameter, "Busy" (default 0), times 2.
// So 0.25 keeps it busy for half of every block and 0.75 for one and a half blocks' time.
#include "Vst2Fixture.h"

#include <chrono>

namespace
{
using namespace nimbrel::fixture;

const char* const parameterNames[] = {"Busy"};
const float parameterDefaults[] = {0.0f};

void processBusily(AEffect* e, float** inputs, float** outputs, int frames)
{
    const auto start = std::chrono::steady_clock::now();
    scaleInputs<1, 2>(e, inputs, outputs, frames);
    const auto& self = Plugin::of(e);
    const double seconds = 2.0 * double(self.parameters[0]) * frames / double(self.sampleRate);
    const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(seconds));
    // Spinning, not sleeping: the time is the plug-in's own work, as a heavy plug-in's is.
    while (std::chrono::steady_clock::now() < until)
    {
    }
}

const Description busy = [] {
    Description d;
    d.name = "Nimbrel Busy";
    d.uniqueId = CCONST('N', 'b', 'B', 'y');
    d.numParameters = 1;
    d.parameterNames = parameterNames;
    d.parameterDefaults = parameterDefaults;
    d.processReplacing = &processBusily;
    return d;
}();

AEffect* createBusy(audioMasterCallback host)
{
    return &Plugin::create(busy, host)->effect;
}
} // namespace

NIMBREL_VST2_ENTRY_POINTS(createBusy)
