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
    std::vector<std::string> vstSearchPaths;
    std::vector<std::string> vst3SearchPaths;

    std::unique_ptr<juce::XmlElement> toXml() const;
    // Absent flags read as false; a child tagged exactly "vstSearchPaths" (letter case
    // included) holds VST folders and any other child VST3 folders.
    static SearchPathSettings fromXml(const juce::XmlElement& element);
};
} // namespace vadezi
