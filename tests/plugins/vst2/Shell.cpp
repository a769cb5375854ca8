// A shell: one file holding two plug-in types. Asked with no id (audioMasterCurrentId
// answers 0) it returns the shell itself, which lists both types through
// effShellGetNextPlugin; asked with one of their ids it returns that plug-in.
//   "Nimbrel Shell A": stereo effect, output = input × 0.25
//   "Nimbrel Shell B": stereo effect, output = input × 0.75
#include "Vst2Fixture.h"

#include <iterator>

namespace
{
using namespace nimbrel::fixture;

Description subPlugin(const char* name, VstInt32 id, AEffectProcessProc process)
{
    Description d;
    d.name = name;
    d.uniqueId = id;
    d.processReplacing = process;
    return d;
}

const Description subPlugins[] = {
    subPlugin("Nimbrel Shell A", CCONST('N', 'b', 'S', 'A'), &scaleInputs<1, 4>),
    subPlugin("Nimbrel Shell B", CCONST('N', 'b', 'S', 'B'), &scaleInputs<3, 4>),
};

void silence(AEffect*, float**, float** outputs, int frames)
{
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            outputs[ch][i] = 0.0f;
}

const Description shell = [] {
    Description d;
    d.name = "Nimbrel Shell";
    d.uniqueId = CCONST('N', 'b', 'S', 'h');
    d.category = kPlugCategShell;
    d.processReplacing = &silence;
    return d;
}();

VstIntPtr listSubPlugins(Plugin& self, int opcode, int, VstIntPtr, void* ptr, bool& handled)
{
    if (opcode != effShellGetNextPlugin)
        return 0;
    handled = true;
    if (self.shellCursor >= static_cast<int>(std::size(subPlugins)))
        return 0;
    const auto& next = subPlugins[self.shellCursor++];
    copyString(ptr, next.name, kVstMaxProductStrLen);
    return next.uniqueId;
}

AEffect* createShellOrSubPlugin(audioMasterCallback host)
{
    const auto wanted =
        static_cast<VstInt32>(host(nullptr, audioMasterCurrentId, 0, 0, nullptr, 0.0f));
    if (wanted == 0)
    {
        auto* plugin = Plugin::create(shell, host);
        plugin->extraDispatch = &listSubPlugins;
        return &plugin->effect;
    }
    for (const auto& d : subPlugins)
        if (d.uniqueId == wanted)
            return &Plugin::create(d, host)->effect;
    return nullptr;
}
} // namespace

NIMBREL_VST2_ENTRY_POINTS(createShellOrSubPlugin)
