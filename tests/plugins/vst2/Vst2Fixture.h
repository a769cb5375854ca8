// Shared scaffolding for the small VST2 test plug-ins: one AEffect per instance, the usual
// identity answers, and the entry points a host looks up.
#pragma once

#include <pluginterfaces/vst2.x/aeffectx.h>

#include <algorithm>
#include <cstring>

#define NIMBREL_VST2_EXPORT extern "C" __attribute__((visibility("default")))

// Hosts look for VSTPluginMain first and fall back to "main". C++ does not allow a function
// called main with this signature, so the second name is given as an assembler label.
#define NIMBREL_VST2_ENTRY_POINTS(createFunction)                                                  \
    NIMBREL_VST2_EXPORT AEffect* VSTPluginMain(audioMasterCallback host)                           \
    {                                                                                              \
        return createFunction(host);                                                               \
    }                                                                                              \
    NIMBREL_VST2_EXPORT AEffect* nimbrelLegacyMain(audioMasterCallback host) __asm__("main");      \
    AEffect* nimbrelLegacyMain(audioMasterCallback host)                                           \
    {                                                                                              \
        return createFunction(host);                                                               \
    }

namespace nimbrel::fixture
{

inline constexpr int maxParameters = 4;

// What differs between the fixtures; everything else is answered by Plugin::dispatch.
struct Description
{
    const char* name = ""; // effGetEffectName and effGetProductString
    VstInt32 uniqueId = 0;
    int numInputs = 2;
    int numOutputs = 2;
    int numParameters = 0;
    const char* const* parameterNames = nullptr;
    const float* parameterDefaults = nullptr;
    int category = kPlugCategEffect;
    VstIntPtr flags = effFlagsCanReplacing;
    const char* const* canDo = nullptr; // null-terminated list of canDo strings answered with 1
    AEffectProcessProc processReplacing = nullptr;
};

inline constexpr const char* vendor = "Nimbrel Test";

inline void copyString(void* destination, const char* text, std::size_t capacity)
{
    // Writes no more than the text and its terminator: hosts' buffers are often smaller
    // than the capacity the interface names.
    const auto length = std::min(std::strlen(text), capacity - 1);
    std::memcpy(destination, text, length);
    static_cast<char*>(destination)[length] = '\0';
}

// The AEffect comes first so that the host's AEffect* is also a Plugin*.
struct Plugin
{
    AEffect effect{};
    const Description* description = nullptr;
    audioMasterCallback host = nullptr;
    float parameters[maxParameters]{};
    float sampleRate = 44100.0f; // as the host last set it
    // Answers opcodes the fixture itself does not handle.
    VstIntPtr (*extraDispatch)(Plugin&, int opcode, int index, VstIntPtr value, void* ptr,
                               bool& handled) = nullptr;
    int shellCursor = 0; // used only by the shell fixture

    static Plugin& of(AEffect* e) { return *reinterpret_cast<Plugin*>(e); }

    static VstIntPtr dispatch(AEffect* e, int opcode, int index, VstIntPtr value, void* const ptr,
                              float opt)
    {
        auto& self = of(e);
        const auto& d = *self.description;

        if (self.extraDispatch != nullptr)
        {
            bool handled = false;
            const auto result = self.extraDispatch(self, opcode, index, value, ptr, handled);
            if (handled)
                return result;
        }

        switch (opcode)
        {
        case effClose:
            delete &self;
            return 1;
        case effSetSampleRate:
            if (opt > 0.0f)
                self.sampleRate = opt;
            return 0;
        case effGetEffectName:
        case effGetProductString:
            copyString(ptr, d.name, kVstMaxProductStrLen);
            return 1;
        case effGetVendorString:
            copyString(ptr, vendor, kVstMaxVendorStrLen);
            return 1;
        case effGetVendorVersion:
            return 1000;
        case effGetVstVersion:
            return kVstVersion;
        case effGetPlugCategory:
            return d.category;
        case effGetProgramName:
        case effGetProgramNameIndexed:
            copyString(ptr, "Default", kVstMaxProgNameLen);
            return 1;
        case effGetParamName:
            if (index >= 0 && index < d.numParameters)
                copyString(ptr, d.parameterNames[index], kVstMaxParamStrLen);
            return 0;
        case effGetParamLabel:
            copyString(ptr, "", kVstMaxParamStrLen);
            return 0;
        case effGetParamDisplay:
            if (index >= 0 && index < d.numParameters)
            {
                char text[16];
                const auto hundredths = static_cast<int>(self.parameters[index] * 100.0f + 0.5f);
                text[0] = static_cast<char>('0' + hundredths / 100);
                text[1] = '.';
                text[2] = static_cast<char>('0' + hundredths / 10 % 10);
                text[3] = static_cast<char>('0' + hundredths % 10);
                text[4] = '\0';
                copyString(ptr, text, kVstMaxParamStrLen);
            }
            return 0;
        case effCanBeAutomated:
            return index >= 0 && index < d.numParameters ? 1 : 0;
        case effCanDo:
            if (ptr != nullptr && d.canDo != nullptr)
                for (auto* entry = d.canDo; *entry != nullptr; ++entry)
                    if (std::strcmp(*entry, static_cast<const char*>(ptr)) == 0)
                        return 1;
            return 0;
        default:
            return 0;
        }
    }

    static void setParameter(AEffect* e, int index, float value)
    {
        auto& self = of(e);
        if (index >= 0 && index < self.description->numParameters)
            self.parameters[index] = value;
    }

    static float getParameter(AEffect* e, int index)
    {
        auto& self = of(e);
        return index >= 0 && index < self.description->numParameters ? self.parameters[index]
                                                                     : 0.0f;
    }

    static Plugin* create(const Description& d, audioMasterCallback hostCallback)
    {
        auto* p = new Plugin;
        p->description = &d;
        p->host = hostCallback;
        for (int i = 0; i < d.numParameters; ++i)
            p->parameters[i] = d.parameterDefaults[i];

        auto& e = p->effect;
        e.magic = kEffectMagic;
        e.dispatcher = &Plugin::dispatch;
        e.process = d.processReplacing;
        e.processReplacing = d.processReplacing;
        e.setParameter = &Plugin::setParameter;
        e.getParameter = &Plugin::getParameter;
        e.numPrograms = 1;
        e.numParams = d.numParameters;
        e.numInputs = d.numInputs;
        e.numOutputs = d.numOutputs;
        e.flags = d.flags;
        e.uniqueID = d.uniqueId;
        e.version = 1000;
        e.object = p;
        return p;
    }
};

// Writes input × factor to every output; outputs beyond the inputs get the last input.
template<int numerator, int denominator>
void scaleInputs(AEffect* e, float** inputs, float** outputs, int frames)
{
    const auto& d = *Plugin::of(e).description;
    constexpr float factor = static_cast<float>(numerator) / static_cast<float>(denominator);
    for (int ch = 0; ch < d.numOutputs; ++ch)
    {
        const float* in =
            d.numInputs > 0 ? inputs[ch < d.numInputs ? ch : d.numInputs - 1] : nullptr;
        for (int i = 0; i < frames; ++i)
            outputs[ch][i] = in != nullptr ? in[i] * factor : 0.0f;
    }
}

} // namespace nimbrel::fixture
