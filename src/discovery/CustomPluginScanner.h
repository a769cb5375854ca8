#pragma once

#include "discovery/ScannerSuperprocess.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vadezi
{
// Scans plug-in files for a plug-in list in scanner child processes, one child per scanning
// thread, so that a plug-in that crashes or hangs while loading costs only its child. A file
// whose child crashes, disconnects or takes longer than ten seconds fails and is blacklisted
// by the list.
class CustomPluginScanner final : public juce::KnownPluginList::CustomScanner
{
public:
    static constexpr auto fileTimeLimit = std::chrono::seconds(10);

    CustomPluginScanner(juce::String architecture, juce::StringArray skipFiles,
                        juce::File scannerExecutable);
    ~CustomPluginScanner() override;

    bool findPluginTypesFor(juce::AudioPluginFormat& format,
                            juce::OwnedArray<juce::PluginDescription>& result,
                            const juce::String& fileOrIdentifier) override;
    void scanFinished() override;

    // The URIs of the plug-ins in an LV2 bundle, listed by a scanner child; none when the
    // child fails on it, which blacklists the bundle like a file. Scan thread.
    std::optional<juce::StringArray> listLv2Bundle(const juce::File& bundle);

    // Whether a file failed in this scan (and so went on the list's blacklist). Any thread.
    bool hasFailed(const juce::String& fileOrIdentifier) const;

private:
    bool scanInChild(const juce::String& formatName, const juce::String& fileOrIdentifier,
                     const juce::String& bundle,
                     juce::OwnedArray<juce::PluginDescription>& result);
    std::unique_ptr<ScannerSuperprocess> takeChildOfThisThread();

    const juce::String architecture;
    std::mutex childrenLock;
    std::map<juce::Thread::ThreadID, std::unique_ptr<ScannerSuperprocess>> children;
    const juce::StringArray skipFiles;
    const juce::File scannerExecutable;
    mutable std::mutex failedLock;
    juce::StringArray failed;
};
} // namespace vadezi
