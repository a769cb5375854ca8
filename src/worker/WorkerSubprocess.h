#pragma once

#include <juce_events/juce_events.h>

namespace vadezi
{
// The worker role: one hosted plug-in behind a private realtime server, supervised by the host
// over the child-process channel.
class WorkerSubprocess : public juce::ChildProcessWorker
{
public:
    void handleMessageFromCoordinator(const juce::MemoryBlock& message) override;
    void handleConnectionLost() override;
};
} // namespace vadezi
