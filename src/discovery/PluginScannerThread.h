#pragma once

#include "discovery/PluginLists.h"
#include "discovery/SearchPathSettings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vadezi
{
class CustomPluginScanner;

// How a scan runs: files scanned at once per format pass, and the executable started as the
// scanner child (this one, in its scanner role).
struct ScanOptions
{
    int jobs = 4;
    juce::File scannerExecutable =
        juce::File::getSpecialLocation(juce::File::currentExecutableFile);
};

// One scan of the plug-in folders, VST3, VST and then LV2, four files (LV2: plug-ins) at a
// time, each in a scanner
// child. It starts from the lists given (files already known and unchanged are not scanned
// again, blacklisted ones are skipped) and ends in exactly one of onComplete and onError.
// Destroying it stops the scan and waits for its thread.
class PluginScannerThread final : public juce::Thread
{
public:
    struct Callbacks
    {
        std::function<void(std::string_view pluginName)> onProgress;
        std::function<void(PluginLists::XmlByArchitecture lists)> onComplete;
        std::function<void(std::string_view error)> onError;
    };

    class ScanJob;

    PluginScannerThread(PluginLists::XmlByArchitecture previousLists,
                        SearchPathSettings searchPathSettings,
                        std::vector<std::string> architectures, Callbacks callbacks,
                        ScanOptions options = {});
    ~PluginScannerThread() override;

    void run() override;

private:
    PluginLists::XmlByArchitecture scan();
    // Scans each identifier with `format` into `list`, options.jobs at a time.
    void scanIdentifiers(juce::KnownPluginList& list, juce::AudioPluginFormat& format,
                         const juce::StringArray& identifiers,
                         const std::function<bool(const juce::String&)>& wasScanned);
    // Lists the plug-ins of the LV2 bundles in `folders`, each bundle in a scanner child; a
    // bundle whose child fails is blacklisted.
    std::map<juce::String, juce::File> listLv2Bundles(juce::KnownPluginList& list,
                                                      CustomPluginScanner& scanner,
                                                      const juce::StringArray& folders);

    PluginLists::XmlByArchitecture previousLists;
    const SearchPathSettings searchPathSettings;
    const std::vector<std::string> architectures;
    Callbacks callbacks;
    const ScanOptions options;
};
} // namespace vadezi
