#include "net/ChildProcessCoordinator.h"

namespace vadezi
{
ChildProcessCoordinator::~ChildProcessCoordinator()
{
    killWorkerProcess();
}

bool ChildProcessCoordinator::launchWorkerProcess(const juce::File& executable,
                                                  const juce::String& commandLineUniqueID,
                                                  int timeoutMs)
{
    if (!spawnWorkerProcess(executable, commandLineUniqueID, timeoutMs))
        return false;
    connectToWorkerProcess();
    return true;
}

bool ChildProcessCoordinator::spawnWorkerProcess(const juce::File& executable,
                                                 const juce::String& commandLineUniqueID,
                                                 int timeoutMs)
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
    if (channel->create(*path))
        childProcess = platform::ChildProcess::start(
            {executable.getFullPathName().toStdString(),
             ("--" + commandLineUniqueID + ":" + name).toStdString()});
    if (childProcess == nullptr)
    {
        channel.reset();
        return false;
    }
    return true;
}

bool ChildProcessCoordinator::connectToWorkerProcess()
{
    if (channel == nullptr)
        return false;
    // Waits until the child has opened its end, so that the pings start on an open channel; a
    // child that dies before then is not waited for until the time-out.
    const auto& child = childProcess;
    connected = channel->waitForPeer([&child] { return child != nullptr && child->isRunning(); })
                && channel->send(ChildChannel::Signal::start);
    channel->startPinging();
    return connected;
}

void ChildProcessCoordinator::killWorkerProcess()
{
    // A child that never opened its channel cannot hear the kill signal, and the signal would
    // wait for it up to the channel's timeout.
    const bool told = connected && channel->send(ChildChannel::Signal::kill);
    channel.reset();
    connected = false;
    platform::endChildProcess(std::move(childProcess),
                              told ? endGrace : std::chrono::milliseconds(0));
}

bool ChildProcessCoordinator::isWorkerProcessRunning() const
{
    return childProcess != nullptr && childProcess->isRunning();
}

bool ChildProcessCoordinator::waitForWorkerProcessExit(std::chrono::milliseconds timeout) const
{
    return childProcess == nullptr || childProcess->waitForExit(timeout);
}

int ChildProcessCoordinator::duplicateWorkerProcessHandle() const
{
    return childProcess != nullptr ? childProcess->duplicateHandle() : -1;
}

bool ChildProcessCoordinator::sendMessageToWorker(const juce::MemoryBlock& message)
{
    return channel != nullptr && channel->send(message);
}
} // namespace vadezi
