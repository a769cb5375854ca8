#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace vadezi
{
// A plug-in type as a scan would describe it: stereo in and out, its id from its name.
inline juce::PluginDescription plugin(const char* file, const char* name, const char* manufacturer)
{
    juce::PluginDescription type;
    type.name = name;
    type.descriptiveName = juce::String(name) + " (descriptive)";
    type.manufacturerName = manufacturer;
    type.fileOrIdentifier = file;
    type.pluginFormatName = juce::String(file).endsWith(".vst3") ? "VST3" : "VST";
    type.uniqueId = juce::String(name).hashCode();
    type.numInputChannels = 2;
    type.numOutputChannels = 2;
    return type;
}

// A stored "pluginLists" value: architecture name, then its plug-ins.
inline std::unique_ptr<juce::XmlElement> storedLists(
    std::initializer_list<std::pair<const char*, std::vector<juce::PluginDescription>>> lists)
{
    auto root = std::make_unique<juce::XmlElement>("PluginLists");
    for (const auto& [architecture, types] : lists)
    {
        juce::KnownPluginList list;
        for (const auto& type : types)
            list.addType(type);
        auto* child = root->createNewChildElement("PluginListByArchitecture");
        child->setAttribute("architecture", architecture);
        child->addChildElement(list.createXml().release());
    }
    return root;
}
} // namespace vadezi
