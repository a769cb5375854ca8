#pragma once

#include "net/ChildProcessWorker.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <deque>
#include <mutex>

namespace vadezi
{
// The scanner role: loads plug-in files on the host's behalf and answers with the types found,
// so that a plug-in that crashes or hangs while being scanned takes only this child down.
class PluginScannerSubprocess final : public ChildProcessWorker, private juce::AsyncUpdater
{
public:
    PluginScannerSubprocess();
    ~PluginScannerSubprocess() override;

    void handleMessageFromCoordinator(const juce::MemoryBlock& message) override;
    void handleConnectionLost() override;

private:
    void handleAsyncUpdate() override;
    juce::OwnedArray<juce::PluginDescription> scanRequest(const juce::MemoryBlock& request);
    void sendDescriptions(const juce::OwnedArray<juce::PluginDescription>& descriptions);

    std::mutex requestLock;
    std::deque<juce::MemoryBlock> pendingRequests;
    juce::AudioPluginFormatManager formatManager;
};
} // namespace vadezi
