// Crashes as soon as a host asks it for an effect.
#include "Vst2Fixture.h"

#include <cstdlib>

namespace
{
AEffect* crash(audioMasterCallback)
{
    *static_cast<volatile int*>(nullptr) = 1;
    std::abort();
}
} // namespace

NIMBREL_VST2_ENTRY_POINTS(crash)
