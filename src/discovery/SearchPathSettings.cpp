#include "discovery/SearchPathSettings.h"

namespace vadezi
{
std::unique_ptr<juce::XmlElement> SearchPathSettings::toXml() const
{
    auto root = std::make_unique<juce::XmlElement>("SearchPathSettings");
    root->setAttribute("useVstDefaultSearchPaths", useVstDefaultSearchPaths);
    root->setAttribute("useVst3DefaultSearchPaths", useVst3DefaultSearchPaths);
    for (const auto& [tag, paths] : {std::pair{"vstSearchPaths", &vstSearchPaths},
                                     std::pair{"vst3SearchPaths", &vst3SearchPaths}})
    {
        auto* list = root->createNewChildElement(tag);
        for (const auto& path : *paths)
            list->createNewChildElement("Elem")->setAttribute("v",
                                                              juce::String::fromUTF8(path.c_str()));
    }
    return root;
}

SearchPathSettings SearchPathSettings::fromXml(const juce::XmlElement& element)
{
    SearchPathSettings settings;
    settings.useVstDefaultSearchPaths = element.getBoolAttribute("useVstDefaultSearchPaths");
    settings.useVst3DefaultSearchPaths = element.getBoolAttribute("useVst3DefaultSearchPaths");
    for (const auto* list : element.getChildIterator())
    {
        // Compared as written: hasTagName ignores case, and a differently cased tag is VST3.
        auto& paths = list->getTagName() == "vstSearchPaths" ? settings.vstSearchPaths
                                                             : settings.vst3SearchPaths;
        for (const auto* entry : list->getChildIterator())
            paths.push_back(entry->getStringAttribute("v").toStdString());
    }
    return settings;
}
} // namespace vadezi
