// A mono effect: one input, one output, output = input × 0.5.
#include "Vst2Fixture.h"

namespace
{
using namespace nimbrel::fixture;

const Description mono = [] {
    Description d;
    d.name = "Nimbrel Mono";
    d.uniqueId = CCONST('N', 'b', 'M', 'o');
    d.numInputs = 1;
    d.numOutputs = 1;
    d.processReplacing = &scaleInputs<1, 2>;
    return d;
}();

AEffect* createMono(audioMasterCallback host)
{
    return &Plugin::create(mono, host)->effect;
}
} // namespace

NIMBREL_VST2_ENTRY_POINTS(createMono)
