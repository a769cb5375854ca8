/*
 * Holds the known plug-ins as one JUCE list per architecture and turns that map into XML, lookup
 * results and flat entries for the protocol. loadXml and replace build a complete new map first
 * and then swap it in under the lock, so a reader sees either the old lists or the new ones. The
 * lookups walk the map under the same lock and return copies, which stay valid after the lists
 * they came from are replaced. resolve and merged pass over types whose identifier is not UTF-8,
 * while typesOf and the XML forms keep them.
 */
#include "discovery/PluginLists.h"

#include "base/Utf8.h"

namespace vadezi
{
namespace
{
bool isNative(const std::string& architecture)
{
    return architecture == PluginLists::nativeArchitecture;
}

// An identifier goes out as JSON text and must come back as sent to load the plug-in: one
// that is not UTF-8 (from a settings file written elsewhere) can do neither.
bool hasSendableIdentifier(const juce::PluginDescription& type)
{
    return utf8::isValid(type.fileOrIdentifier.toStdString());
}
} // namespace

void PluginLists::loadXml(const juce::XmlElement* element)
{
    // Filled before the lock is taken, so that lookups on other threads wait for the swap at the
    // end and not for the XML to be parsed.
    std::map<std::string, std::unique_ptr<juce::KnownPluginList>> loaded;
    if (element != nullptr)
    {
        for (const auto* child : element->getChildIterator())
        {
            const auto* knownPlugins = child->getFirstChildElement();
            if (knownPlugins == nullptr)
                continue;
            // A child without the attribute gets the empty string as its architecture, so two such
            // children count as naming the same one.
            const auto architecture = child->getStringAttribute("architecture").toStdString();
            // emplace would drop the second list anyway; testing first saves building it.
            if (loaded.count(architecture) != 0)
                continue;
            auto list = std::make_unique<juce::KnownPluginList>();
            list->recreateFromXml(*knownPlugins);
            loaded.emplace(architecture, std::move(list));
        }
    }
    const std::lock_guard guard(lock);
    lists = std::move(loaded);
}

std::unique_ptr<juce::XmlElement> PluginLists::toXml() const
{
    auto root = std::make_unique<juce::XmlElement>("PluginLists");
    const std::lock_guard guard(lock);
    for (const auto& [architecture, list] : lists)
    {
        auto* child = root->createNewChildElement("PluginListByArchitecture");
        child->setAttribute("architecture", juce::String(architecture));
        // The parent element deletes its children, hence the release.
        child->addChildElement(list->createXml().release());
    }
    return root;
}

void PluginLists::replace(const XmlByArchitecture& xmlLists)
{
    std::map<std::string, std::unique_ptr<juce::KnownPluginList>> rebuilt;
    for (const auto& [architecture, xml] : xmlLists)
    {
        auto list = std::make_unique<juce::KnownPluginList>();
        // A null entry still yields an empty list, so its architecture stays known: typesOf then
        // returns an empty array and not nullopt.
        if (xml != nullptr)
            list->recreateFromXml(*xml);
        rebuilt.emplace(architecture, std::move(list));
    }
    const std::lock_guard guard(lock);
    lists = std::move(rebuilt);
}

PluginLists::XmlByArchitecture PluginLists::createXmlByArchitecture() const
{
    // The trees made here share nothing with the lists, so a caller can hand them to another
    // thread, such as a PluginScannerThread, without holding the lock.
    XmlByArchitecture result;
    const std::lock_guard guard(lock);
    for (const auto& [architecture, list] : lists)
        result.emplace(architecture, list->createXml());
    return result;
}

std::optional<PluginLists::Match> PluginLists::resolve(const std::string& identifier,
                                                       const std::string& name,
                                                       const std::string& manufacturer) const
{
    std::optional<Match> byIdentifier;
    std::optional<Match> byName;
    // The first match fills the candidate, and after that only a native one replaces it. The map
    // is walked in key order: with matches under "arm" and "native", the arm one is taken and then
    // replaced, while a match under a key sorting after "native" changes nothing.
    const auto consider = [](std::optional<Match>& candidate, const juce::String& file,
                             const std::string& architecture) {
        if (!candidate.has_value() || isNative(architecture))
            candidate = Match{file.toStdString(), architecture};
    };

    const std::lock_guard guard(lock);
    for (const auto& [architecture, list] : lists)
    {
        for (const auto& type : list->getTypes())
        {
            if (!hasSendableIdentifier(type))
                continue;
            if (type.fileOrIdentifier.toStdString() == identifier)
                consider(byIdentifier, type.fileOrIdentifier, architecture);
            if (type.name.toStdString() == name &&
                type.manufacturerName.toStdString() == manufacturer)
                consider(byName, type.fileOrIdentifier, architecture);
        }
    }
    // Both candidates are gathered in one pass, because an identifier match may turn up after a
    // name match and must still win.
    return byIdentifier.has_value() ? byIdentifier : byName;
}

std::vector<protocol::PluginEntry> PluginLists::merged() const
{
    std::map<std::string, protocol::PluginEntry> byFile;
    const std::lock_guard guard(lock);
    for (const auto& [architecture, list] : lists)
    {
        for (const auto& type : list->getTypes())
        {
            if (!hasSendableIdentifier(type))
                continue;
            const auto file = type.fileOrIdentifier.toStdString();
            const auto existing = byFile.find(file);
            // Until a native entry is stored, later types overwrite earlier ones. If a file has
            // types X and Y under "arm" and Z and W under "native", X is replaced by Y and Y by Z,
            // and W is skipped here.
            if (existing != byFile.end() && isNative(existing->second.architecture))
                continue;
            // Names come from the plug-ins, which may hold any bytes; the list goes out as
            // JSON, which must be UTF-8.
            const auto text = [](const juce::String& value) {
                return utf8::makeValid(value.toStdString());
            };
            // The identifier goes in unaltered, unlike the names: it has passed the UTF-8 check
            // above, and resolve compares it exactly when it comes back.
            byFile[file] = protocol::PluginEntry{text(type.name),
                                                 text(type.descriptiveName),
                                                 text(type.pluginFormatName),
                                                 text(type.manufacturerName),
                                                 text(type.version),
                                                 file,
                                                 type.isInstrument,
                                                 type.numInputChannels,
                                                 type.numOutputChannels,
                                                 architecture};
        }
    }
    std::vector<protocol::PluginEntry> entries;
    entries.reserve(byFile.size());
    for (auto& [file, entry] : byFile)
        entries.push_back(std::move(entry));
    return entries;
}

std::optional<juce::Array<juce::PluginDescription>>
PluginLists::typesOf(const std::string& architecture) const
{
    const std::lock_guard guard(lock);
    const auto found = lists.find(architecture);
    // An architecture without a list differs from one whose list is empty, which gives an empty
    // array.
    if (found == lists.end())
        return std::nullopt;
    return found->second->getTypes();
}
} // namespace vadezi
