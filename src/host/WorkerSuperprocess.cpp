#include "host/WorkerSuperprocess.h"
#include "app/Log.h"

#include "app/ChildRoles.h"
#include "protocol/ChannelMessages.h"

namespace vadezi
{
WorkerSuperprocess::WorkerSuperprocess(int bufferSize, int sampleRate,
                                       const std::string& bearerToken, const Bytes& keySeed,
                                       const std::string& architecture, Callbacks workerCallbacks)
    : callbacks(std::move(workerCallbacks))
{
    // Only the machine's own architecture can be started here; a worker for another one
    // stays without a process, as one that failed to start.
    if (architecture != "native")
    {
        logLine("Cannot start a worker for architecture ", architecture);
        return;
    }

    // No output pipes: a child must never stall on a pipe its parent does not read. The child
    // writes to the host's own output instead.
    if (!launchWorkerProcess(juce::File::getSpecialLocation(juce::File::currentExecutableFile),
                             roles::worker, channelTimeoutMs, 0))
        return;

    channel::WorkerStartup startup{bufferSize, sampleRate, bearerToken, keySeed, architecture};
    send(channel::makeWorkerStartup(startup));
    wipe(startup.keySeed);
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
