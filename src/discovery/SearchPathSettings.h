#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <vector>

namespace vadezi
{
// Where plug-in scans look: each format's default folders (switchable) and extra folders.
struct SearchPathSettings
{
    bool useVstDefaultSearchPaths = true;
    bool useVst3DefaultSearchPaths = true;
    bool useLv2DefaultSearchPaths = true;
    std::vector<std::string> vstSearchPaths;
    std::vector<std::string> vst3SearchPaths;
    std::vector<std::string> lv2SearchPaths;

    std::unique_ptr<juce::XmlElement> toXml() const;
    // Absent VST flags read as false; the LV2 flag and list came later, so a file without them
    // keeps LV2's default folders. A child tagged exactly "vstSearchPaths" (letter case
    // included) holds VST folders, one tagged exactly "lv2SearchPaths" LV2 folders, and any
    // other child VST3 folders.
    static SearchPathSettings fromXml(const juce::XmlElement& element);
};
} // namespace vadezi
