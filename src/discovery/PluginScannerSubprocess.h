#pragma once

#include <juce_events/juce_events.h>

namespace vadezi
{
// The scanner role: loads plug-in files on the host's behalf, so that a plug-in that crashes
// or hangs while being scanned takes only this child down.
class PluginScannerSubprocess : public juce::ChildProcessWorker
{
public:
    void handleMessageFromCoordinator(const juce::MemoryBlock& message) override;
    void handleConnectionLost() override;
};
} // namespace vadezi
