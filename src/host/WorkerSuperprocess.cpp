#include "host/WorkerSuperprocess.h"

#include "base/ChildRoles.h"
#include "platform/ProcessGuards.h"
#include "protocol/ChannelMessages.h"

namespace vadezi
{
WorkerSuperprocess::WorkerSuperprocess(Callbacks workerCallbacks)
    : callbacks(std::move(workerCallbacks))
{
}

bool WorkerSuperprocess::start(const juce::File& executable, const channel::WorkerStartup& startup)
{
    // No output pipes: a child must never stall on a pipe its parent does not read. The child
    // writes to the host's own output instead, and keeps none of the host's sockets.
    platform::keepSocketsFromChildren();
    if (!launchWorkerProcess(executable, roles::worker, channelTimeoutMs, 0))
        return false;
    auto message = channel::makeWorkerStartup(startup);
    auto payload = channel::toPayload(message);
    channel::wipeWorkerStartup(message);
    sendMessageToWorker(payload);
    payload.fillWith(0);
    return true;
}

WorkerSuperprocess::~WorkerSuperprocess()
{
    killWorkerProcess();
}

void WorkerSuperprocess::sendKeyboardEnabled(bool value)
{
    send(channel::makeFlagMessage(channel::tags::keyboardEnabled, "value", value));
}

void WorkerSuperprocess::sendShouldStayOnTop(bool value)
{
    send(channel::makeFlagMessage(channel::tags::shouldStayOnTop, "value", value));
}

void WorkerSuperprocess::sendTrustResolution(const juce::XmlElement& trustStore)
{
    send(channel::makeTrustResolution(trustStore));
}

void WorkerSuperprocess::sendKeyboardActivity()
{
    send(juce::XmlElement(channel::tags::keyboardActivity));
}

void WorkerSuperprocess::send(const juce::XmlElement& message)
{
    sendMessageToWorker(channel::toPayload(message));
}

void WorkerSuperprocess::handleMessageFromWorker(const juce::MemoryBlock& payload)
{
    const auto message = channel::fromPayload(payload);
    if (message == nullptr)
        return;

    if (message->hasTagName(channel::tags::workerStarted))
    {
        const auto port = message->getIntAttribute("port");
        if (port != 0 && callbacks.onStarted)
        {
            const auto onStarted = std::move(callbacks.onStarted);
            callbacks.onStarted = nullptr;
            onStarted(port);
        }
    }
    else if (message->hasTagName(channel::tags::foregroundChanged))
    {
        foreground = message->getBoolAttribute("foreground");
        callbacks.onForegroundChanged();
    }
    else if (message->hasTagName(channel::tags::trustQuery))
    {
        const auto key = fromBase64Lenient(message->getStringAttribute("publicKey").toStdString());
        callbacks.onTrustQuery(key);
    }
    else if (message->hasTagName(channel::tags::workerKeyboardEnabled))
    {
        callbacks.onKeyboardEnabled(message->getBoolAttribute("value"));
    }
}

void WorkerSuperprocess::handleConnectionLost()
{
    callbacks.onConnectionLost(this);
}
} // namespace vadezi
