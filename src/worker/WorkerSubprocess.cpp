#include "worker/WorkerSubprocess.h"

#include "base/Log.h"
#include "base/Utf8.h"
#include "protocol/ChannelMessages.h"
#include "protocol/ControlMessages.h"
#include "worker/WebsocketThread.h"

#include <thread>
#include <unistd.h>

namespace vadezi
{
namespace
{
constexpr int realtimePriority = 5;
constexpr int watchdogPeriodMs = 50;
} // namespace

WorkerSubprocess::WorkerSubprocess(PluginListsSource pluginListsSource,
                                   std::chrono::milliseconds deadline)
    : pluginLists(std::move(pluginListsSource)), exitDeadline(deadline)
{
}

WorkerSubprocess::~WorkerSubprocess()
{
    // The realtime server reports through the channel, so it ends first; it is still running
    // when the dispatch loop ended otherwise than through handleAsyncUpdate (a quit signal).
    stopRealtimeServer();
    closeChannel();
    cancelPendingUpdate();
    stopTimer();
}

void WorkerSubprocess::handleMessageFromCoordinator(const juce::MemoryBlock& payload)
{
    if (payload.isEmpty())
        return;
    // A channel message that cannot be handled leaves the worker without a usable channel, so
    // it ends now rather than when the host's keep-alive gives up on it.
    try
    {
        const auto message = channel::fromPayload(payload);
        if (message == nullptr)
            throw std::runtime_error("Failed to parse message to worker subprocess");

        if (message->hasTagName(channel::tags::workerStartup))
        {
            // The channel does not read its buffer again once this returns: the seed in it is
            // wiped here, the one in the message by startup.
            const_cast<juce::MemoryBlock&>(payload).fillWith(0);
            startup(message.get());
            return;
        }
        // The message thread may be taking the server down meanwhile.
        const std::lock_guard guard(realtimeServerLock);
        if (realtimeServer == nullptr)
            return;
        if (message->hasTagName(channel::tags::shouldStayOnTop))
            realtimeServer->setAlwaysOnTop(message->getBoolAttribute("value"));
        else if (message->hasTagName(channel::tags::keyboardEnabled))
            realtimeServer->setKeyboardEnabled(message->getBoolAttribute("value"));
        else if (message->hasTagName(channel::tags::keyboardActivity))
            realtimeServer->showKeyboardActivity();
        else if (message->hasTagName(channel::tags::groupJoin))
            realtimeServer->joinGroup(channel::readGroupJoin(*message));
        else if (message->hasTagName(channel::tags::groupLeave))
            realtimeServer->leaveGroup();
        else if (message->hasTagName(channel::tags::trustResolution))
        {
            if (const auto* trustStore = message->getFirstChildElement())
                realtimeServer->resolveTrust(*trustStore);
        }
    }
    catch (const std::exception& error)
    {
        logLine(error.what());
        end();
    }
}

void WorkerSubprocess::startup(juce::XmlElement* arguments)
{
    if (started.exchange(true))
        throw std::runtime_error("Attempted reinitialization of WorkerSubprocess");
    sendForegroundChanged(true);
    if (arguments == nullptr)
        throw std::runtime_error("Failed to parse startup args");

    auto startupArguments = channel::readWorkerStartup(*arguments);
    channel::wipeWorkerStartup(*arguments);
    if (startupArguments.bearerToken.empty())
        throw std::runtime_error("Invalid startup args");
    protocol::checkAudioSettings(startupArguments.bufferSize, startupArguments.sampleRate);

    WebsocketThread::Callbacks callbacks;
    callbacks.onListening = [this](int port) { sendStarted(port); };
    callbacks.onConnected = [this] { idleWatchArmed = false; };
    callbacks.onEnded = [this](std::string_view reason) { end(reason); };
    callbacks.onPluginChosen = [this](const std::string& identifier) {
        sendPluginChosen(identifier);
    };
    callbacks.onTrustQuery = [this](std::span<const std::uint8_t> key) { sendTrustQuery(key); };
    callbacks.onForegroundChanged = [this](bool value) { sendForegroundChanged(value); };
    callbacks.onKeyboardEnabled = [this](bool value) { sendKeyboardEnabled(value); };

    auto server = std::make_unique<WebsocketThread>(
        startupArguments.bufferSize, startupArguments.sampleRate,
        std::move(startupArguments.bearerToken), std::move(startupArguments.keySeed),
        std::move(startupArguments.architecture), pluginLists(), std::move(callbacks));

    idleSince = std::chrono::steady_clock::now();
    idleWatchArmed = true;

    const std::lock_guard guard(realtimeServerLock);
    if (shuttingDown)
        return;
    realtimeServer = std::move(server);
    // The thread switches itself to realtime scheduling as it starts (directly or through
    // RealtimeKit) and says which it got; without either it runs at normal priority.
    realtimeServer->setRealtimePriority(realtimePriority);
    realtimeServer->startThread();

    juce::MessageManager::callAsync([this] { startTimer(watchdogPeriodMs); });
}

void WorkerSubprocess::timerCallback()
{
    // Once the web app has connected there is nothing left to watch.
    if (!idleWatchArmed)
        stopTimer();
    else if (std::chrono::steady_clock::now() - idleSince > idleLimit)
        end("idle");
}

void WorkerSubprocess::handleConnectionLost()
{
    end();
}

void WorkerSubprocess::end(std::string_view reason)
{
    if (!ending.exchange(true))
    {
        if (!reason.empty())
        {
            juce::XmlElement message(channel::tags::workerEnding);
            message.setAttribute("reason", juce::String(std::string(reason)));
            send(message);
        }
        std::thread([deadline = exitDeadline] {
            std::this_thread::sleep_for(deadline);
            // Nothing that could wait for the stuck thread: no lock, no allocation.
            constexpr char line[] = "The worker did not end in time; ending it now\n";
            [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line, sizeof line - 1);
            _exit(0);
        }).detach();
    }
    triggerAsyncUpdate();
}

void WorkerSubprocess::handleAsyncUpdate()
{
    {
        const std::lock_guard guard(realtimeServerLock);
        if (shuttingDown)
            return;
    }
    stopTimer();
    stopRealtimeServer();
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

void WorkerSubprocess::stopRealtimeServer()
{
    std::unique_ptr<WebsocketThread> server;
    {
        const std::lock_guard guard(realtimeServerLock);
        shuttingDown = true;
        server = std::move(realtimeServer);
    }
    // Stopped outside the lock, so that the channel thread finds the server gone at once.
    if (server != nullptr)
        server->shutdown();
}

void WorkerSubprocess::send(const juce::XmlElement& message)
{
    sendMessageToCoordinator(channel::toPayload(message));
}

void WorkerSubprocess::sendStarted(int port)
{
    send(channel::makeWorkerStarted(port));
    // The channel is open for writing now: a crash from here on is told to the host.
    juce::XmlElement crashed(channel::tags::workerEnding);
    crashed.setAttribute("reason", "crashed");
    crashed.setAttribute("signal", "00");
    const auto payload = channel::toPayload(crashed);
    const auto text = payload.toString();
    if (const int digitsAt = text.indexOf("signal=\"00\""); digitsAt >= 0)
        sendToCoordinatorOnFatalSignal(payload,
                                       static_cast<std::size_t>(digitsAt) + sizeof("signal=\"") - 1);
}

void WorkerSubprocess::sendPluginChosen(const std::string& identifier)
{
    juce::XmlElement message(channel::tags::workerPlugin);
    if (const auto text = utf8::toJuceString(identifier))
        message.setAttribute("identifier", *text);
    send(message);
}

void WorkerSubprocess::sendForegroundChanged(bool foreground)
{
    bool expected = !foreground;
    if (foregroundReported.compare_exchange_strong(expected, foreground))
        send(channel::makeFlagMessage(channel::tags::foregroundChanged, "foreground", foreground));
}

void WorkerSubprocess::sendTrustQuery(std::span<const std::uint8_t> publicKey)
{
    send(channel::makeTrustQuery(publicKey));
}

void WorkerSubprocess::sendKeyboardEnabled(bool value)
{
    send(channel::makeFlagMessage(channel::tags::workerKeyboardEnabled, "value", value));
}
} // namespace vadezi
