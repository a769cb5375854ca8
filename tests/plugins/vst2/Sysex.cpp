// A synth-like effect (no inputs, two outputs, takes MIDI) whose every processReplacing call
// outputs silence and hands the host a 20-byte system-exclusive message at sample 0 and a
// note-on (channel 1, note 60, velocity 100) at sample 10.
#include "Vst2Fixture.h"

namespace
{
using namespace nimbrel::fixture;

const char* const canDo[] = {"sendVstEvents", "sendVstMidiEvent", "receiveVstEvents",
                             "receiveVstMidiEvent", nullptr};

// F0, the non-commercial manufacturer id 7D, 17 data bytes, F7.
char sysexBytes[20] = {'\xF0', 0x7D, 1,  2,  3,  4,  5,  6,  7,  8,
                       9,      10,   11, 12, 13, 14, 15, 16, 17, '\xF7'};

void process(AEffect* e, float**, float** outputs, int frames)
{
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            outputs[ch][i] = 0.0f;

    VstMidiSysexEvent sysex{};
    sysex.type = kVstSysExType;
    sysex.byteSize = sizeof(sysex);
    sysex.deltaFrames = 0;
    sysex.dumpBytes = sizeof(sysexBytes);
    sysex.sysexDump = sysexBytes;

    VstMidiEvent note{};
    note.type = kVstMidiType;
    note.byteSize = sizeof(note);
    note.deltaFrames = frames > 10 ? 10 : (frames > 0 ? frames - 1 : 0);
    note.midiData[0] = 0x90;
    note.midiData[1] = 60;
    note.midiData[2] = 100;

    VstEvents events{};
    events.numEvents = 2;
    events.events[0] = reinterpret_cast<VstEvent*>(&sysex);
    events.events[1] = reinterpret_cast<VstEvent*>(&note);

    auto& self = Plugin::of(e);
    self.host(e, audioMasterProcessEvents, 0, 0, &events, 0.0f);
}

VstIntPtr acceptEvents(Plugin&, int opcode, int, VstIntPtr, void*, bool& handled)
{
    handled = opcode == effProcessEvents;
    return handled ? 1 : 0;
}

const Description sysexSynth = [] {
    Description d;
    d.name = "Nimbrel Sysex";
    d.uniqueId = CCONST('N', 'b', 'S', 'x');
    d.numInputs = 0;
    d.numOutputs = 2;
    d.category = kPlugCategSynth;
    d.flags = effFlagsCanReplacing | effFlagsIsSynth;
    d.canDo = canDo;
    d.processReplacing = &process;
    return d;
}();

AEffect* createSysex(audioMasterCallback host)
{
    auto* plugin = Plugin::create(sysexSynth, host);
    plugin->extraDispatch = &acceptEvents;
    return &plugin->effect;
}
} // namespace

NIMBREL_VST2_ENTRY_POINTS(createSysex)
