#pragma once

#include "discovery/SearchPathSettings.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace vadezi
{
// The folders a format's plug-ins are looked for in, from the user's search path settings:
// the scan searches them, and a worker reads the LV2 ones before it loads an LV2 plug-in.
class PluginSearchPath final
{
public:
    // For "VST", "VST3" or "LV2": the format's default folders when the settings use them,
    // then the settings' own folders; existing directories only, none inside another.
    // VST_PATH and LV2_PATH, when set, take the place of their format's default folders.
    static juce::FileSearchPath forFormat(const juce::String& formatName,
                                          const SearchPathSettings& settings);
    // The search path settings stored in the settings file, or the defaults.
    static SearchPathSettings storedSettings();
    // Makes the plug-ins of `folders` known to JUCE's LV2 format, which by itself knows only
    // those of its own default folders.
    static void readIntoLv2Format(juce::AudioPluginFormat& lv2, const juce::FileSearchPath& folders);
};
} // namespace vadezi
