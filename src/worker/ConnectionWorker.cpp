/*
 * Work for the plug-in arrives as closures in two queues, a lock-free ring and a deque under a
 * mutex; a semaphore then wakes a small thread, whose triggerAsyncUpdate() lets
 * handleAsyncUpdate() run them on the message thread. The first closure loads the plug-in and ends
 * in install(), which publishes it, listens to it and starts the timer. After that the plug-in's
 * notifications raise atomic flags, and the timer turns them into delayed saves. Signed states are
 * verified before the plug-in sees them; one with an undecided key waits in a queue and hides the
 * editor until the trust store arrives.
 */
#include "worker/ConnectionWorker.h"

#include "base/Log.h"
#include "base/ThreadCheck.h"
#include "discovery/PluginSearchPath.h"
#include "platform/DesktopScale.h"
#include "platform/Display.h"
#include "protocol/JsonCodec.h"
#include "worker/DebugLog.h"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace vadezi
{
namespace
{
constexpr int timerPeriod = 50;
// Idle (no editor, no block since the last tick, nothing to report), the timer ticks once a
// second: the periodic state still goes out, and a change seen then is handled as before.
constexpr int idleTimerPeriod = 1000;
// Counted from the tick that found the change, and started anew by a later one. A change found at
// 0 ms is too young at the 50 ms tick and goes out around 100 or 150 ms.
constexpr auto dirtySaveDelay = std::chrono::milliseconds(100);
// Counted from the last save request of either kind, so a save after a change, or one the web app
// asked for, puts the periodic one off.
constexpr auto periodicSaveInterval = std::chrono::seconds(5);
constexpr auto foregroundReleaseDelay = std::chrono::milliseconds(200);
constexpr auto movedReportDelay = std::chrono::milliseconds(300);

bool sameBytes(const juce::MemoryBlock& block, std::span<const std::uint8_t> bytes)
{
    // An empty block or span may have a null data pointer, which memcmp must not be given even for
    // zero bytes.
    return block.getSize() == bytes.size() &&
           (bytes.empty() || std::memcmp(block.getData(), bytes.data(), bytes.size()) == 0);
}

// The source only serves the log line in showEditor().
struct EditorScale
{
    double scale;
    std::string source;
};

// The web app's scale for the editor, or else the desktop's as it is now.
EditorScale chooseEditorScale(std::optional<double> requested)
{
    if (requested.has_value())
        return {*requested, "openEditor"};
    auto desktop = platform::readDesktopScale();
    if (desktop.source.empty())
        return {desktop.scale, "default"};
    return {desktop.scale, "desktop: " + desktop.source};
}
} // namespace

// Members are built in the order the header declares them: callbacks before processing, and
// processing before the reporter that reads its statistics. The initializers may throw; the wake
// thread starts only in the body, so no running thread is left behind then.
ConnectionWorker::ConnectionWorker(const juce::PluginDescription& pluginDescription, int blockSize,
                                   int rate, std::span<const std::uint8_t> keySeed,
                                   Callbacks workerCallbacks)
    : callbacks(std::move(workerCallbacks)),
      processing(blockSize, rate, [this](int latency) { callbacks.onSamplesLatency(latency); }),
      statsReporter(
          processing.statistics(),
          [this] { return plugin != nullptr ? plugin->getLatencySamples() : 0; },
          [this](protocol::WorkerStats stats) { callbacks.onStats(std::move(stats)); }),
      stateIntegrity(keySeed)
{
    debugLog("Loading plugin %s from %s", pluginDescription.name.toRawUTF8(),
             pluginDescription.fileOrIdentifier.toRawUTF8());

    // triggerAsyncUpdate() posts a system message and may block or allocate, so the realtime
    // thread only releases the semaphore and this thread makes the call. Several triggers may
    // merge into one update, which is enough because handleAsyncUpdate() empties both queues.
    wakeThread = std::thread([this] {
        for (;;)
        {
            triggerAsyncUpdateSema.acquire();
            if (stopWakeThread)
                return;
            triggerAsyncUpdate();
        }
    });
    // Stored before the task is queued, since loadPlugin() reads it on the message thread.
    description = pluginDescription;
    UniqueFunction load([this] { loadPlugin(); });
    [[maybe_unused]] const bool queued = tryPost(load);
    jassert(queued); // the ring is still empty
}

ConnectionWorker::~ConnectionWorker()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    stopTimer();
    // The window goes before the plug-in, because a JUCE editor must not outlive its processor.
    window.reset();
    callbacks.onForegroundChanged(false);
    // The processor lets go of the instance and its parameters while they still exist.
    processing.withdraw();
    if (plugin != nullptr)
        plugin->removeListener(this);
    plugin.reset();
    // Raised before the release, so that the thread finds it set when it wakes and ends instead of
    // triggering again.
    stopWakeThread = true;
    triggerAsyncUpdateSema.release();
    wakeThread.join();
    // Only after the join: until then the wake thread could still trigger another update.
    cancelPendingUpdate();
}

void ConnectionWorker::post(UniqueFunction task)
{
    {
        const std::lock_guard guard(otherTasksLock);
        otherTasks.push_back(std::move(task));
    }
    // Released after the push; a wake that came first could find the queues empty, and nothing
    // would announce the task.
    triggerAsyncUpdateSema.release();
}

bool ConnectionWorker::tryPost(UniqueFunction& task)
{
    // With 100 tasks waiting, ticket 100 meets slot 0 again, whose sequence is still 1, and the
    // push is refused. Popping that slot sets it to 100, which frees it for this ticket.
    if (!realtimeTasks.tryPush(task))
        return false;
    triggerAsyncUpdateSema.release();
    return true;
}

void ConnectionWorker::handleAsyncUpdate()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    if (quickTicksWanted.exchange(false))
        tickQuickly();
    for (;;)
    {
        // The ring is asked again before each task from the deque, so a request from the realtime
        // thread overtakes what post() has queued. Order holds within a queue, not between the
        // two.
        UniqueFunction task;
        if (!realtimeTasks.tryPop(task))
        {
            // Held only while the task is taken out. A running task may call post() itself, which
            // would deadlock on this mutex.
            const std::lock_guard guard(otherTasksLock);
            if (otherTasks.empty())
                return;
            task = std::move(otherTasks.front());
            otherTasks.pop_front();
        }
        runTask(task);
    }
}

void ConnectionWorker::runTask(UniqueFunction& task)
{
    // A task may call into the plug-in (its state, for one); what it throws ends that task,
    // not the worker.
    try
    {
        task();
    }
    catch (const std::exception& error)
    {
        logLine("A worker task failed: ", escapeForLog(error.what()));
    }
    catch (...)
    {
        logLine("A worker task failed on an unknown exception");
    }
}

void ConnectionWorker::loadPlugin()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    if (formatManager == nullptr)
    {
        formatManager = std::make_unique<juce::AudioPluginFormatManager>();
        formatManager->addFormat(new juce::VST3PluginFormat());
        formatManager->addFormat(new juce::VSTPluginFormat());
        // LV2's format reads every LV2 folder when it is made, which takes tens of
        // milliseconds: only a worker that loads an LV2 plug-in makes it.
        if (description.pluginFormatName == "LV2")
        {
            // The manager takes ownership of the format; the plain pointer stays usable because
            // the manager lives as long as the worker. The folders are read before the instance is
            // asked for below.
            auto* lv2 = new juce::LV2PluginFormat();
            formatManager->addFormat(lv2);
            PluginSearchPath::readIntoLv2Format(
                *lv2, PluginSearchPath::forFormat("LV2", PluginSearchPath::storedSettings()));
        }
    }
    // These are just the values the instance is created with; the session's own rate and block
    // size went to the BlockProcessor in the constructor.
    formatManager->createPluginInstanceAsync(
        description, 44100.0, 1024,
        [this](std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error) {
            // The details stay in the log. install() gets the null instance too and sends the web
            // app a general error.
            if (instance == nullptr)
                logLine("Failed to load plug-in ",
                        escapeForLog(description.fileOrIdentifier.toStdString()), ": ",
                        escapeForLog(error.toStdString()));
            install(std::move(instance));
        });
}

void ConnectionWorker::install(std::unique_ptr<juce::AudioPluginInstance> instance)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    // After a failed load the timer never starts and plugin stays null, so later editor, save and
    // load tasks return without effect.
    if (instance == nullptr)
    {
        callbacks.onError(protocol::errors::failedToInitializePlugin);
        return;
    }

    plugin = std::move(instance);
    parameters = BlockProcessor::parametersByIndex(*plugin);
    processing.publish(*plugin, parameters);

    lastChangeTime = Clock::now();
    // The result is ignored: the values the plug-in starts with are the baseline, not a change to
    // save.
    refreshValueCache();
    // Only now: the plug-in may notify from any thread, and the notifications read what was
    // filled in above.
    plugin->addListener(this);
    callbacks.onLoaded();
    loadedTime = Clock::now();
    startTimer(timerPeriod);
}

bool ConnectionWorker::refreshValueCache()
{
    // The sizes differ only on the first call, which fills the cache and returns true. A plug-in
    // without parameters has equal sizes of 0 from the start and returns false.
    if (valueCache.size() == parameters.size())
    {
        // The loop runs to the end even after a difference, since the whole cache has to be
        // brought up to date.
        bool changed = false;
        for (std::size_t i = 0; i < parameters.size(); ++i)
            if (parameters[i] != nullptr)
            {
                const auto value = parameters[i]->getValue();
                changed = changed || BlockProcessor::differs(value, valueCache[i]);
                valueCache[i] = value;
            }
        return changed;
    }
    valueCache.assign(parameters.size(), 0.0f);
    for (std::size_t i = 0; i < parameters.size(); ++i)
        if (parameters[i] != nullptr)
            valueCache[i] = parameters[i]->getValue();
    return true;
}

void ConnectionWorker::markDirty()
{
    // Changes that keep coming push the save back until they pause; the periodic save still goes
    // out meanwhile.
    lastChangeTime = Clock::now();
    stateDirty = true;
}

void ConnectionWorker::timerCallback()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    // The plug-in's notifications only raise flags; the values are compared here, on the
    // message thread, once no gesture is in progress.
    if (gesturesActive.load() <= 0 && parameterValuesChanged.exchange(false))
    {
        // Taken into a variable first. Inside the condition below, a changed value would skip the
        // exchange and leave the flag up.
        const bool infoChanged = parameterInfoChanged.exchange(false);
        if (refreshValueCache() || infoChanged)
            markDirty();
    }

    if (window != nullptr)
        window->checkPosition();

    const auto now = Clock::now();
    if (stateDirty && now - lastChangeTime.load() > dirtySaveDelay)
        saveStateSoon(false);
    // A save requested just above has moved lastSaveRequestTime up to now, so one tick does not
    // request both.
    if (now - lastSaveRequestTime.load() > periodicSaveInterval)
        saveStateSoon(true);
    if (movedPending && now - movedTime.load() > movedReportDelay)
        post([this] {
            // Checked again when the task runs, because the editor may have been dismissed since.
            // A window dragged away and back to the reported place sends nothing.
            if (movedPending.exchange(false) && lastPosition != reportedPosition)
            {
                reportedPosition = lastPosition;
                callbacks.onEditorMoved(lastPosition.x, lastPosition.y);
            }
        });
    if (pendingForegroundRelease && now - loadedTime.load() > foregroundReleaseDelay)
    {
        pendingForegroundRelease = false;
        post([this] { callbacks.onForegroundChanged(false); });
    }

    const auto blocks = processing.blocksProcessed();
    // Whatever still needs a timely tick keeps the timer at 50 ms; an existing window counts even
    // while hidden.
    const bool busy = window != nullptr || blocks != blocksAtLastTick || stateDirty ||
                      movedPending || pendingForegroundRelease || gesturesActive.load() > 0 ||
                      parameterValuesChanged;
    blocksAtLastTick = blocks;
    idleTicks = !busy;
    // startTimer() restarts the countdown, so it is called only when the period changes.
    if (const int period = busy ? timerPeriod : idleTimerPeriod; getTimerInterval() != period)
        startTimer(period);
}

void ConnectionWorker::tickQuickly()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    idleTicks = false;
    if (getTimerInterval() != timerPeriod)
        startTimer(timerPeriod);
}

// Callers raise parameterValuesChanged first, so that the quick tick asked for here finds it.
void ConnectionWorker::noteChange()
{
    // Any thread, the realtime one included: no lock, only the wake thread's semaphore, and
    // that once until the message thread has acted on it.
    if (idleTicks.load() && !quickTicksWanted.exchange(true))
        triggerAsyncUpdateSema.release();
}

void ConnectionWorker::audioProcessorParameterChanged(juce::AudioProcessor* processor, int, float)
{
    // Changes reported while a state is being loaded are the load's own effect and must not lead
    // to a save.
    if (processor == processing.publishedInstance() && !isLoadingState)
    {
        parameterValuesChanged = true;
        noteChange();
    }
}

void ConnectionWorker::audioProcessorChanged(juce::AudioProcessor* processor,
                                             const ChangeDetails& details)
{
    // Ahead of the test below, so that a latency change during a state load is noted too.
    if (details.latencyChanged)
        processing.noteLatencyChanged();
    if (processor != processing.publishedInstance() || isLoadingState)
        return;
    // The timer looks at this flag only once parameterValuesChanged is up, so that one is raised
    // last, and also when no value changed.
    if (details.parameterInfoChanged)
        parameterInfoChanged = true;
    parameterValuesChanged = true;
    noteChange();
}

void ConnectionWorker::audioProcessorParameterChangeGestureBegin(juce::AudioProcessor* processor,
                                                                 int index)
{
    if (processor != processing.publishedInstance())
        return;
    // A count, since gestures may overlap: with two parameters held and one let go it is 1, and
    // the comparison still waits.
    ++gesturesActive;
    if (index >= 0 && std::size_t(index) < parameters.size() && parameters[std::size_t(index)])
        callbacks.onParameterTouched(
            {index, parameters[std::size_t(index)]->getName(128).toStdString()});
}

void ConnectionWorker::audioProcessorParameterChangeGestureEnd(juce::AudioProcessor* processor, int)
{
    if (processor != processing.publishedInstance())
        return;
    --gesturesActive;
    // Raised even if no parameter change was reported, so that the next tick compares the values
    // the gesture left behind.
    parameterValuesChanged = true;
    noteChange();
}

void ConnectionWorker::setAlwaysOnTop(bool value)
{
    post([this, value] {
        if (value == alwaysOnTop)
            return;
        alwaysOnTop = value;
        applyWindowVisibility();
    });
}

bool ConnectionWorker::requestEditorOpen(std::optional<juce::Point<int>> position,
                                         std::optional<double> scale)
{
    // Checked on the caller's thread, where the exception reaches the caller; thrown inside the
    // task it would only be logged.
    protocol::checkEditorScale(scale);
    UniqueFunction task([this, position, scale] { showEditor(position, scale); });
    return tryPost(task);
}

bool ConnectionWorker::requestEditorClose()
{
    UniqueFunction task([this] { dismissEditor(); });
    return tryPost(task);
}

void ConnectionWorker::closeEditor()
{
    // Later: the window calls this from its constructor.
    post([this] { dismissEditor(); });
}

void ConnectionWorker::dismissEditor()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    callbacks.onForegroundChanged(false);
    window.reset();
    // A move still waiting for its report is news of a window that is gone.
    movedPending = false;
}

void ConnectionWorker::showEditor(std::optional<juce::Point<int>> position,
                                  std::optional<double> scale)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    // A request that runs before the plug-in has loaded is dropped, not kept for later.
    if (plugin == nullptr)
        return;
    if (!platform::hasDisplay())
    {
        logLine("Cannot open the plug-in's editor: there is no display");
        return;
    }
    if (window == nullptr)
    {
        callbacks.onForegroundChanged(true);
        const auto chosen = chooseEditorScale(scale);
        logLine("Editor scale ", chosen.scale, " (", chosen.source, ')');
        window = std::make_unique<PluginWindow>(*plugin, static_cast<PluginWindow::Owner&>(*this),
                                                position, chosen.scale);
        tickQuickly();
        // setKeyboardEnabled() reaches only an existing window, so a new one is given the
        // remembered value.
        window->setKeyboardCaptureMode(keyboardEnabled, false);
    }
    else if (window->isVisible() && window->isAlwaysOnTop())
        window->toFront(true);
    // Hides the new window again if the host does not want it on top or a trust question is open.
    applyWindowVisibility();
}

void ConnectionWorker::applyWindowVisibility()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    if (window == nullptr)
        return;
    // The window is hidden, not destroyed, so the editor comes back as it was once both conditions
    // allow it.
    if (!alwaysOnTop || trustPromptPending)
    {
        window->stopActivationPoller();
        callbacks.onForegroundChanged(false);
        window->setVisible(false);
        return;
    }
    // Already as wanted: going on would pull the window to the front and take the focus at every
    // call.
    if (window->isVisible() && window->isAlwaysOnTop())
        return;
    // A hidden window is put back by the window manager where its frame was, and JUCE takes
    // that for the window's own place: shown from there it would creep up and left by the
    // frame's size. It shows where it last was on screen.
    if (!window->isVisible())
        window->setTopLeftPosition(lastPosition);
    callbacks.onForegroundChanged(true);
    window->setVisible(true);
    window->setAlwaysOnTop(true);
    window->toFront(true);
    window->startActivationPoller();
}

void ConnectionWorker::editorOpenedAt(juce::Point<int> topLeft)
{
    lastPosition = topLeft;
    reportedPosition = topLeft;
    // Moves made while the window was being placed are not the user's.
    movedPending = false;
    callbacks.onEditorMoved(topLeft.x, topLeft.y);
}

void ConnectionWorker::editorMoved(juce::Point<int> topLeft)
{
    // A repeated report of the same place must not start the wait for the move report anew.
    if (topLeft == lastPosition)
        return;
    lastPosition = topLeft;
    movedTime = Clock::now();
    movedPending = true;
    tickQuickly();
}

void ConnectionWorker::editorCloseButtonPressed()
{
    callbacks.onEditorClosed();
    // The button's handler runs inside the window, so the window is destroyed by a later task and
    // not here.
    closeEditor();
}

void ConnectionWorker::claimForeground(bool claim)
{
    callbacks.onForegroundChanged(claim);
}

void ConnectionWorker::setKeyboardEnabled(bool value)
{
    post([this, value] {
        keyboardEnabled = value;
        if (window != nullptr)
            window->setKeyboardCaptureMode(value, false);
    });
}

void ConnectionWorker::showKeyboardActivity()
{
    post([this] {
        if (window != nullptr)
            window->showKeyboardActivity();
    });
}

void ConnectionWorker::keyboardSwitched(bool enabled)
{
    callbacks.onKeyboardEnabled(enabled);
}

void ConnectionWorker::saveStateSoon(bool periodic)
{
    // Lowered at the request, not after the save, so that a change found in between marks the
    // state dirty again and gets its own save.
    stateDirty = false;
    lastSaveRequestTime = Clock::now();
    // Posted even though this is the message thread: run as a task, the save has runTask() to
    // catch what the plug-in throws.
    post([this, periodic] { saveStateNow(periodic); });
}

bool ConnectionWorker::requestStateSave()
{
    UniqueFunction task([this] { saveStateNow(false); });
    // A refused request leaves stateDirty as it was, so the timer still saves a pending change.
    if (!tryPost(task))
        return false;
    stateDirty = false;
    lastSaveRequestTime = Clock::now();
    return true;
}

bool ConnectionWorker::requestStateLoad(std::string encodedEnvelope)
{
    // The text moves into the task, so that decoding and freeing it fall to the message thread.
    UniqueFunction task([this, encoded = std::move(encodedEnvelope)]() mutable {
        loadEncodedState(encoded);
        encoded = {};
    });
    return tryPost(task);
}

bool ConnectionWorker::requestLargeMessage(std::string request)
{
    UniqueFunction task([this, text = std::move(request)]() mutable {
        try
        {
            const auto parsed = protocol::parseJson(text);
            text = {};
            using protocol::convertMessage;
            // The operation is read on its own first, and anything but a loadState is turned away
            // before the state is extracted.
            if (convertMessage<protocol::ClientControlMessage>(parsed).op !=
                protocol::ClientOp::loadState)
                throw std::runtime_error(std::string(protocol::errors::onlyStatesAreLarge));
            loadEncodedState(convertMessage<protocol::EncodedStateMessage>(parsed).encodedState);
        }
        catch (const std::exception& error)
        {
            // Caught here because runTask() would only log it, and the web app is owed an answer.
            callbacks.onError(error.what());
        }
    });
    return tryPost(task);
}

bool ConnectionWorker::requestStatsInterval(int interval)
{
    protocol::checkStatsInterval(interval);
    UniqueFunction task([this, interval] { statsReporter.setInterval(interval); });
    return tryPost(task);
}

void ConnectionWorker::loadEncodedState(std::string_view encodedEnvelope)
{
    auto envelope = fromBase64Lenient(encodedEnvelope);
    // False means that the envelope waits for a trust decision; with 32 waiting already, the new
    // one is dropped and the older ones keep their places.
    if (loadStateEnvelope(envelope))
        return;
    if (pendingStates.size() >= maxPendingStates)
        logLine("WARNING: refusing to load VST state: ", maxPendingStates,
                " states are already waiting for a trust decision");
    else
        pendingStates.push_back(std::move(envelope));
}

void ConnectionWorker::requestTrustResolution(std::unique_ptr<juce::XmlElement> trustStore)
{
    // The task dereferences the store, so it must not be null.
    post([this, store = std::move(trustStore)] { resolveTrust(*store); });
}

void ConnectionWorker::saveStateNow(bool periodic)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    if (plugin == nullptr)
        return;
    juce::MemoryBlock state;
    plugin->getStateInformation(state);
    // Raw states are compared, before signing. A parameter moved and put back before the save
    // gives the same bytes, and nothing is sent.
    if (state == lastState)
        return;
    logLine("Saving state! periodic=", int(periodic));
    lastState = state;
    const auto* bytes = static_cast<const std::uint8_t*>(state.getData());
    callbacks.onStateSaved(stateIntegrity.sign({bytes, state.getSize()}), periodic);
}

// True means the envelope is done with, whether loaded, refused or equal to the last state; false
// asks the caller to keep it.
bool ConnectionWorker::loadStateEnvelope(const Bytes& envelope)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    if (plugin == nullptr)
        return true;
    Bytes payload;
    try
    {
        payload = stateIntegrity.verify(envelope);
    }
    catch (const StateIntegrity::SignatureVerificationFailed&)
    {
        logLine("WARNING: refusing to load VST state with malformed signature");
        return true;
    }
    catch (const StateIntegrity::PublicKeyNotTrusted& untrusted)
    {
        if (untrusted.denylisted)
        {
            logLine("WARNING: refusing to load state signed by denylisted key");
            return true;
        }
        callbacks.onTrustQuery(untrusted.publicKey);
        // Set before the call below, which reads it to hide the editor and give up the foreground
        // while the question is open.
        trustPromptPending = true;
        applyWindowVisibility();
        return false;
    }

    if (sameBytes(lastState, payload))
    {
        logLine("Not reloading state equal to last saved state");
        return true;
    }
    logLine("Loading state!");
    // The loaded state counts as the last one, so the next save sends nothing if the plug-in
    // returns the same bytes.
    lastState.replaceAll(payload.data(), payload.size());
    isLoadingState = true;
    plugin->setStateInformation(payload.data(), int(payload.size()));
    // Still under the flag: the loaded values become the baseline, and the next comparison does
    // not take them for a change.
    refreshValueCache();
    isLoadingState = false;
    return true;
}

void ConnectionWorker::resolveTrust(const juce::XmlElement& trustStore)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    stateIntegrity.loadXml(trustStore);
    // Lowered before the loop, because loadStateEnvelope() raises it again if a waiting state has
    // another undecided key.
    trustPromptPending = false;
    while (!pendingStates.empty())
    {
        auto envelope = std::move(pendingStates.front());
        pendingStates.pop_front();
        if (!loadStateEnvelope(envelope))
        {
            // Put back at the front to keep the order. With A, B and C waiting and only B's key
            // undecided, A is loaded, B asks its question and C stays behind it.
            pendingStates.push_front(std::move(envelope));
            break;
        }
    }
    // Brings the editor back if no question is left and the host still wants it on top.
    applyWindowVisibility();
}
} // namespace vadezi
