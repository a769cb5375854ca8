#pragma once

#include "protocol/ControlMessages.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vadezi
{
// The known plug-ins, one JUCE list per processor architecture ("native" is the only one in
// use), as kept in the settings value "pluginLists". One lock serialises every read and every
// replacement, since lookups come from server threads while the message thread rebuilds.
class PluginLists
{
public:
    static constexpr const char* nativeArchitecture = "native";

    using XmlByArchitecture = std::map<std::string, std::unique_ptr<juce::XmlElement>>;

    struct Match
    {
        std::string fileOrIdentifier;
        std::string architecture;
    };

    // Replaces every list with those in a "PluginLists" element; nothing leaves no lists.
    // Tag names are not checked; a child without a child element is skipped; of two children
    // naming the same architecture the first counts.
    void loadXml(const juce::XmlElement* element);
    std::unique_ptr<juce::XmlElement> toXml() const;

    // Replaces every list with lists in JUCE's "KNOWNPLUGINS" form; the first of a name counts.
    void replace(const XmlByArchitecture& lists);
    XmlByArchitecture createXmlByArchitecture() const;

    // An exact match of the identifier wins over one of name and manufacturer; within each,
    // the "native" list wins over other architectures, otherwise the first found.
    std::optional<Match> resolve(const std::string& identifier, const std::string& name,
                                 const std::string& manufacturer) const;

    // Every plug-in file once, in ascending order of file identifier. The first type of the
    // file in the "native" list wins; without one, the last type seen in the other lists.
    std::vector<protocol::PluginEntry> merged() const;

    // The types of one architecture's list, or nothing when there is no such list.
    std::optional<juce::Array<juce::PluginDescription>>
    typesOf(const std::string& architecture) const;

private:
    mutable std::mutex lock;
    std::map<std::string, std::unique_ptr<juce::KnownPluginList>> lists;
};
} // namespace vadezi
