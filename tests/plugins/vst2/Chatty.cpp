// Nimbrel Gain's twin that writes 256 KiB to stdout and as much to stderr each time a host
// asks it for an effect: four times what a pipe holds, so a host that pipes its children's
// output and leaves it unread would stall the child in the entry point.
#include "Vst2Fixture.h"

#include <unistd.h>

namespace
{
using namespace nimbrel::fixture;

const char* const parameterNames[] = {"Amount"};
const float parameterDefaults[] = {0.5f};

const Description chatty = [] {
    Description d;
    d.name = "Nimbrel Chatty";
    d.uniqueId = CCONST('N', 'b', 'C', 'h');
    d.numParameters = 1;
    d.parameterNames = parameterNames;
    d.parameterDefaults = parameterDefaults;
    d.processReplacing = &scaleInputs<1, 2>;
    return d;
}();

// One line per write: a write of a line is atomic on a pipe, so the host's own lines stay
// whole between the chatter.
void chatter(int fd)
{
    static const char line[] = "Nimbrel Chatty: chatter that fills a pipe nobody reads.........\n";
    static_assert(sizeof line - 1 == 64);
    for (int count = 0; count < 4096; ++count)
        if (::write(fd, line, sizeof line - 1) != ssize_t(sizeof line - 1))
            return;
}

AEffect* createChatty(audioMasterCallback host)
{
    chatter(STDOUT_FILENO);
    chatter(STDERR_FILENO);
    return &Plugin::create(chatty, host)->effect;
}
} // namespace

NIMBREL_VST2_ENTRY_POINTS(createChatty)
