// A plain stereo effect, output = input × 0.5, with one parameter ("Amount", default 0.5)
// that the host can set and read back; it does not change the sound.
#include "Vst2Fixture.h"

namespace
{
using namespace nimbrel::fixture;

const char* const parameterNames[] = {"Amount"};
const float parameterDefaults[] = {0.5f};

const Description gain = [] {
    Description d;
    d.name = "Nimbrel Gain";
    d.uniqueId = CCONST('N', 'b', 'G', 'n');
    d.numParameters = 1;
    d.parameterNames = parameterNames;
    d.parameterDefaults = parameterDefaults;
    d.processReplacing = &scaleInputs<1, 2>;
    return d;
}();

AEffect* createGain(audioMasterCallback host)
{
    return &Plugin::create(gain, host)->effect;
}
} // namespace

NIMBREL_VST2_ENTRY_POINTS(createGain)
