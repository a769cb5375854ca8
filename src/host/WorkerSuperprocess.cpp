/*
 * Drives one worker process over a message channel: spawn starts it, connect opens the channel,
 * and sendStartup sends the first message, after which XML messages pass both ways. Incoming
 * messages either run a callback or update the state that isServing, isForeground and endReport
 * read later. One mutex guards the callbacks, the lost flag and the end report, and callbacks are
 * copied under it but run after it is released.
 */
#include "host/WorkerSuperprocess.h"

#include "base/ChildRoles.h"
#include "net/PeerVerification.h"
#include "protocol/ChannelMessages.h"

#include <cstring>

namespace vadezi
{
WorkerSuperprocess::WorkerSuperprocess(Callbacks workerCallbacks)
    : callbacks(std::move(workerCallbacks))
{
}

WorkerSuperprocess::~WorkerSuperprocess()
{
    // Members are destroyed before the base class, so the worker is ended here, while the
    // callbacks and the lock its messages use still exist.
    killWorkerProcess();
}

bool WorkerSuperprocess::spawn(const juce::File& executable)
{
    return spawnWorkerProcess(executable, roles::worker, channelTimeoutMs);
}

bool WorkerSuperprocess::connect()
{
    // A failed attempt leaves the flag false, so a later call tries again.
    if (!connected)
        connected = connectToWorkerProcess();
    return connected;
}

bool WorkerSuperprocess::launch(const juce::File& executable)
{
    return spawn(executable) && connect();
}

bool WorkerSuperprocess::sendStartup(const channel::WorkerStartup& startup)
{
    auto message = channel::makeWorkerStartup(startup);
    auto payload = channel::toPayload(message);
    // Once the payload exists the XML is no longer needed, so it is wiped before the send. The
    // payload is zeroed afterwards, whether or not the send succeeded.
    channel::wipeWorkerStartup(message);
    const bool sent = sendMessageToWorker(payload);
    payload.fillWith(0);
    return sent;
}

void WorkerSuperprocess::setCallbacks(Callbacks replacement)
{
    std::function<void(WorkerSuperprocess*)> reportLost;
    {
        const std::lock_guard guard(callbacksLock);
        callbacks = std::move(replacement);
        // handleConnectionLost sets the flag and copies its callback under this same lock, so a
        // loss is either seen here or reported there to the new callbacks; it cannot fall between
        // the two. A loss already reported to the old callbacks is reported again to the new ones.
        if (connectionLost)
            reportLost = callbacks.onConnectionLost;
    }
    if (reportLost)
        reportLost(this);
}

bool WorkerSuperprocess::isConnectionLost() const
{
    const std::lock_guard guard(callbacksLock);
    return connectionLost;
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

void WorkerSuperprocess::sendGroupJoin(const channel::GroupJoin& join)
{
    send(channel::makeGroupJoin(join));
}

void WorkerSuperprocess::sendGroupLeave()
{
    send(juce::XmlElement(channel::tags::groupLeave));
}

bool WorkerSuperprocess::isServing(int port, std::string_view token) const
{
    // Port 0 is refused first because servingPort is 0 until the worker reports a port, and the
    // two would match.
    return port != 0 && servingPort.load() == port && equalsInConstantTime(token, bearerToken);
}

// The result of the send is dropped, so callers of these messages do not learn of a failure;
// sendStartup returns it instead.
void WorkerSuperprocess::send(const juce::XmlElement& message)
{
    sendMessageToWorker(channel::toPayload(message));
}

void WorkerSuperprocess::handleMessageFromWorker(const juce::MemoryBlock& payload)
{
    const auto message = channel::fromPayload(payload);
    if (message == nullptr)
        return;

    // Each callback is called outside the lock, from a copy, so that it may take its time.
    const auto callback = [this](auto Callbacks::*member) {
        const std::lock_guard guard(callbacksLock);
        return callbacks.*member;
    };
    if (message->hasTagName(channel::tags::workerStarted))
    {
        const auto port = message->getIntAttribute("port");
        std::function<void(int)> onStarted;
        {
            // Taking the callback out under the lock makes it run at most once, even if the worker
            // reports again. A report of port 0 leaves it in place for a later one.
            const std::lock_guard guard(callbacksLock);
            if (port != 0)
                onStarted = std::exchange(callbacks.onStarted, nullptr);
        }
        // Stored before the callback runs, so that isServing already answers for this port when
        // onStarted is called.
        servingPort.store(port);
        if (onStarted)
            onStarted(port);
    }
    else if (message->hasTagName(channel::tags::foregroundChanged))
    {
        foreground = message->getBoolAttribute("foreground");
        if (const auto onForegroundChanged = callback(&Callbacks::onForegroundChanged))
            onForegroundChanged();
    }
    else if (message->hasTagName(channel::tags::trustQuery))
    {
        // The callback gets a view of this local, so it must copy the key to keep it after
        // returning. The key's length is not checked here.
        const auto key = fromBase64Lenient(message->getStringAttribute("publicKey").toStdString());
        if (const auto onTrustQuery = callback(&Callbacks::onTrustQuery))
            onTrustQuery(key);
    }
    else if (message->hasTagName(channel::tags::workerKeyboardEnabled))
    {
        if (const auto onKeyboardEnabled = callback(&Callbacks::onKeyboardEnabled))
            onKeyboardEnabled(message->getBoolAttribute("value"));
    }
    else if (message->hasTagName(channel::tags::workerPlugin))
    {
        const std::lock_guard guard(callbacksLock);
        ending.plugin = message->getStringAttribute("identifier").toStdString();
    }
    else if (message->hasTagName(channel::tags::workerEnding))
    {
        const auto reason = message->getStringAttribute("reason");
        // An unknown reason, or a crash with a signal outside 1 to 64, leaves the report as it
        // was. If no reason was stored before, endReport then works one out from the process
        // itself.
        const std::lock_guard guard(callbacksLock);
        // Only the reasons a worker gives; a crash names its signal by number.
        if (reason == "closed" || reason == "idle" || reason == "badBlock")
            ending.reason = reason.toStdString();
        else if (const int signal = message->getIntAttribute("signal");
                 reason == "crashed" && signal > 0 && signal < 65)
        {
            ending.reason = "crashed";
            // On Linux, signal 11 gives "SEGV" and is stored as "SIGSEGV"; a signal without an
            // abbreviation, such as 40, is stored as "40".
            const char* name = ::sigabbrev_np(signal);
            ending.signal = name != nullptr ? "SIG" + std::string(name) : std::to_string(signal);
        }
    }
}

WorkerSuperprocess::EndReport WorkerSuperprocess::endReport() const
{
    // The report is copied and the lock released before the wait below, which can last 500 ms and
    // would otherwise hold up incoming messages.
    auto report = [this] {
        const std::lock_guard guard(callbacksLock);
        return ending;
    }();
    // Gone without a word: ended from outside (a kill, the system's out-of-memory killer). A
    // process closes its channel a moment before it is seen to end, hence the short wait.
    // Still running: it stopped answering, and the host ends it.
    if (report.reason.empty())
        report.reason = waitForWorkerProcessExit(exitWait) ? "killed" : "lostChannel";
    return report;
}

void WorkerSuperprocess::handleConnectionLost()
{
    std::function<void(WorkerSuperprocess*)> onConnectionLost;
    {
        const std::lock_guard guard(callbacksLock);
        connectionLost = true;
        onConnectionLost = callbacks.onConnectionLost;
    }
    // Called without the lock because the callback may use isConnectionLost or endReport, which
    // take the same non-recursive mutex.
    if (onConnectionLost)
        onConnectionLost(this);
}
} // namespace vadezi
