/*
 * Owns the workers, groups, scans and settings of the bridge host and carries control requests
 * from the server's thread to them. A request is decoded on the server's thread, and work on the
 * worker and group lists is queued through the environment for the message thread, so those lists
 * need no lock; the connection senders, used from both threads, have one. A new worker passes from
 * the server's thread, through a launch if no spare is ready, to the message thread, which adds
 * it. loadSettings must run before startControlServer, because worker callbacks use the trust
 * prompt without checking that it exists.
 */
#include "host/HostRuntime.h"

#include "base/Log.h"
#include "base/Settings.h"
#include "base/ThreadCheck.h"
#include "host/ConnectionUserData.h"
#include "host/SpareWorker.h"
#include "host/WebsocketThread.h"
#include "host/WorkerSuperprocess.h"
#include "integrity/StateIntegrity.h"
#include "net/PeerVerification.h"
#include "platform/ChildChannelDirectory.h"
#include "platform/ProcessGuards.h"
#include "protocol/JsonCodec.h"

#include <unistd.h>

namespace vadezi
{
using namespace protocol;

// What a launch needs after startWorker has returned. The worker's slot travels with it, so a
// worker still being launched already counts towards the limits. The destructor wipes the key seed
// even when the launch is dropped without having run.
struct HostRuntime::PendingLaunch
{
    std::unique_ptr<WorkerSuperprocess> worker;
    channel::WorkerStartup startup;
    std::optional<WorkerSlot> slot;

    ~PendingLaunch() { wipe(startup.keySeed); }
};

HostRuntime::HostRuntime(Environment hostEnvironment, Bytes seed)
    : environment(std::move(hostEnvironment)), keySeed(std::move(seed))
{
    // With an environment that runs launches itself the pool stays null; startWorker makes the
    // same choice before it touches the pool.
    if (!environment.runLaunch)
        launches = std::make_unique<LaunchPool>(launchingThreads);
}

// The order matters: the server goes first because its requests use the spare worker and the
// launches, and groups go before the workers they join. The key seed is wiped last, since starting
// a worker copies it. After shutdown several of these steps find nothing left to do.
HostRuntime::~HostRuntime()
{
    stopTimer();
    if (foregroundWatched)
        juce::Desktop::getInstance().removeFocusChangeListener(this);
    websocketThread.reset();
    groups.clear();
    retiredScans->finish();
    spareWorker.reset();
    launches.reset();
    workers.clear();
    wipe(keySeed);
}

void HostRuntime::loadSettings()
{
    // The store is created before the prompt, which is given a reference to it and so must not
    // outlive it.
    trustStore = std::make_unique<StateIntegrity>(keySeed);
    TrustPrompt::Callbacks callbacks;
    callbacks.callOnMessageThread = environment.callOnMessageThread;
    callbacks.ask = environment.askTrust;
    callbacks.store = [this](const juce::XmlElement& store) {
        getUserSettings().setValue(settings::trustStoreKey, &store);
        getUserSettings().saveIfNeeded();
    };
    callbacks.broadcast = [this](const juce::XmlElement& store) {
        // Reaches the workers in the list at the time of the call; one still being launched is not
        // among them.
        for (auto& worker : workers)
            worker.process->sendTrustResolution(store);
    };
    trustPrompt = std::make_unique<TrustPrompt>(*trustStore, std::move(callbacks));

    // An unreadable trust store is logged and does not keep the host from starting; the search
    // paths and plug-in lists below are still loaded.
    try
    {
        if (const auto stored = getUserSettings().getXmlValue(settings::trustStoreKey))
            trustStore->loadXml(*stored);
    }
    catch (const std::exception& error)
    {
        logLine("Failed to load trust store from app settings: ", error.what());
    }

    if (const auto stored = getUserSettings().getXmlValue(settings::searchPathsKey))
        searchPathSettings = SearchPathSettings::fromXml(*stored);
    pluginLists.loadXml(getUserSettings().getXmlValue(settings::pluginListsKey).get());
}

void HostRuntime::startControlServer()
{
    // Set before the server's thread starts: startWorker reads this pointer on that thread without
    // a lock.
    if (environment.launchSpareWorker)
        spareWorker = std::make_unique<SpareWorker>(environment.launchSpareWorker);
    websocketThread = std::make_unique<WebsocketThread>(static_cast<ControlHandler&>(*this));
    websocketThread->startThread();
}

void HostRuntime::createKeyboardTranslator()
{
    rawKeyboard = std::make_unique<RawKeyboardTranslator>(
        [this](const KeyDescription& key) { forwardKey(key); });
}

void HostRuntime::handleRawKey(int makeCode, bool e0, bool e1, bool released)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    // Raw keys arrive whatever program has the focus: only those meant for a bridge window go
    // on. A press is judged by the window in front now, not by the debounced flag that keeps
    // the editors on top: that one stays on for a quarter of a second after the user has
    // switched to another program, whose first keys would otherwise reach the web app.
    // Releases pass, since the translator reports only those of keys it saw pressed.
    if (rawKeyboard == nullptr || !keyboardEnabled)
        return;
    // An environment without this function counts as having no window in front, so presses are
    // dropped then.
    if (!released && !(environment.isOwnWindowInFront && environment.isOwnWindowInFront()))
        return;
    rawKeyboard->handleRawKey(makeCode, e0, e1, released);
}

// Encodes the key once and sends the same text to every open control connection. The copied shared
// pointers keep the senders alive after the lock is released, even if a connection closes in
// between.
void HostRuntime::forwardKey(const KeyDescription& key)
{
    const auto text = encodeMessage(key);
    // Sent once the lock is let go: a sender takes its own lock, and no order between the two
    // need then be kept.
    std::vector<std::shared_ptr<SafeWebsocketDeferredSend::impl>> senders;
    {
        const std::lock_guard guard(connectionsLock);
        for (const auto& [connection, sender] : connectionSenders)
            senders.push_back(sender);
    }
    for (const auto& sender : senders)
        sender->sendText(text);
    // Workers learn only that there was keyboard activity, not which key it was.
    for (auto& worker : workers)
        worker.process->sendKeyboardActivity();
}

// May be called repeatedly: the focus listener is added once and a running timer is left alone.
// The flag set here also tells the destructor to remove the listener and addWorker that it may
// start the timer.
void HostRuntime::startForegroundTimer()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    if (!foregroundWatched)
    {
        foregroundWatched = true;
        juce::Desktop::getInstance().addFocusChangeListener(this);
    }
    if (!isTimerRunning())
        startTimer(foregroundTimerPeriodMs);
}

void HostRuntime::globalFocusChanged(juce::Component*)
{
    // A bridge window came to the front or left it.
    startForegroundTimer();
}

// Takes one sample of the three inputs, lets the foreground state digest it, and acts only on what
// that reports as changed. Held keys are released before the workers are told about the new state.
void HostRuntime::timerCallback()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    ForegroundSignals::Sample sample;
    sample.ownWindowInFront = environment.isOwnWindowInFront && environment.isOwnWindowInFront();
    sample.alwaysOnTopRequested = alwaysOnTopRequested.load();
    sample.anyWorkerClaims = std::any_of(workers.begin(), workers.end(), [](const auto& worker) {
        return worker.process->isForeground();
    });
    const auto changes = foreground.tick(sample);
    // Keys held when the bridge's windows came to the front or left it were not pressed or
    // will not be released where the web app can see it.
    if (changes.ownWindow && rawKeyboard != nullptr)
        rawKeyboard->releaseAll();
    if (changes.any)
        updateProcessGroupForeground();
    // Checks the debounced flag as well as the fresh sample: only ticks from here move that flag,
    // so stopping as soon as the window has left would freeze it at true. The timer starts again
    // with a focus change or a new worker.
    if (workers.empty() && !sample.ownWindowInFront && !foreground.anyOwnWindowForeground())
        stopTimer();
}

// Stops the server first so that no new request arrives while the rest is being ended. The workers
// themselves stay until the destructor.
void HostRuntime::shutdown()
{
    stopTimer();
    if (websocketThread != nullptr && websocketThread->isThreadRunning())
        stopOrExit(
            *websocketThread, [this] { websocketThread->stopServer(); }, serverStopTimeoutMs);
    // Groups are stopped one after another, each with the full timeout, so the waits can add up.
    for (auto& group : groups)
        stopOrExit(*group, [&group] { group->requestStop(); }, serverStopTimeoutMs);
    retiredScans->finish();
    spareWorker.reset();
    launches.reset();
}

// A thread that does not end in time would go on using objects the host is about to destroy. The
// process is therefore ended at once with _exit, which runs no destructors and no exit handlers.
void HostRuntime::stopOrExit(juce::Thread& thread, const std::function<void()>& requestStop,
                             int timeoutMs)
{
    requestStop();
    if (!thread.waitForThreadToExit(timeoutMs))
    {
        platform::enterSilentCrashMode();
        _exit(0);
    }
}

void HostRuntime::clearTrustStore()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    trustPrompt->clearTrustStore();
}

void HostRuntime::storeSearchPathSettings()
{
    getUserSettings().setValue(settings::searchPathsKey, searchPathSettings.toXml().get());
    getUserSettings().saveIfNeeded();
}

void HostRuntime::connectionOpened(WebsocketConnection& connection,
                                   std::shared_ptr<SafeWebsocketDeferredSend::impl> sender)
{
    const std::lock_guard guard(connectionsLock);
    // The connection's address is the key, so an entry left under the same address would be
    // replaced, not doubled.
    connectionSenders[&connection] = std::move(sender);
}

// A forwardKey call that has already copied this sender may still use it afterwards; the sender
// then drops the text.
void HostRuntime::connectionClosed(WebsocketConnection& connection)
{
    const std::lock_guard guard(connectionsLock);
    connectionSenders.erase(&connection);
}

// Like the scan slot, the sender is held by shared pointer, so that queued work can outlive the
// connection. Exceptions leave to the server, which answers them.
void HostRuntime::handleControlMessage(std::string_view message, ConnectionUserData& connection)
{
    const auto request = parseJson(message);
    const auto op = convertMessage<ClientControlMessage>(request).op;
    // On the server's thread a connection's sender writes at once, so immediate replies keep
    // their order.
    const auto sender = connection.sender->getImpl();
    const auto reply = [&sender](const auto& answer) { sender->sendText(encodeMessage(answer)); };

    switch (op)
    {
    case ClientOp::scanPlugins:
    case ClientOp::listPlugins:
        callOnMessageThread([this, op, slot = connection.scanSlot, sender] {
            handlePluginListRequest(op, slot, sender);
        });
        break;

    case ClientOp::startWorker:
        startWorker(request, connection);
        break;

    case ClientOp::createGroup:
        createGroup(request, connection);
        break;

    case ClientOp::setAlwaysOnTop:
        // Only stores the wish; timerCallback reads it into its next sample, and the foreground
        // state takes it from there.
        alwaysOnTopRequested.exchange(convertMessage<AlwaysOnTopMessage>(request).alwaysOnTop);
        callOnMessageThread([this] { updateProcessGroupForeground(); });
        break;

    case ClientOp::resolvePlugin:
    {
        const auto query = convertMessage<ClientResolvePluginMessage>(request);
        const auto match = pluginLists.resolve(query.identifier, query.name, query.manufacturer);
        if (!match.has_value())
            throw std::runtime_error(std::string(errors::pluginNotResolved));
        reply(ResolvePluginResult{true, match->fileOrIdentifier, match->architecture});
        break;
    }

    default:
        reply(ErrorMessage{std::string(errors::mustBeHandledByWorker)});
        break;
    }
}

// For scanPlugins the saved lists are deleted first, so the scan starts empty; for listPlugins it
// starts from the saved ones. A slot whose connection has closed ends the request before any
// setting is touched.
void HostRuntime::handlePluginListRequest(
    ClientOp op, const std::shared_ptr<ScanSlot>& slot,
    const std::shared_ptr<SafeWebsocketDeferredSend::impl>& sender)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    if (slot->isClosed())
        return;
    auto& userSettings = getUserSettings();
    if (op == ClientOp::scanPlugins)
    {
        userSettings.removeValue(settings::pluginListsKey);
        userSettings.saveIfNeeded();
    }
    pluginLists.loadXml(userSettings.getXmlValue(settings::pluginListsKey).get());

    PluginScannerThread::Callbacks callbacks;
    // The scan's callbacks hold the sender rather than the connection, so a scan that outlives its
    // connection still has something valid to write to.
    callbacks.onProgress = [sender](std::string_view name) {
        sender->sendText(encodeMessage(ProgressMessage{std::string(name)}));
    };
    callbacks.onComplete = [this, sender](PluginLists::XmlByArchitecture lists) {
        auto shared = std::make_shared<PluginLists::XmlByArchitecture>(std::move(lists));
        callOnMessageThread([this, sender, shared] { completeScan(*shared, sender); });
    };
    callbacks.onError = [this, sender](std::string_view error) {
        callOnMessageThread([sender, text = std::string(error)] {
            sender->sendText(encodeMessage(ErrorMessage{text}));
        });
    };
    auto scan = std::make_unique<PluginScannerThread>(pluginLists.createXmlByArchitecture(),
                                                      searchPathSettings, architectures,
                                                      std::move(callbacks));
    // The replaced scan (or this one, if the connection has closed meanwhile) is retired.
    slot->replace(std::move(scan), retiredScans);
}

void HostRuntime::completeScan(const PluginLists::XmlByArchitecture& lists,
                               const std::shared_ptr<SafeWebsocketDeferredSend::impl>& sender)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    // The new lists are saved before the reply goes out, so a following request that loads them
    // from the settings finds what the client was just told.
    pluginLists.replace(lists);
    auto& userSettings = getUserSettings();
    userSettings.setValue(settings::pluginListsKey, pluginLists.toXml().get());
    userSettings.saveIfNeeded();
    sender->sendText(encodeMessage(PluginListMessage{pluginLists.merged()}));
}

// Runs on the server's thread. It checks the request, takes a slot, then uses the spare worker or
// launches a new one. Until a worker has taken the slot over, an exception gives it back, since
// the local variable owns it.
void HostRuntime::startWorker(const boost::json::value& request, ConnectionUserData& connection)
{
    const auto arguments = convertMessage<ClientStartWorkerMessage>(request);
    checkAudioSettings(arguments.bufferSize, arguments.sampleRate);
    // Only the machine's own architecture can be started here.
    if (arguments.architecture != PluginLists::nativeArchitecture)
    {
        logLine("Cannot start a worker for architecture ", escapeForLog(arguments.architecture));
        throw std::runtime_error(std::string(errors::architectureNotSupported));
    }
    // Counts against two limits at once, the host's total and this connection's own; reaching
    // either leaves the slot empty. The connection's counter is shared because the worker may
    // outlive the connection.
    auto slot =
        WorkerSlot::take(workerTotal, maxWorkers, connection.workerCount, maxWorkersPerConnection);
    if (!slot.has_value())
    {
        logLine("Refusing to start more than ", maxWorkers, " workers, or ",
                maxWorkersPerConnection, " for one connection");
        throw std::runtime_error(std::string(errors::tooManyWorkers));
    }
    // Given to the worker and, in the started message, to the client. A later createGroup request
    // names its members by port and this token.
    const auto token = generateBearerToken();
    const auto sender = connection.sender->getImpl();

    WorkerSuperprocess::Callbacks callbacks;
    // Zero means that no port has been reported. Suppose onStarted stores 5000: the first lost
    // connection exchanges it for 0 and reports port 5000, and a second one would read 0 and
    // report nothing. A worker lost before it started is not reported either.
    const auto startedPort = std::make_shared<std::atomic<int>>(0);
    callbacks.onStarted = [sender, token, startedPort](int port) {
        startedPort->store(port);
        sender->sendText(encodeMessage(WorkerStartedMessage{port, token}));
    };
    callbacks.onForegroundChanged = [this] {
        callOnMessageThread([this] { updateProcessGroupForeground(); });
    };
    callbacks.onConnectionLost = [this, sender, startedPort](WorkerSuperprocess* lost) {
        // The web app hears why a worker it started has ended (a closed control connection
        // takes nothing).
        if (const int port = startedPort->exchange(0); port != 0)
        {
            // Read before the removal is queued: after that the message thread may destroy the
            // worker at any moment.
            const auto report = lost->endReport();
            const auto optional = [](const std::string& text) {
                return text.empty() ? std::nullopt : std::optional<std::string>(text);
            };
            logLine("Worker on port ", port, " ended: ", report.reason, ' ', report.signal);
            sender->sendText(encodeMessage(WorkerEndedMessage{
                port, report.reason, optional(report.signal), optional(report.plugin)}));
        }
        callOnMessageThread([this, lost] { removeWorker(lost); });
    };
    callbacks.onTrustQuery = [this](std::span<const std::uint8_t> publicKey) {
        callOnMessageThread([this, key = Bytes(publicKey.begin(), publicKey.end())]() mutable {
            trustPrompt->onTrustQuery(std::move(key));
        });
    };
    callbacks.onKeyboardEnabled = [this](bool enabled) {
        callOnMessageThread([this, enabled] { setKeyboardEnabled(enabled); });
    };

    // Holds its own copy of the key seed, which is wiped as soon as a worker has taken it or the
    // launch has failed.
    channel::WorkerStartup startup{arguments.bufferSize, arguments.sampleRate, token, keySeed,
                                   arguments.architecture};
    // The spare when one is ready: it only waits for its start-up arguments.
    if (auto spare = spareWorker != nullptr ? spareWorker->take() : nullptr)
    {
        // Copied, not moved, because a spare that refuses its arguments leaves the callbacks to
        // the worker launched below. They are set before the arguments are sent, so the start
        // cannot be reported before there is someone to hear it.
        spare->setCallbacks(callbacks);
        spare->setBearerToken(token);
        if (environment.sendWorkerStartup(*spare, startup))
        {
            wipe(startup.keySeed);
            // The slot is given away only once the spare has accepted; after a refusal it is still
            // held and serves the next worker.
            queueAddWorker(std::move(spare), std::move(*slot));
            return;
        }
        logLine("The spare worker did not take its start-up arguments; launching another");
    }

    auto worker = std::make_unique<WorkerSuperprocess>(std::move(callbacks));
    worker->setBearerToken(token);
    // Spawning happens here so that a failure can still be answered as an error. Sending the
    // arguments is left to the launch, and a failure there is only logged.
    if (!environment.spawnWorker(*worker))
    {
        wipe(startup.keySeed);
        logLine("Failed to launch a worker process");
        throw std::runtime_error(std::string(errors::workerStartFailed));
    }
    // The closure shares ownership of the launch, so it lives until the run is over, and whoever
    // lets go last wipes the seed.
    const std::shared_ptr<PendingLaunch> launch(
        new PendingLaunch{std::move(worker), std::move(startup), std::move(slot)});
    auto run = [this, launch] { completeLaunch(*launch); };
    if (environment.runLaunch)
        environment.runLaunch(std::move(run));
    else
        launches->add(std::move(run));
}

// Checks on this thread what the request alone can show, its member count and timeout. Whether the
// members exist and are free depends on the worker list and is left to formGroup on the message
// thread.
void HostRuntime::createGroup(const boost::json::value& request, ConnectionUserData& connection)
{
    auto arguments = convertMessage<ClientCreateGroupMessage>(request);
    if (arguments.members.empty() || arguments.members.size() > WorkerGroup::maxSlots)
        throw std::runtime_error(std::string(errors::groupSize));
    const double timeoutMs = arguments.timeout.value_or(WorkerGroup::defaultTimeoutMs);
    // Written so that NaN fails too.
    if (!(timeoutMs >= WorkerGroup::minTimeoutMs && timeoutMs <= WorkerGroup::maxTimeoutMs))
        throw std::runtime_error(std::string(errors::groupTimeoutOutOfRange));
    // Milliseconds to nanoseconds: 2.5 becomes 2,500,000. The range check has to come first, as
    // converting NaN to an integer is undefined.
    const auto timeout = std::chrono::nanoseconds(static_cast<std::int64_t>(timeoutMs * 1e6));
    callOnMessageThread([this, arguments = std::move(arguments), timeout,
                         sender = connection.sender->getImpl()] {
        // An exception on the message thread would not reach the server that answers errors, so it
        // is turned into the error message here.
        try
        {
            formGroup(arguments, timeout, sender);
        }
        catch (const std::exception& error)
        {
            sender->sendText(encodeMessage(ErrorMessage{error.what()}));
        }
    });
}

// Does everything that can be refused before it changes a member: a request that fails a check
// leaves no worker marked as joined and none told to join.
void HostRuntime::formGroup(const ClientCreateGroupMessage& request,
                            std::chrono::nanoseconds timeout,
                            const std::shared_ptr<SafeWebsocketDeferredSend::impl>& sender)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    if (groups.size() >= maxGroups)
        throw std::runtime_error(std::string(errors::tooManyGroups));
    // Pointers into the worker list, valid because nothing is added or removed while this call
    // occupies the message thread.
    std::vector<RunningWorker*> members;
    for (const auto& member : request.members)
    {
        const auto found = std::find_if(workers.begin(), workers.end(), [&member](const auto& each) {
            return each.process->isServing(member.port, member.bearerToken);
        });
        if (found == workers.end())
            throw std::runtime_error(std::string(errors::notAGroupMember));
        // A request naming the same port and token twice finds the same element both times, and
        // the second find is refused.
        if (std::find(members.begin(), members.end(), &*found) != members.end())
            throw std::runtime_error(std::string(errors::memberTwice));
        if (found->group != nullptr)
            throw std::runtime_error(std::string(errors::alreadyInGroup));
        members.push_back(&*found);
    }
    const auto directory = platform::childChannelDirectory();
    if (!directory.has_value())
        throw std::runtime_error(std::string(errors::groupNotJoined));
    std::vector<int> processes;
    for (auto* member : members)
    {
        const int process = member->process->duplicateWorkerProcessHandle();
        // The handles are not yet the group's, so they are closed here: if the third of three
        // fails, the first two are closed before the error leaves.
        if (process < 0)
        {
            for (const int each : processes)
                ::close(each);
            throw std::runtime_error(std::string(errors::groupNotJoined));
        }
        processes.push_back(process);
    }

    WorkerGroup::Callbacks callbacks;
    callbacks.onReady = [sender](int port, const std::string& token) {
        sender->sendText(encodeMessage(GroupCreatedMessage{port, token}));
    };
    callbacks.onFailed = [sender](const std::string& error) {
        sender->sendText(encodeMessage(ErrorMessage{error}));
    };
    callbacks.onEnded = [this](WorkerGroup* ended) {
        // Queued, because endGroup destroys the group that is making this call.
        callOnMessageThread([this, ended] { endGroup(ended); });
    };
    auto group = std::make_unique<WorkerGroup>(*directory, std::move(processes), timeout,
                                               std::move(callbacks));
    // Kept as a plain pointer for the members; the group itself moves into the list at the end,
    // which does not change its address.
    auto* formed = group.get();
    for (std::size_t slot = 0; slot < members.size(); ++slot)
    {
        // A member's slot is its position in the request, so the order the client chose decides
        // which join it receives.
        members[slot]->group = formed;
        members[slot]->process->sendGroupJoin(group->joinFor(slot));
    }
    logLine("Forming a group of ", members.size(), " workers");
    // The group may end before it is in the list below. That is harmless, since endGroup has to
    // wait for the message thread, which is busy here until the group has been added.
    group->startThread();
    groups.push_back(std::move(group));
}

// Clears the members' pointers before the group is destroyed, so none is left dangling and the
// workers may join another group. They keep running.
void HostRuntime::endGroup(WorkerGroup* group)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    for (auto& worker : workers)
    {
        if (worker.group == group)
        {
            worker.group = nullptr;
            worker.process->sendGroupLeave();
        }
    }
    groups.remove_if([group](const auto& each) { return each.get() == group; });
}

// Second half of a launch, run by the pool or the environment. The seed is wiped right after
// sending, whether or not that worked.
void HostRuntime::completeLaunch(PendingLaunch& launch)
{
    const bool started = environment.sendWorkerStartup(*launch.worker, launch.startup);
    wipe(launch.startup.keySeed);
    if (!started)
    {
        // Like a worker that ends at start: no "port" reply, nothing left behind.
        logLine("Failed to launch a worker process");
        // Released here and not with the launch, which its closure may keep for longer. The worker
        // goes before its slot, so the count does not fall while the worker still exists.
        launch.worker.reset();
        launch.slot.reset();
        return;
    }
    queueAddWorker(std::move(launch.worker), std::move(*launch.slot));
}

// Worker and slot travel as one entry, so the worker counts towards the limits until that entry is
// erased. It starts without a group.
void HostRuntime::queueAddWorker(std::unique_ptr<WorkerSuperprocess> worker, WorkerSlot slot)
{
    callOnMessageThread(
        [this, added = RunningWorker{std::move(worker), std::move(slot), nullptr}]() mutable {
            addWorker(std::move(added));
        });
}

void HostRuntime::addWorker(RunningWorker worker)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    // Lost before it was added: its removal found nothing to remove, and its slot goes with
    // it here.
    if (worker.process->isConnectionLost())
    {
        updateProcessGroupForeground();
        return;
    }
    workers.push_back(std::move(worker));
    // timerCallback stops the timer when no workers are left, so a new one has to start it again,
    // though only if watching had begun before.
    if (foregroundWatched)
        startForegroundTimer();
    updateProcessGroupForeground();
    for (auto& each : workers)
        each.process->sendKeyboardEnabled(keyboardEnabled);
}

// Compares addresses without following the pointer. A worker lost before it was added is not
// found, and addWorker deals with it.
void HostRuntime::removeWorker(WorkerSuperprocess* worker)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    const auto found = std::find_if(workers.begin(), workers.end(), [worker](const auto& each) {
        return each.process.get() == worker;
    });
    if (found != workers.end())
        workers.erase(found);
    updateProcessGroupForeground();
}

void HostRuntime::setKeyboardEnabled(bool enabled)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    logLine("setKeyboardEnabled: ", int(enabled));
    if (enabled != keyboardEnabled)
    {
        keyboardEnabled = enabled;
        for (auto& worker : workers)
            worker.process->sendKeyboardEnabled(enabled);
    }
    // Done even when the value has not changed; with no keys held it reports nothing. The releases
    // still reach the web app, because forwardKey does not look at the flag, while handleRawKey
    // already turns new keys away.
    if (!keyboardEnabled && rawKeyboard != nullptr)
        rawKeyboard->releaseAll();
}

// Sends the current answer to every worker on each call, changed or not, which is how a newly
// added worker gets its first one.
void HostRuntime::updateProcessGroupForeground()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    printLine("updateProcessGroupForeground: dAlwaysOnTop = ", int(foreground.alwaysOnTop()),
              ", dIsAnyForeground = ", int(foreground.anyForeground()),
              ", IsAnyProcessWindowForeground = ", int(foreground.anyOwnWindowForeground()),
              ", numSuperprocs = ", workers.size());
    const bool shouldStayOnTop = foreground.shouldStayOnTop();
    for (auto& worker : workers)
        worker.process->sendShouldStayOnTop(shouldStayOnTop);
}

// The call is taken by value and moved on, so it may own things that cannot be copied, such as the
// worker in queueAddWorker.
void HostRuntime::callOnMessageThread(UniqueFunction call)
{
    environment.callOnMessageThread(std::move(call));
}

juce::PropertiesFile& HostRuntime::getUserSettings()
{
    return environment.settings();
}
} // namespace vadezi
