#pragma once

#include "net/ChildProcessCoordinator.h"

#include <juce_events/juce_events.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace vadezi
{
// The host's side of one scanner child: sends it scan requests and waits for its replies.
// Destroying it discards the child, which then ends itself.
class ScannerSuperprocess final : public ChildProcessCoordinator
{
public:
    enum class ReplyState
    {
        timeout,
        gotReply,
        connectionLost
    };

    struct Reply
    {
        ReplyState state;
        std::unique_ptr<juce::XmlElement> reply;
    };

    static constexpr auto replyWait = std::chrono::milliseconds(50);

    ~ScannerSuperprocess() override;

    // Starts the executable as a scanner child; false when it could not be started or connected.
    bool launch(const juce::File& executable);
    // `bundle` goes with LV2 requests only (see PluginScannerSubprocess).
    bool sendRequest(const juce::String& formatName, const juce::String& fileOrIdentifier,
                     const juce::String& bundle = {});
    // Waits at most 50 ms. A lost connection wins over a reply that came with it, but the
    // reply is still handed over.
    Reply waitForReply();

private:
    void handleMessageFromWorker(const juce::MemoryBlock& message) override;
    void handleConnectionLost() override;

    std::mutex replyLock;
    std::condition_variable replyCondition;
    std::unique_ptr<juce::XmlElement> reply;
    bool connectionLost = false;
    bool gotReply = false;
};
} // namespace vadezi
