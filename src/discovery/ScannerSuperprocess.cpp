/*
 * Turns messages from a child process, which arrive through callbacks, into replies a caller can
 * wait for. The handlers store a parsed reply or the loss of the connection under replyLock and
 * wake the waiter; waitForReply() takes what they stored. There is one slot and no queue, so a
 * second reply that comes before the first is taken replaces it.
 */
#include "discovery/ScannerSuperprocess.h"

#include "base/ChildRoles.h"

namespace vadezi
{
ScannerSuperprocess::~ScannerSuperprocess()
{
    killWorkerProcess();
}

bool ScannerSuperprocess::launch(const juce::File& executable)
{
    // No output pipes: the child writes to the host's own output and can never stall on them.
    return launchWorkerProcess(executable, roles::scanner, 0);
}

bool ScannerSuperprocess::sendRequest(const juce::String& formatName,
                                      const juce::String& fileOrIdentifier,
                                      const juce::String& bundle)
{
    juce::MemoryOutputStream request;
    request.writeString(formatName);
    request.writeString(fileOrIdentifier);
    if (bundle.isNotEmpty())
        request.writeString(bundle);
    return sendMessageToWorker(request.getMemoryBlock());
}

ScannerSuperprocess::Reply ScannerSuperprocess::waitForReply()
{
    std::unique_lock guard(replyLock);
    if (!replyCondition.wait_for(guard, replyWait, [this] { return gotReply || connectionLost; }))
        return {ReplyState::timeout, nullptr};
    const auto state = connectionLost ? ReplyState::connectionLost : ReplyState::gotReply;
    // Both flags are cleared under the lock, so each event is reported once: after a loss has been
    // returned, the next call waits again and can time out.
    gotReply = false;
    connectionLost = false;
    return {state, std::move(reply)};
}

void ScannerSuperprocess::handleMessageFromWorker(const juce::MemoryBlock& message)
{
    // Parsed before locking, so the waiter is not held up. Text that is not valid XML gives null
    // but still counts as gotReply, so a reply in that state can be null.
    auto parsed = juce::parseXML(message.toString());
    {
        const std::lock_guard guard(replyLock);
        reply = std::move(parsed);
        gotReply = true;
    }
    replyCondition.notify_one();
}

void ScannerSuperprocess::handleConnectionLost()
{
    {
        const std::lock_guard guard(replyLock);
        connectionLost = true;
    }
    replyCondition.notify_one();
}
} // namespace vadezi
