/*
 * Answers the host's questions about LV2 plug-ins from a fixed map of URIs to bundles and from
 * file times. A default juce::File stands for a URI that is not in the map.
 */
#include "discovery/Lv2ScanFormat.h"

namespace vadezi
{
Lv2ScanFormat::Lv2ScanFormat(std::map<juce::String, juce::File> bundles)
    : bundleByUri(std::move(bundles))
{
}

juce::File Lv2ScanFormat::bundleOf(const juce::String& uri) const
{
    const auto found = bundleByUri.find(uri);
    return found == bundleByUri.end() ? juce::File() : found->second;
}

juce::Time Lv2ScanFormat::bundleTime(const juce::File& bundle)
{
    // A folder's own time changes when entries are added or removed, but not when manifest.ttl is
    // rewritten in place.
    return std::max(bundle.getLastModificationTime(),
                    bundle.getChildFile("manifest.ttl").getLastModificationTime());
}

bool Lv2ScanFormat::pluginNeedsRescanning(const juce::PluginDescription& description)
{
    const auto bundle = bundleOf(description.fileOrIdentifier);
    // Inequality also catches a bundle whose time went back, as after a downgrade.
    return bundle == juce::File() || bundleTime(bundle) != description.lastFileModTime;
}

bool Lv2ScanFormat::doesPluginStillExist(const juce::PluginDescription& description)
{
    return bundleOf(description.fileOrIdentifier) != juce::File();
}

void Lv2ScanFormat::createPluginInstance(const juce::PluginDescription&, double, int,
                                         PluginCreationCallback callback)
{
    callback(nullptr, "LV2 plug-ins are loaded by workers");
}
} // namespace vadezi
