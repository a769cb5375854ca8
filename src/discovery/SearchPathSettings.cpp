#include "discovery/SearchPathSettings.h"

#include "base/Utf8.h"

namespace vadezi
{
std::unique_ptr<juce::XmlElement> SearchPathSettings::toXml() const
{
    auto root = std::make_unique<juce::XmlElement>("SearchPathSettings");
    root->setAttribute("useVstDefaultSearchPaths", useVstDefaultSearchPaths);
    root->setAttribute("useVst3DefaultSearchPaths", useVst3DefaultSearchPaths);
    root->setAttribute("useLv2DefaultSearchPaths", useLv2DefaultSearchPaths);
    for (const auto& [tag, paths] : {std::pair{"vstSearchPaths", &vstSearchPaths},
                                     std::pair{"vst3SearchPaths", &vst3SearchPaths},
                                     std::pair{"lv2SearchPaths", &lv2SearchPaths}})
    {
        auto* list = root->createNewChildElement(tag);
        for (const auto& path : *paths)
            if (const auto text = utf8::toJuceString(path))
                list->createNewChildElement("Elem")->setAttribute("v", *text);
    }
    return root;
}

SearchPathSettings SearchPathSettings::fromXml(const juce::XmlElement& element)
{
    SearchPathSettings settings;
    settings.useVstDefaultSearchPaths = element.getBoolAttribute("useVstDefaultSearchPaths");
    settings.useVst3DefaultSearchPaths = element.getBoolAttribute("useVst3DefaultSearchPaths");
    settings.useLv2DefaultSearchPaths = element.getBoolAttribute("useLv2DefaultSearchPaths", true);
    for (const auto* list : element.getChildIterator())
    {
        // Compared as written: hasTagName ignores case, and a differently cased tag is VST3.
        const auto tag = list->getTagName();
        auto& paths = tag == "vstSearchPaths"   ? settings.vstSearchPaths
                      : tag == "lv2SearchPaths" ? settings.lv2SearchPaths
                                                : settings.vst3SearchPaths;
        // The settings file is text the user may have edited: a path that is not UTF-8 can
        // name no folder that a JUCE string could reach, so it is dropped.
        for (const auto* entry : list->getChildIterator())
            if (auto path = entry->getStringAttribute("v").toStdString(); utf8::isValid(path))
                paths.push_back(std::move(path));
    }
    return settings;
}
} // namespace vadezi
