/*
 * Finds the channel name on the command line, opens that channel and sorts what arrives on it. The
 * kill signal and a lost channel both end in handleConnectionLost, the start signal is swallowed,
 * and other messages go to the derived class. Sending without a channel returns false.
 */
#include "net/ChildProcessWorker.h"

namespace vadezi
{
ChildProcessWorker::~ChildProcessWorker() = default;

bool ChildProcessWorker::initialiseFromCommandLine(const juce::String& commandLine,
                                                   const juce::String& commandLineUniqueID,
                                                   int timeoutMs)
{
    const auto prefix = "--" + commandLineUniqueID + ":";
    if (!commandLine.trim().startsWith(prefix))
        return false;
    // With the ID "worker", "--worker:p0123456789abcdef --x" gives "p0123456789abcdef"; pathFor
    // then checks its form.
    const auto name = commandLine.fromFirstOccurrenceOf(prefix, false, false)
                          .upToFirstOccurrenceOf(" ", false, false)
                          .trim();
    const auto path = ChildChannel::pathFor(name);
    if (!path)
        return false;

    // In place before the first message arrives, so that a handler may answer at once.
    channel = std::make_unique<ChildChannel>(
        ChildChannel::Callbacks{[this](const juce::MemoryBlock& message) { receive(message); },
                                [this] { handleConnectionLost(); }},
        timeoutMs);
    // Opening starts the reading thread, so handlers may run before this method returns.
    if (!channel->open(*path))
    {
        channel.reset();
        return false;
    }
    channel->startPinging();
    return true;
}

void ChildProcessWorker::closeChannel()
{
    // Joins the channel's threads, so it must not be called from a handler, which runs on one of
    // them.
    channel.reset();
}

bool ChildProcessWorker::sendMessageToCoordinator(const juce::MemoryBlock& message)
{
    return channel != nullptr && channel->send(message);
}

bool ChildProcessWorker::sendToCoordinatorOnFatalSignal(const juce::MemoryBlock& message,
                                                        std::size_t digitsAt)
{
    // digitsAt counts from the start of the message; the channel adds its eight header bytes
    // itself.
    return channel != nullptr && channel->sendOnFatalSignal(message, digitsAt);
}

void ChildProcessWorker::receive(const juce::MemoryBlock& message)
{
    if (ChildChannel::carries(message, ChildChannel::Signal::kill))
        handleConnectionLost();
    else if (!ChildChannel::carries(message, ChildChannel::Signal::start))
        handleMessageFromCoordinator(message);
}
} // namespace vadezi
