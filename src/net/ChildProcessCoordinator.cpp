#include "net/ChildProcessCoordinator.h"

namespace vadezi
{
ChildProcessCoordinator::~ChildProcessCoordinator()
{
    killWorkerProcess();
}

bool ChildProcessCoordinator::launchWorkerProcess(const juce::File& executable,
                                                  const juce::String& commandLineUniqueID,
                                                  int timeoutMs, int streamFlags)
{
    if (!spawnWorkerProcess(executable, commandLineUniqueID, timeoutMs, streamFlags))
        return false;
    connectToWorkerProcess();
    return true;
}

bool ChildProcessCoordinator::spawnWorkerProcess(const juce::File& executable,
                                                 const juce::String& commandLineUniqueID,
                                                 int timeoutMs, int streamFlags)
{
    killWorkerProcess();
    const auto name = ChildChannel::makeName();
    const auto path = ChildChannel::pathFor(name);
    if (!path)
        return false;

    // The channel is in place before anything can arrive on it, so that a handler may answer
    // at once; the FIFOs exist before the child looks for them.
    channel = std::make_unique<ChildChannel>(
        ChildChannel::Callbacks{
            [this](const juce::MemoryBlock& message) { handleMessageFromWorker(message); },
            [this] { handleConnectionLost(); }},
        timeoutMs);
    auto process = std::make_unique<juce::ChildProcess>();
    if (!channel->create(*path) ||
        !process->start(juce::StringArray{executable.getFullPathName(),
                                          "--" + commandLineUniqueID + ":" + name},
                        streamFlags))
    {
        channel.reset();
        return false;
    }
    childProcess = std::move(process);
    return true;
}

bool ChildProcessCoordinator::connectToWorkerProcess()
{
    if (channel == nullptr)
        return false;
    // Waits until the child has opened its end, so that the pings start on an open channel.
    const bool connected = channel->send(ChildChannel::Signal::start);
    channel->startPinging();
    return connected;
}

void ChildProcessCoordinator::killWorkerProcess()
{
    if (channel != nullptr)
    {
        channel->send(ChildChannel::Signal::kill);
        channel.reset();
    }
    childProcess.reset();
}

bool ChildProcessCoordinator::isWorkerProcessRunning() const
{
    // Children leave no zombie in the host (it reaps them automatically), where JUCE's test
    // then finds no child by that number and reports it ended.
    return childProcess != nullptr && childProcess->isRunning();
}

bool ChildProcessCoordinator::sendMessageToWorker(const juce::MemoryBlock& message)
{
    return channel != nullptr && channel->send(message);
}
} // namespace vadezi
