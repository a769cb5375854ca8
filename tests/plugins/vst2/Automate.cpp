// A stereo effect, output = input × 0.5, whose one parameter ("Amount") moves by itself: every
// block it flips between 0.25 and 0.75 and tells the host so from the audio thread, as plug-ins
// with internal modulation do.
#include "Vst2Fixture.h"

namespace
{
using namespace nimbrel::fixture;

const char* const parameterNames[] = {"Amount"};
const float parameterDefaults[] = {0.25f};

void processAndAutomate(AEffect* e, float** inputs, float** outputs, int frames)
{
    scaleInputs<1, 2>(e, inputs, outputs, frames);
    auto& self = Plugin::of(e);
    self.parameters[0] = self.parameters[0] < 0.5f ? 0.75f : 0.25f;
    if (self.host != nullptr)
        self.host(e, audioMasterAutomate, 0, 0, nullptr, self.parameters[0]);
}

const Description automate = [] {
    Description d;
    d.name = "Nimbrel Automate";
    d.uniqueId = CCONST('N', 'b', 'A', 't');
    d.numParameters = 1;
    d.parameterNames = parameterNames;
    d.parameterDefaults = parameterDefaults;
    d.processReplacing = &processAndAutomate;
    return d;
}();

AEffect* createAutomate(audioMasterCallback host)
{
    return &Plugin::create(automate, host)->effect;
}
} // namespace

NIMBREL_VST2_ENTRY_POINTS(createAutomate)
