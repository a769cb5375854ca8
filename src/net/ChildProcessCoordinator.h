#pragma once

#include "net/ChildChannel.h"
#include "platform/ChildProcess.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <memory>

namespace vadezi
{
// The host's side of one child process and its channel, in place of JUCE's own pair, whose
// FIFOs sit in /tmp and are accepted when they already exist. This channel's FIFOs are made
// exclusively in the user's private channel directory; the child's command line names the
// channel as JUCE's does ("--<role>:<name>"). A child that does not end after the kill signal
// is ended with SIGTERM, and SIGKILL after that (see platform::endChildProcess).
class ChildProcessCoordinator
{
public:
    // How long a child may take to end by itself after the kill signal: a worker takes its
    // server and plug-in down, and ends itself after five seconds when that hangs.
    static constexpr std::chrono::milliseconds endGrace{6000};

    ChildProcessCoordinator() = default;
    // Ends the child as killWorkerProcess does.
    virtual ~ChildProcessCoordinator();

    ChildProcessCoordinator(const ChildProcessCoordinator&) = delete;
    ChildProcessCoordinator& operator=(const ChildProcessCoordinator&) = delete;

    // Makes a new channel, starts the executable with "--<commandLineUniqueID>:<channel name>"
    // and sends the child the start signal. A timeout of 0 or less means
    // ChildChannel::defaultTimeoutMs. False when the channel directory is refused, the FIFOs
    // cannot be made or the process cannot be started. The child's output goes where the
    // lent output goes (platform::lendOutputToChildren), or nowhere.
    bool launchWorkerProcess(const juce::File& executable, const juce::String& commandLineUniqueID,
                             int timeoutMs);
    // The two steps of launchWorkerProcess. Spawning returns as soon as the process runs;
    // connecting then waits, up to the channel's timeout, for the child to open its end, sends
    // the start signal and starts the pings (false when the child never opened it). Nothing
    // else may be sent before the connection is made.
    bool spawnWorkerProcess(const juce::File& executable, const juce::String& commandLineUniqueID,
                            int timeoutMs);
    bool connectToWorkerProcess();
    // Tells the child to end and closes the channel; a child still running after endGrace is
    // ended by force, without waiting here. A connection ended here is not reported as lost.
    void killWorkerProcess();
    bool sendMessageToWorker(const juce::MemoryBlock& message);
    // Whether the child still runs: known at once, where the channel notices its end only
    // once its pings go unanswered.
    bool isWorkerProcessRunning() const;
    // True once the child has ended, waiting up to the timeout for it.
    bool waitForWorkerProcessExit(std::chrono::milliseconds timeout) const;
    // A pidfd of the child's own, which the caller closes (see
    // platform::ChildProcess::duplicateHandle); -1 without a child.
    int duplicateWorkerProcessHandle() const;

    // On the channel's reading thread, which may still deliver while this object is being
    // destroyed: the base class's handlers then take what comes.
    virtual void handleMessageFromWorker(const juce::MemoryBlock&) {}
    // When the child stops answering pings or the channel fails: on the channel's threads (see
    // ChildChannel::Callbacks).
    virtual void handleConnectionLost() {}

private:
    std::unique_ptr<ChildChannel> channel;
    std::unique_ptr<platform::ChildProcess> childProcess;
    bool connected = false;
};
} // namespace vadezi
