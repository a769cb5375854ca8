#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>

namespace vadezi
{
// LV2 as the host's scan sees it: identifiers (plug-in URIs) and the bundles they came from,
// nothing more. The host never reads LV2 data itself, as JUCE's LV2 format would on creation:
// reading a bundle can run its code (lilv loads dynamic-manifest libraries), which only
// scanner children and workers may do. Its plug-ins are scanned by CustomPluginScanner.
class Lv2ScanFormat final : public juce::AudioPluginFormat
{
public:
    static constexpr const char* formatName = "LV2";

    // The bundle each URI was listed from, for the scan that follows.
    explicit Lv2ScanFormat(std::map<juce::String, juce::File> bundles);

    const std::map<juce::String, juce::File>& bundles() const { return bundleByUri; }
    // The bundle that `uri` was listed from, or none.
    juce::File bundleOf(const juce::String& uri) const;
    // The time a scan records for a bundle's plug-ins; a bundle that changes (a package
    // upgrade replaces its files) is scanned again.
    static juce::Time bundleTime(const juce::File& bundle);

    juce::String getName() const override { return formatName; }
    void findAllTypesForFile(juce::OwnedArray<juce::PluginDescription>&,
                             const juce::String&) override
    {
    }
    bool fileMightContainThisPluginType(const juce::String&) override { return true; }
    juce::String getNameOfPluginFromIdentifier(const juce::String& uri) override { return uri; }
    bool pluginNeedsRescanning(const juce::PluginDescription& description) override;
    bool doesPluginStillExist(const juce::PluginDescription& description) override;
    bool canScanForPlugins() const override { return true; }
    bool isTrivialToScan() const override { return false; }
    juce::StringArray searchPathsForPlugins(const juce::FileSearchPath&, bool, bool) override
    {
        return {};
    }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation(
        const juce::PluginDescription&) const override
    {
        return false;
    }

private:
    void createPluginInstance(const juce::PluginDescription&, double, int,
                              PluginCreationCallback callback) override;

    const std::map<juce::String, juce::File> bundleByUri;
};
} // namespace vadezi
