/*
 * Runs a worker's realtime thread, which opens a port, accepts one web app connection and serves
 * its control requests and audio blocks until that connection closes, a block fails or a stop is
 * requested. The thread's own function sets up scheduling, waits for a free port and then runs the
 * event loop, whose handlers do the rest. Text messages become plug-in host requests, while binary
 * frames and group slots are decoded into one shared block, processed in place and encoded again.
 * One lock guards the listener, the connection and the stop flags; another guards the plug-in
 * host, which other threads reach through the setters. A stop has to close the connection on the
 * loop, then join the thread, and only then destroy the host.
 */
#include "worker/WebsocketThread.h"

#include "base/Log.h"
#include "net/PeerVerification.h"
#include "platform/RealtimeScheduling.h"
#include "protocol/JsonCodec.h"
#include "worker/ConnectionWorker.h"
#include "worker/DebugLog.h"

#include <limits>
#include <sched.h>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

namespace vadezi
{
using namespace protocol;

namespace
{
// Turns a grant into the text form sent with the statistics. A policy other than the two realtime
// ones reads as "normal": a SCHED_RR grant of priority 5 from RealtimeKit becomes "SCHED_RR", 5
// and "realtimeKit".
WorkerScheduling schedulingOf(const platform::RealtimeGrant& grant)
{
    WorkerScheduling scheduling;
    scheduling.policy = grant.policy == SCHED_FIFO ? "SCHED_FIFO"
                        : grant.policy == SCHED_RR ? "SCHED_RR"
                                                   : "normal";
    scheduling.priority = grant.priority;
    switch (grant.source)
    {
    case platform::RealtimeGrant::Source::direct:
        scheduling.source = "direct";
        break;
    case platform::RealtimeGrant::Source::realtimeKit:
        scheduling.source = "realtimeKit";
        break;
    case platform::RealtimeGrant::Source::none:
        scheduling.source = "none";
        // The reason is copied only here, since it explains why there was no grant.
        scheduling.reason = grant.reason;
        break;
    }
    return scheduling;
}
} // namespace

// Only stores its arguments. The plug-in lists are parsed and the port is opened on the thread
// itself, in serve(), so nothing is reachable before startThread().
WebsocketThread::WebsocketThread(int blockSize, int rate, std::string token, Bytes seed,
                                 std::string architectureName,
                                 std::unique_ptr<juce::XmlElement> lists, Callbacks threadCallbacks)
    // At most 15 bytes, or Linux keeps the process's name for the thread.
    : juce::Thread("Realtime server"), bufferSize(blockSize), sampleRate(rate),
      bearerToken(std::move(token)), keySeed(std::move(seed)),
      architecture(std::move(architectureName)), storedPluginLists(std::move(lists)),
      callbacks(std::move(threadCallbacks))
{
}

// The thread has to be joined before the seed is wiped, because instantiatePlugin() passes the
// seed to the plug-in host from that thread.
WebsocketThread::~WebsocketThread()
{
    shutdown();
    wipe(keySeed);
}

void WebsocketThread::shutdown()
{
    requestStop();
    // Without a time limit: JUCE ends a thread that outlives it by cancelling it, which aborts
    // the process. The loop ends by itself once asked to.
    stopThread(-1);
    // JUCE waits for a thread by polling, which ThreadSanitizer cannot see; this pairs with
    // run()'s last store, so that the thread's work is ordered before what follows for it too.
    [[maybe_unused]] const bool ended = finished.load(std::memory_order_acquire);
    // The host is taken out under the lock but destroyed outside it. Another thread calling a
    // setter meanwhile finds no host and returns, rather than waiting for a plug-in to be torn
    // down. On a second call there is nothing left to move.
    std::unique_ptr<ConnectionWorker> ending;
    {
        const std::lock_guard guard(instanceLock);
        ending = std::move(connectionWorker);
    }
    ending.reset();
}

void WebsocketThread::run()
{
    threadIdText = std::to_string(::syscall(SYS_gettid));
    // Asked for from the thread itself: both the direct call and RealtimeKit act on the thread
    // whose id they are given, and this one is known for certain only here.
    platform::RealtimeGrant grant;
    // Stands as the reason when no priority was set; otherwise the whole grant is replaced below.
    grant.reason = "realtime scheduling was not asked for";
    if (realtimePriority > 0)
    {
        grant = platform::makeCurrentThreadRealtime(realtimePriority);
        logLine(platform::describeRealtimeGrant(grant));
    }
    // Set before serve(), because instantiatePlugin() copies it into the statistics callback.
    scheduling = schedulingOf(grant);
    std::string_view reason = "closed";
    try
    {
        serve();
    }
    // The audio loop is over by now, so the reason can be written at once.
    catch (const std::exception& error)
    {
        logLine("Realtime thread ended: ", escapeForLog(error.what()));
        reason = "badBlock";
    }
    catch (...)
    {
        logLine("Realtime thread ended on an unknown exception");
        reason = "badBlock";
    }
    {
        // From here on requestStop() sees no running loop and posts nothing to it.
        const std::lock_guard guard(serverLock);
        loopRunning = false;
    }
    // Exchanged for null, so the end is reported once. It comes before the store to finished,
    // which therefore also orders the callback's work before whatever follows the join.
    if (const auto onEnded = std::exchange(callbacks.onEnded, nullptr))
        onEnded(reason);
    finished.store(true, std::memory_order_release);
}

// Returns normally when a stop was requested before a port was found or when the loop has ended.
// Exceptions pass to run(), which logs them and picks the reason.
void WebsocketThread::serve()
{
    debugLog("Realtime thread %s staring: bufferSize=%d, sampleRate=%d", threadIdText.c_str(),
             bufferSize, sampleRate);
    pluginLists.loadXml(storedPluginLists.get());
    const auto range =
        WebsocketServer::portRange({firstPort, lastPort}, "VADEZI_TEST_WORKER_PORTS");
    // A steady clock keeps the limit independent of changes to the system time. With 20 ms between
    // tries and a limit of 10 s there are at most about 500 tries, and at least one, since the
    // limit is checked after a failed try.
    const auto giveUpAt = std::chrono::steady_clock::now() + portWaitLimit;
    for (;;)
    {
        {
            // Held for one try and released before the sleep, so requestStop() never waits for the
            // whole search and its flag is noticed at the next try.
            const std::lock_guard guard(serverLock);
            if (stopRequested)
                return;
            if (const auto port = server.listen(range))
            {
                // The stop flag is checked and these are set under the same lock. A stop therefore
                // either comes first and is seen above, or comes later, finds loopRunning set and
                // posts its closing work; it cannot fall between the two.
                listening = true;
                loopRunning = true;
                loop.startTakingWork();
                debugLog("Realtime thread %s listening on %d", threadIdText.c_str(), *port);
                // Called with serverLock held, so the callback must not call requestStop(), which
                // takes the same lock.
                if (const auto onListening = std::exchange(callbacks.onListening, nullptr))
                    onListening(*port);
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= giveUpAt)
            throw std::runtime_error("Failed to listen on any port in range");
        std::this_thread::sleep_for(portRetryPeriod);
    }
    // Entered without the lock, because the handlers that run inside it take it themselves.
    loop.context().run();
}

// The flag is never cleared, so a stop is final even if it comes before the thread has started.
void WebsocketThread::requestStop()
{
    bool running = false;
    {
        const std::lock_guard guard(serverLock);
        stopRequested = true;
        running = loopRunning;
    }
    // Posted without the lock: the post may wait for room in the loop's ring, and the loop
    // thread takes the lock in its handlers.
    if (running)
        loop.post([this] { closeEverything(); });
}

// Runs on the loop thread, posted by requestStop(). The flag and the pointer are checked first, so
// a listener or connection that has already gone is not closed twice.
void WebsocketThread::closeEverything()
{
    const std::lock_guard guard(serverLock);
    if (listening)
    {
        server.stopListening();
        listening = false;
    }
    if (connection != nullptr)
    {
        connection->abort();
        connection = nullptr;
    }
    // Released here on the loop thread, while the loop that its descriptor belongs to still
    // exists.
    group.reset();
    loop.stopTakingWork();
}

// Before a plug-in host exists the value is kept, and the last one wins: true followed by false
// starts the host with false.
void WebsocketThread::setAlwaysOnTop(bool value)
{
    const std::lock_guard guard(instanceLock);
    if (connectionWorker != nullptr)
        connectionWorker->setAlwaysOnTop(value);
    else
        pendingAlwaysOnTop = value;
}

void WebsocketThread::setKeyboardEnabled(bool value)
{
    const std::lock_guard guard(instanceLock);
    if (connectionWorker != nullptr)
        connectionWorker->setKeyboardEnabled(value);
    else
        pendingKeyboardEnabled = value;
}

// Activity is momentary, so without a host it is dropped rather than kept for later.
void WebsocketThread::showKeyboardActivity()
{
    const std::lock_guard guard(instanceLock);
    if (connectionWorker != nullptr)
        connectionWorker->showKeyboardActivity();
}

// The store is copied because the caller's element belongs to a channel message that is gone once
// its handler returns.
void WebsocketThread::resolveTrust(const juce::XmlElement& trustStore)
{
    const std::lock_guard guard(instanceLock);
    if (connectionWorker != nullptr)
        connectionWorker->requestTrustResolution(std::make_unique<juce::XmlElement>(trustStore));
}

bool WebsocketThread::admits(const std::string& peerAddress, int peerPort, int localPort)
{
    return isSameUserPeer(peerAddress, peerPort, localPort);
}

WebsocketHandler::UpgradeDecision WebsocketThread::onUpgrade(const Request& request)
{
    return requireBearerToken(request, bearerToken);
}

void WebsocketThread::onOpen(WebsocketConnection& opened)
{
    const std::lock_guard guard(serverLock);
    // One connection per worker. Another one may have been accepted before the listener closed;
    // it is ended when it reaches this point, whichever order the upgrades finish in.
    if (stopRequested || connection != nullptr || !opened.isAdmitted())
    {
        opened.refuse();
        return;
    }
    remoteAddress = opened.getRemoteAddress();
    remotePort = opened.getRemotePort();

    // The connection owns this data. It has to be in place before a message is handled, because
    // instantiatePlugin() takes the sender from it without a check.
    auto data = std::make_unique<ConnectionUserData>();
    data->sender = std::make_unique<Sender>(opened, loop);
    opened.userData = std::move(data);
    // Also called with serverLock held, so it must not lead back to requestStop().
    if (const auto onConnected = std::exchange(callbacks.onConnected, nullptr))
        onConnected();
    if (listening)
    {
        // Closing the listener gives the port back for other workers that are waiting for one.
        server.stopListening();
        listening = false;
    }
    // Not owned. It is written only on the loop thread, which is why onMessage() can compare it
    // without the lock; onClose() and closeEverything() clear it.
    connection = &opened;
    debugLog("Realtime thread %s new connection from %s:%d", threadIdText.c_str(),
             remoteAddress.c_str(), remotePort);
}

void WebsocketThread::onMessage(WebsocketConnection& from, std::string_view message, bool binary)
{
    // Only the accepted connection is served; a refused one may still deliver what it sent
    // before its close.
    if (&from != connection)
        return;
    const auto start = std::chrono::steady_clock::now();
    if (binary)
    {
        // A block that arrives before a plug-in exists is dropped without a reply.
        if (connectionWorker == nullptr)
            return;
        // Errors in a block are not answered: they end the loop, and with it the worker.
        processBlock(message, from);
    }
    else if (message.size() >= WebsocketHandler::largeMessageBytes && connectionWorker != nullptr)
    {
        // Only a state comes near this size, and parsing it here would hold this thread for
        // hundreds of milliseconds at a stretch: it is copied off a slice at a time, pausing
        // as needed, and parsed on the message thread.
        std::string request;
        // Reserving the full size first keeps the appends from reallocating, which would copy
        // everything gathered so far in one stretch.
        request.reserve(message.size());
        // A message of two and a half slices takes three passes, as substr() cuts the last one
        // short at the end.
        for (std::size_t at = 0; at < message.size(); at += WebsocketHandler::largeMessageBytes)
        {
            request.append(message.substr(at, WebsocketHandler::largeMessageBytes));
            platform::sleepIfRunningLong();
        }
        if (!connectionWorker->requestLargeMessage(std::move(request)))
            from.send(encodeMessage(ErrorMessage{std::string(errors::workerBusy)}),
                      WebsocketConnection::Opcode::text);
    }
    else
    {
        // Errors in a control message are answered and the connection stays open, unlike those in
        // a block. A large message also comes here while there is no plug-in host.
        try
        {
            handleControlMessage(message, from);
        }
        catch (const std::exception& error)
        {
            from.send(encodeMessage(ErrorMessage{error.what()}), WebsocketConnection::Opcode::text);
        }
    }
    reportFrameTime(start);
}

// A state of tens of megabytes takes this realtime thread hundreds of milliseconds to receive;
// pausing a moment now and then keeps it within RLIMIT_RTTIME.
void WebsocketThread::onReceivingLargeMessage()
{
    platform::sleepIfRunningLong();
}

// A refused connection that closes leaves the accepted one alone. When the accepted one closes,
// the loop ends and run() reports "closed".
void WebsocketThread::onClose(WebsocketConnection& closed)
{
    debugLog("Realtime thread %s connection closed: %s:%d", threadIdText.c_str(),
             remoteAddress.c_str(), remotePort);
    const std::lock_guard guard(serverLock);
    // One connection per worker: once it has gone there is nothing left to serve.
    if (&closed == connection)
    {
        connection = nullptr;
        group.reset();
        loop.stopTakingWork();
    }
}

// Throwing is how a request is refused here: onMessage() sends the exception's text back as an
// error message.
void WebsocketThread::handleControlMessage(std::string_view message, WebsocketConnection& from)
{
    const auto request = parseJson(message);
    // Only the operation is read at first; each case then converts the same parsed request to the
    // type it needs.
    const auto op = convertMessage<ClientControlMessage>(request).op;
    const auto reply = [&from](const auto& answer) {
        from.send(encodeMessage(answer), WebsocketConnection::Opcode::text);
    };
    // A request the message thread carries out, refused when too many wait there already.
    const auto handOver = [](bool taken) {
        if (!taken)
            throw std::runtime_error(std::string(errors::workerBusy));
    };

    if (isHostOperation(op))
    {
        reply(ErrorMessage{std::string(errors::mustBeHandledByHost)});
        return;
    }

    // Handled before the check for a host below, since this is the request that creates it.
    if (op == ClientOp::instantiatePlugin)
    {
        instantiatePlugin(request, from);
        return;
    }
    if (op == ClientOp::listInstanceParameters)
        return;
    if (connectionWorker == nullptr)
        throw std::runtime_error(std::string(errors::noPluginInstance));

    switch (op)
    {
    case ClientOp::setTransportState:
        // The block is shared with the audio path. That needs no lock, because both run on the
        // loop thread, one message at a time.
        block->transport = convertMessage<ShmSetTransportData>(request);
        block->messageType = ShmMessage::transportUpdate;
        // The block is reused, so a latency left from an earlier message is cleared before this
        // reply is built.
        block->samplesLatency = 0;
        connectionWorker->blockProcessor().handleShmMessage(*block);
        {
            const auto text = shm_to_wire(*block);
            from.send({reinterpret_cast<const char*>(text.data()), text.size()},
                      WebsocketConnection::Opcode::text);
        }
        break;
    case ClientOp::loadState:
    {
        // Decoded on the message thread: this thread's realtime time slice is limited
        // (RLIMIT_RTTIME under RealtimeKit).
        auto state = convertMessage<EncodedStateMessage>(request);
        handOver(connectionWorker->requestStateLoad(std::move(state.encodedState)));
        break;
    }
    case ClientOp::saveState:
        handOver(connectionWorker->requestStateSave());
        break;
    case ClientOp::openEditor:
    {
        const auto editor = convertMessage<ClientOpenEditorMessage>(request);
        // A position needs both coordinates; with only x given, the editor is opened without one.
        std::optional<juce::Point<int>> position;
        if (editor.x.has_value() && editor.y.has_value())
            position = juce::Point<int>(*editor.x, *editor.y);
        handOver(connectionWorker->requestEditorOpen(position, editor.scale));
        break;
    }
    case ClientOp::closeEditor:
        handOver(connectionWorker->requestEditorClose());
        break;
    case ClientOp::resetPlugin:
        // Only marks the shared block; the plug-in is not called here and no reply is sent.
        block->resetRequested = true;
        break;
    case ClientOp::setStatsInterval:
        handOver(connectionWorker->requestStatsInterval(
            convertMessage<ClientSetStatsIntervalMessage>(request).interval));
        break;
    default:
        break;
    }
}

// Creates the one plug-in host of this worker. If a step throws, connectionWorker stays null, so
// the web app can ask again on the same connection.
void WebsocketThread::instantiatePlugin(const boost::json::value& request,
                                        WebsocketConnection& from)
{
    if (connectionWorker != nullptr)
        throw std::runtime_error(std::string(errors::pluginAlreadyInstantiated));
    const auto types = pluginLists.typesOf(architecture);
    if (!types.has_value())
        throw std::runtime_error(std::string(errors::architectureNotFound));
    const auto wanted = convertMessage<ClientInstantiatePluginMessage>(request);
    const auto* found = std::find_if(types->begin(), types->end(), [&](const auto& type) {
        return type.fileOrIdentifier.toStdString() == wanted.pluginIdentifier;
    });
    if (found == types->end())
        throw std::runtime_error(std::string(errors::pluginNotFound));
    // Told before construction, so the host application knows which plug-in was chosen even if
    // loading it ends the process.
    if (callbacks.onPluginChosen)
        callbacks.onPluginChosen(wanted.pluginIdentifier);

    // The callbacks outlive this call and can come from the message thread, so they hold the
    // deferred sender by value and do not use the connection directly.
    const auto sender = static_cast<ConnectionUserData&>(*from.userData).sender->getImpl();
    const auto sendJson = [sender](const auto& message) {
        sender->sendText(encodeMessage(message));
    };
    ConnectionWorker::Callbacks workerCallbacks;
    workerCallbacks.onLoaded = [sendJson] { sendJson(EventMessage{"loaded"}); };
    workerCallbacks.onError = [sendJson](std::string_view error) {
        debugLog("errorHandler called: %s", std::string(error).c_str());
        sendJson(ErrorMessage{std::string(error)});
    };
    workerCallbacks.onStateSaved = [sendJson](const Bytes& envelope, bool periodic) {
        sendJson(EncodedStateMessage{toBase64(envelope), periodic});
    };
    workerCallbacks.onParameterTouched = [sendJson](const ParameterDescription& parameter) {
        sendJson(parameter);
    };
    workerCallbacks.onEditorClosed = [sendJson] { sendJson(EditorClosedMessage{}); };
    workerCallbacks.onEditorMoved = [sendJson](int x, int y) {
        sendJson(EditorMovedMessage{true, x, y});
    };
    // Copied rather than moved, like the two below, so they are still there for another attempt if
    // construction throws.
    workerCallbacks.onTrustQuery = callbacks.onTrustQuery;
    workerCallbacks.onSamplesLatency = [sendJson](int latency) {
        sendJson(SamplesLatencyMessage{latency});
    };
    workerCallbacks.onForegroundChanged = callbacks.onForegroundChanged;
    workerCallbacks.onKeyboardEnabled = callbacks.onKeyboardEnabled;
    // The scheduling is captured as a copy, so the message thread does not read this thread's
    // member when it fills in the figures.
    workerCallbacks.onStats = [sendJson, schedule = scheduling](WorkerStats stats) {
        stats.scheduling = schedule;
        sendJson(WorkerStatsMessage{std::move(stats)});
    };

    // Held from construction until the kept values are applied. A setter on another thread either
    // stores its value before this or waits and reaches the new host, so no value is lost. The
    // loop thread reads the pointer elsewhere without the lock, because only it and shutdown(),
    // after the join, change it.
    const std::lock_guard guard(instanceLock);
    connectionWorker = std::make_unique<ConnectionWorker>(*found, bufferSize, sampleRate, keySeed,
                                                          std::move(workerCallbacks));
    connectionWorker->setAlwaysOnTop(pendingAlwaysOnTop);
    connectionWorker->setKeyboardEnabled(pendingKeyboardEnabled);
}

// Needs a plug-in host, which onMessage() has checked. The frame is decoded into the shared block,
// processed in place and encoded from it again as the reply.
void WebsocketThread::processBlock(std::string_view frame, WebsocketConnection& to)
{
    wire_to_shm(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size(), *block);
    connectionWorker->blockProcessor().handleShmMessage(*block);
    const auto reply = shm_to_wire(*block);
    to.send({reinterpret_cast<const char*>(reply.data()), reply.size()},
            WebsocketConnection::Opcode::binary);
}

// The slot is opened on the calling thread, so a failure is logged there and neither reaches the
// loop nor disturbs a group already served.
void WebsocketThread::joinGroup(const channel::GroupJoin& join)
{
    std::unique_ptr<GroupMembership> membership;
    try
    {
        membership = std::make_unique<GroupMembership>(join);
    }
    catch (const std::exception& error)
    {
        logLine("Could not join a group: ", escapeForLog(error.what()));
        return;
    }
    logLine("Serving slot ", join.slot, " of a group");
    // The membership changes hands on the loop thread, where it is also used. The assignment
    // destroys any earlier one before the new one starts, and processGroupBlock() then receives
    // its blocks.
    loop.post([this, joined = std::move(membership)]() mutable {
        group = std::move(joined);
        group->start(loop.context(), *this);
    });
}

void WebsocketThread::leaveGroup()
{
    loop.post([this] { group.reset(); });
}

// Uses the same block and host as the connection's audio, so it has to run on the loop thread.
GroupSlot::Status WebsocketThread::processGroupBlock(std::span<const std::uint8_t> request,
                                                     std::span<std::uint8_t> reply,
                                                     std::size_t& replyLength)
{
    // Cleared first, so that returning without a plug-in or throwing leaves no stale length
    // behind.
    replyLength = 0;
    if (connectionWorker == nullptr)
        return GroupSlot::noPlugin;
    wire_to_shm(request.data(), request.size(), *block);
    connectionWorker->blockProcessor().handleShmMessage(*block);
    const auto frame = shm_to_wire(*block);
    // Cannot happen within the block limits; a reply cut short would be worse than none.
    if (frame.size() > reply.size())
        throw std::runtime_error("reply too large for a group slot");
    // A 300-byte frame in a 4096-byte slot sets the length to 300; the bytes after it keep what
    // they held, so the reader must go by the length.
    std::copy(frame.begin(), frame.end(), reply.begin());
    replyLength = frame.size();
    return GroupSlot::processed;
}

void WebsocketThread::reportFrameTime(std::chrono::steady_clock::time_point start)
{
    static float sum = 0.0f;
    static float minimum = std::numeric_limits<float>::infinity();
    static float maximum = 0.0f;
    static auto lastReport = std::chrono::steady_clock::now();

    const auto now = std::chrono::steady_clock::now();
    // Whole microseconds, with the rest cut off: 1,234,567 ns becomes 1234 µs and then 1.234 ms.
    const auto elapsedUs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count() / 1000;
    const float ms = static_cast<float>(elapsedUs) / 1000.0f;
    sum += ms;
    minimum = std::min(minimum, ms);
    maximum = std::max(maximum, ms);
    // Checked only when a message has been handled, so a quiet connection logs nothing. The
    // minimum restarts from infinity so that the next time measured always replaces it.
    if (now - lastReport > std::chrono::seconds(5))
    {
        debugLog("RT %s: avg %.2fms, min %.2fms, max %.2fms", threadIdText.c_str(),
                 static_cast<double>(sum / 1000.0f), static_cast<double>(minimum),
                 static_cast<double>(maximum));
        sum = 0.0f;
        minimum = std::numeric_limits<float>::infinity();
        maximum = 0.0f;
        lastReport = now;
    }
}
} // namespace vadezi
