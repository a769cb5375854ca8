#pragma once

#include "net/ChildChannel.h"

#include <memory>

namespace vadezi
{
// A child process's side of its channel to the host: the counterpart of
// ChildProcessCoordinator, found from the channel name on the command line.
class ChildProcessWorker
{
public:
    ChildProcessWorker() = default;
    virtual ~ChildProcessWorker();

    ChildProcessWorker(const ChildProcessWorker&) = delete;
    ChildProcessWorker& operator=(const ChildProcessWorker&) = delete;

    // Connects when the command line starts with "--<commandLineUniqueID>:<channel name>"; a
    // timeout of 0 or less means ChildChannel::defaultTimeoutMs. False for any other command
    // line, a channel name of the wrong form, a refused channel directory or FIFOs that cannot
    // be opened.
    bool initialiseFromCommandLine(const juce::String& commandLine,
                                   const juce::String& commandLineUniqueID, int timeoutMs);
    bool sendMessageToCoordinator(const juce::MemoryBlock& message);
    // See ChildChannel::sendOnFatalSignal.
    bool sendToCoordinatorOnFatalSignal(const juce::MemoryBlock& message, std::size_t digitsAt);

    // On the channel's reading thread, which may still deliver while this object is being
    // destroyed: the base class's handlers then take what comes.
    virtual void handleMessageFromCoordinator(const juce::MemoryBlock&) {}
    // When the coordinator stops answering pings, sends the kill signal, or the channel fails:
    // on the channel's threads, never the message thread (see ChildChannel::Callbacks).
    virtual void handleConnectionLost() {}

protected:
    // Closes the channel, waiting for a call from it under way: for the derived class's
    // destructor, before the handlers it overrides go.
    void closeChannel();

private:
    void receive(const juce::MemoryBlock& message);

    std::unique_ptr<ChildChannel> channel;
};
} // namespace vadezi
