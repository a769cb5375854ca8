// JUCE's VST2 host passes these structures to plug-ins built against the original SDK, which
// read and write them at the SDK's sizes. A header that declares them smaller makes JUCE
// overflow its allocations for every VST2 plug-in, so the build refuses such a header.
#include <pluginterfaces/vst2.x/aeffectx.h>

static_assert(sizeof(VstSpeakerArrangement) == 904, "VstSpeakerArrangement must have SDK size");
static_assert(sizeof(VstEvents) == 32, "VstEvents must have SDK size");
static_assert(sizeof(VstPinProperties) == 128, "VstPinProperties must have SDK size");
