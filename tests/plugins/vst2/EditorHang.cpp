// A plain stereo effect (output = input × 0.5) with an editor that never opens: effEditOpen
// writes one line to stderr, then sleeps forever on the host's message thread.
#include "Vst2Fixture.h"

#include <unistd.h>

namespace
{
using namespace nimbrel::fixture;

ERect editorArea{0, 0, 200, 300};

VstIntPtr dispatchEditor(Plugin&, int opcode, int, VstIntPtr, void* ptr, bool& handled)
{
    switch (opcode)
    {
    case effEditGetRect:
        handled = true;
        *static_cast<ERect**>(ptr) = &editorArea;
        return 1;
    case effEditOpen:
    {
        constexpr char line[] = "Nimbrel Editor Hang: effEditOpen\n";
        [[maybe_unused]] const auto written = write(STDERR_FILENO, line, sizeof line - 1);
        for (;;)
            sleep(3600);
    }
    default:
        return 0;
    }
}

const Description editorHang = [] {
    Description d;
    d.name = "Nimbrel Editor Hang";
    d.uniqueId = CCONST('N', 'b', 'E', 'h');
    d.flags = effFlagsCanReplacing | effFlagsHasEditor;
    d.processReplacing = &scaleInputs<1, 2>;
    return d;
}();

AEffect* createEditorHang(audioMasterCallback host)
{
    auto* plugin = Plugin::create(editorHang, host);
    plugin->extraDispatch = &dispatchEditor;
    return &plugin->effect;
}
} // namespace

NIMBREL_VST2_ENTRY_POINTS(createEditorHang)
