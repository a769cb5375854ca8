// Never returns once a host asks it for an effect.
#include "Vst2Fixture.h"

#include <unistd.h>

namespace
{
AEffect* hang(audioMasterCallback)
{
    for (;;)
        sleep(3600);
}
} // namespace

NIMBREL_VST2_ENTRY_POINTS(hang)
