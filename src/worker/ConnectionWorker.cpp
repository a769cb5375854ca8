#include "worker/ConnectionWorker.h"

#include "base/Log.h"
#include "platform/Display.h"
#include "protocol/JsonCodec.h"
#include "worker/DebugLog.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vadezi
{
namespace
{
constexpr int timerPeriod = 50;
constexpr auto wakeThreadPoll = std::chrono::milliseconds(100);
constexpr auto dirtySaveDelay = std::chrono::milliseconds(100);
constexpr auto periodicSaveInterval = std::chrono::seconds(5);
constexpr auto foregroundReleaseDelay = std::chrono::milliseconds(200);
constexpr auto movedReportDelay = std::chrono::milliseconds(300);

bool differs(float a, float b)
{
    return std::isnan(a) || std::isnan(b) || a != b;
}

// Where a bus's left, right and centre channels sit among all of the plug-in's channels on
// that side; -1 for a position the bus's layout does not have.
struct BusChannels
{
    int left;
    int right;
    int centre;
};

BusChannels busChannels(juce::AudioProcessor& processor, bool isInput, int bus)
{
    const auto layout = processor.getChannelLayoutOfBus(isInput, bus);
    const int first = processor.getChannelIndexInProcessBlockBuffer(isInput, bus, 0);
    const auto at = [&](juce::AudioChannelSet::ChannelType type) {
        const int index = layout.getChannelIndexForType(type);
        return index < 0 ? -1 : first + index;
    };
    return {at(juce::AudioChannelSet::left), at(juce::AudioChannelSet::right),
            at(juce::AudioChannelSet::centre)};
}

bool sameBytes(const juce::MemoryBlock& block, std::span<const std::uint8_t> bytes)
{
    return block.getSize() == bytes.size() &&
           (bytes.empty() || std::memcmp(block.getData(), bytes.data(), bytes.size()) == 0);
}
} // namespace

ConnectionWorker::ConnectionWorker(const juce::PluginDescription& pluginDescription, int blockSize,
                                   int rate, std::span<const std::uint8_t> keySeed,
                                   Callbacks workerCallbacks)
    : bufferSize(blockSize), sampleRate(rate), callbacks(std::move(workerCallbacks)),
      stateIntegrity(keySeed)
{
    protocol::checkAudioSettings(bufferSize, sampleRate);
    for (int note = 0; note < 128; ++note)
        resetMidi.addEvent(juce::MidiMessage::noteOff(1, note, std::uint8_t(64)), 0);
    // Room for a full block of events, so that MIDI does not allocate on the audio thread.
    midiIn.ensureSize(ShmMessage::maxMidiEvents * 16);
    midiOut.ensureSize(ShmMessage::maxMidiEvents * 16);
    debugLog("Loading plugin %s from %s", pluginDescription.name.toRawUTF8(),
             pluginDescription.fileOrIdentifier.toRawUTF8());

    wakeThread = std::thread([this] {
        while (!stopWakeThread)
            if (triggerAsyncUpdateSema.try_acquire_for(wakeThreadPoll) && !stopWakeThread)
                triggerAsyncUpdate();
    });
    description = pluginDescription;
    UniqueFunction load([this] { loadPlugin(); });
    [[maybe_unused]] const bool queued = tryPost(load);
    jassert(queued); // the ring is still empty
}

ConnectionWorker::~ConnectionWorker()
{
    stopTimer();
    window.reset();
    callbacks.onForegroundChanged(false);
    publishedPlugin = nullptr;
    if (plugin != nullptr)
        plugin->removeListener(this);
    plugin.reset();
    stopWakeThread = true;
    triggerAsyncUpdateSema.release();
    wakeThread.join();
    cancelPendingUpdate();
}

void ConnectionWorker::post(UniqueFunction task)
{
    {
        const std::lock_guard guard(otherTasksLock);
        otherTasks.push_back(std::move(task));
    }
    triggerAsyncUpdateSema.release();
}

bool ConnectionWorker::tryPost(UniqueFunction& task)
{
    if (!realtimeTasks.tryPush(task))
        return false;
    triggerAsyncUpdateSema.release();
    return true;
}

void ConnectionWorker::handleAsyncUpdate()
{
    for (;;)
    {
        UniqueFunction task;
        if (!realtimeTasks.tryPop(task))
        {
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
    if (formatManager == nullptr)
    {
        formatManager = std::make_unique<juce::AudioPluginFormatManager>();
        formatManager->addDefaultFormats();
    }
    formatManager->createPluginInstanceAsync(
        description, 44100.0, 1024,
        [this](std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error) {
            if (instance == nullptr)
                logLine("Failed to load plug-in ",
                        escapeForLog(description.fileOrIdentifier.toStdString()), ": ",
                        escapeForLog(error.toStdString()));
            install(std::move(instance));
        });
}

void ConnectionWorker::install(std::unique_ptr<juce::AudioPluginInstance> instance)
{
    if (instance == nullptr)
    {
        callbacks.onError(protocol::errors::failedToInitializePlugin);
        return;
    }

    instance->setProcessingPrecision(juce::AudioProcessor::singlePrecision);
    instance->enableAllBuses();
    instance->setNonRealtime(false);
    instance->setPlayHead(&playhead);
    instance->setPlayConfigDetails(2, 2, sampleRate, bufferSize);
    instance->prepareToPlay(sampleRate, bufferSize);

    int largestIndex = 0;
    for (auto* parameter : instance->getParameters())
        largestIndex = std::max(largestIndex, parameter->getParameterIndex());
    parameters.assign(std::size_t(largestIndex) + 1, nullptr);
    for (auto* parameter : instance->getParameters())
        if (parameter->getParameterIndex() >= 0)
            parameters[std::size_t(parameter->getParameterIndex())] = parameter;

    plugin = std::move(instance);
    publishedPlugin = plugin.get();

    lastChangeTime = Clock::now();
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
    if (valueCache.size() == parameters.size())
    {
        bool changed = false;
        for (std::size_t i = 0; i < parameters.size(); ++i)
            if (parameters[i] != nullptr)
            {
                const auto value = parameters[i]->getValue();
                changed = changed || differs(value, valueCache[i]);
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
    lastChangeTime = Clock::now();
    stateDirty = true;
}

void ConnectionWorker::timerCallback()
{
    // The plug-in's notifications only raise flags; the values are compared here, on the
    // message thread, once no gesture is in progress.
    if (gesturesActive.load() <= 0 && parameterValuesChanged.exchange(false))
    {
        const bool infoChanged = parameterInfoChanged.exchange(false);
        if (refreshValueCache() || infoChanged)
            markDirty();
    }

    if (window != nullptr)
        window->checkPosition();

    const auto now = Clock::now();
    if (stateDirty && now - lastChangeTime.load() > dirtySaveDelay)
        saveStateSoon(false);
    if (now - lastSaveRequestTime.load() > periodicSaveInterval)
        saveStateSoon(true);
    if (movedPending && now - movedTime.load() > movedReportDelay)
        post([this] {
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
}

void ConnectionWorker::audioProcessorParameterChanged(juce::AudioProcessor* processor, int, float)
{
    if (processor == publishedPlugin.load() && !isLoadingState)
        parameterValuesChanged = true;
}

void ConnectionWorker::audioProcessorChanged(juce::AudioProcessor* processor,
                                             const ChangeDetails& details)
{
    if (details.latencyChanged)
        latencyChanged = true;
    if (processor != publishedPlugin.load() || isLoadingState)
        return;
    if (details.parameterInfoChanged)
        parameterInfoChanged = true;
    parameterValuesChanged = true;
}

void ConnectionWorker::audioProcessorParameterChangeGestureBegin(juce::AudioProcessor* processor,
                                                                 int index)
{
    if (processor != publishedPlugin.load())
        return;
    ++gesturesActive;
    if (index >= 0 && std::size_t(index) < parameters.size() && parameters[std::size_t(index)])
        callbacks.onParameterTouched(
            {index, parameters[std::size_t(index)]->getName(128).toStdString()});
}

void ConnectionWorker::audioProcessorParameterChangeGestureEnd(juce::AudioProcessor* processor, int)
{
    if (processor != publishedPlugin.load())
        return;
    --gesturesActive;
    parameterValuesChanged = true;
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

bool ConnectionWorker::requestEditorOpen(std::optional<juce::Point<int>> position)
{
    UniqueFunction task([this, position] { showEditor(position); });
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
    callbacks.onForegroundChanged(false);
    window.reset();
    // A move still waiting for its report is news of a window that is gone.
    movedPending = false;
}

void ConnectionWorker::showEditor(std::optional<juce::Point<int>> position)
{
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
        window = std::make_unique<PluginWindow>(*plugin, static_cast<PluginWindow::Owner&>(*this),
                                                position);
        window->setKeyboardCaptureMode(keyboardEnabled, false);
        // A plug-in without an editor leaves an empty window, which the close queued by its
        // constructor removes; it is never shown.
        if (!window->hasEditor())
            return;
    }
    else if (window->isVisible() && window->isAlwaysOnTop())
        window->toFront(true);
    applyWindowVisibility();
}

void ConnectionWorker::applyWindowVisibility()
{
    if (window == nullptr || !window->hasEditor())
        return;
    if (!alwaysOnTop || trustPromptPending)
    {
        window->stopActivationPoller();
        callbacks.onForegroundChanged(false);
        window->setVisible(false);
        return;
    }
    if (window->isVisible() && window->isAlwaysOnTop())
        return;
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
    if (topLeft == lastPosition)
        return;
    lastPosition = topLeft;
    movedTime = Clock::now();
    movedPending = true;
}

void ConnectionWorker::editorCloseButtonPressed()
{
    callbacks.onEditorClosed();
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

void ConnectionWorker::handleShmMessage(ShmMessage& message)
{
    switch (message.messageType)
    {
    case ShmMessage::transportUpdate:
        setTransport(message);
        break;
    case ShmMessage::audioBlock:
        processAudioBlock(message.block, message.resetRequested);
        message.resetRequested = false;
        break;
    default:
        throw std::runtime_error("Bad block type");
    }
}

void ConnectionWorker::setTransport(ShmMessage& message)
{
    auto* instance = publishedPlugin.load();
    if (instance == nullptr)
        return;
    const auto& t = message.transport;
    debugLog("setTransport\n  bpm:       %f\n  signature: %d/%d\n  position:  %lld\n"
             "  loop:      [%lld, %lld] %s\n  playing:   %s\n  recording: %s",
             double(t.bpm), t.beatNumerator, t.beatDenominator, (long long)t.samplePosition,
             (long long)t.sampleLoopStart, (long long)t.sampleLoopEnd, t.looping ? "on" : "off",
             t.playing ? "yes" : "no", t.recording ? "yes" : "no");
    playhead.applyTransport(t, sampleRate);
    message.samplesLatency = instance->getLatencySamples();
}

void ConnectionWorker::processAudioBlock(ShmMessage::ShmAudioBlock& block, bool reset)
{
    auto* instance = publishedPlugin.load();
    if (instance == nullptr)
        return;

    if (latencyChanged.exchange(false))
        callbacks.onSamplesLatency(instance->getLatencySamples());

    const auto samples = block.numSamplesPerChannel;
    const auto stride = block.parameterSampleStride;
    if (samples < 1 || std::int64_t(samples) > std::int64_t(bufferSize))
        throw std::runtime_error("block.numSamplesPerChannel must be between 1 and bufferSize");
    if (stride < 1 || stride > samples)
        throw std::runtime_error(
            "block.parameterSampleStride must be between 1 and block.numSamplesPerChannel");
    if (samples % stride != 0)
        throw std::runtime_error(
            "block.numSamplesPerChannel must be divisible by block.parameterSampleStride");

    if (int(block.numInputs) != lastNumInputs || int(block.numOutputs) != lastNumOutputs)
        configureBuses(int(block.numInputs), int(block.numOutputs));

    const int channels =
        std::max(instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
    // The reset block needs 64 samples even when the worker's blocks are shorter.
    const int workSamples = std::max(bufferSize, resetBlockSamples);
    if (workBuffer.getNumChannels() < channels || workBuffer.getNumSamples() < workSamples)
        workBuffer.setSize(std::max(channels, workBuffer.getNumChannels()), workSamples);

    if (reset)
    {
        juce::AudioBuffer<float> resetView(workBuffer.getArrayOfWritePointers(),
                                           workBuffer.getNumChannels(), resetBlockSamples);
        // Into the preallocated input buffer: a copy of the note-offs would allocate here.
        midiIn.clear();
        midiIn.addEvents(resetMidi, 0, -1, 0);
        instance->processBlock(resetView, midiIn);
        instance->reset();
    }

    // Cut the block wherever any automation changes value from one tick to the next.
    const int ticks = int(samples / stride);
    int runStart = 0;
    for (int tick = 0; tick < ticks; ++tick)
    {
        bool boundary = tick == ticks - 1;
        for (std::uint32_t a = 0; a < block.numParameterAutomations && !boundary; ++a)
        {
            const auto* values = block.parameterAutomations[a].values;
            boundary = differs(values[tick], values[tick + 1]);
        }
        if (boundary)
        {
            processSubBlock(block, runStart * int(stride), (tick + 1 - runStart) * int(stride));
            runStart = tick + 1;
        }
    }

    block.numMidiEvents = 0;
    for (const auto metadata : midiOut)
    {
        if (block.numMidiEvents == ShmMessage::maxMidiEvents)
            break;
        if (metadata.numBytes > int(ShmMessage::maxMidiEventBytes))
            continue;
        auto& event = block.midiEvents[block.numMidiEvents++];
        event.sampleOffset = metadata.samplePosition;
        event.length = std::uint8_t(metadata.numBytes);
        std::memcpy(event.data, metadata.data, std::size_t(metadata.numBytes));
    }
    midiOut.clear();
}

void ConnectionWorker::configureBuses(int numInputs, int numOutputs)
{
    auto& instance = *plugin;
    lastNumInputs = numInputs;
    lastNumOutputs = numOutputs;
    // A prepared plug-in may refuse layout changes (VST3 changes buses only while inactive),
    // which would leave buses beyond the main ones silent: change them unprepared.
    instance.releaseResources();
    for (const bool isInput : {false, true})
    {
        const int wanted = isInput ? numInputs : numOutputs;
        while (instance.getBusCount(isInput) < wanted && instance.addBus(isInput))
        {
        }
        while (instance.getBusCount(isInput) > wanted && instance.removeBus(isInput))
        {
        }
        for (int bus = 0; bus < instance.getBusCount(isInput); ++bus)
            instance.setChannelLayoutOfBus(isInput, bus, juce::AudioChannelSet::stereo());
    }
    instance.enableAllBuses();
    instance.prepareToPlay(sampleRate, bufferSize);
}

void ConnectionWorker::processSubBlock(ShmMessage::ShmAudioBlock& block, int pos, int len)
{
    auto& instance = *plugin;
    const auto stride = int(block.parameterSampleStride);

    for (std::uint32_t a = 0; a < block.numParameterAutomations; ++a)
    {
        const auto& automation = block.parameterAutomations[a];
        if (automation.parameterIndex < parameters.size() &&
            parameters[automation.parameterIndex] != nullptr)
            parameters[automation.parameterIndex]->setValue(automation.values[pos / stride]);
    }

    const int inputBuses = std::min(int(block.numInputs), instance.getBusCount(true));
    for (int bus = 0; bus < inputBuses; ++bus)
    {
        const auto [left, right, centre] = busChannels(instance, true, bus);
        const float* blockLeft = block.audio[bus][0] + pos;
        const float* blockRight = block.audio[bus][1] + pos;
        if (left >= 0 && right >= 0)
        {
            workBuffer.copyFrom(left, 0, blockLeft, len);
            workBuffer.copyFrom(right, 0, blockRight, len);
        }
        else if (centre >= 0)
        {
            auto* out = workBuffer.getWritePointer(centre);
            for (int i = 0; i < len; ++i)
                out[i] = (blockLeft[i] + blockRight[i]) * 0.5f;
        }
    }

    midiIn.clear();
    for (std::uint32_t e = 0; e < block.numMidiEvents; ++e)
    {
        const auto& event = block.midiEvents[e];
        const auto offset = std::uint32_t(event.sampleOffset);
        if (offset >= std::uint32_t(pos) && offset < std::uint32_t(pos + len))
            midiIn.addEvent(event.data, event.length, int(offset) - pos);
    }

    juce::AudioBuffer<float> view(workBuffer.getArrayOfWritePointers(), workBuffer.getNumChannels(),
                                  len);
    instance.processBlock(view, midiIn);

    for (const auto metadata : midiIn)
    {
        if (metadata.samplePosition < 0)
            continue;
        if (metadata.samplePosition >= len)
            break;
        midiOut.addEvent(metadata.data, metadata.numBytes, metadata.samplePosition + pos);
    }

    const int outputBuses = std::min(int(block.numOutputs), instance.getBusCount(false));
    for (int bus = 0; bus < outputBuses; ++bus)
    {
        const auto [left, right, centre] = busChannels(instance, false, bus);
        float* blockLeft = block.audio[bus][0] + pos;
        float* blockRight = block.audio[bus][1] + pos;
        if (left >= 0 && right >= 0)
        {
            std::memcpy(blockLeft, workBuffer.getReadPointer(left),
                        sizeof(float) * std::size_t(len));
            std::memcpy(blockRight, workBuffer.getReadPointer(right),
                        sizeof(float) * std::size_t(len));
        }
        else if (centre >= 0)
        {
            const auto* in = workBuffer.getReadPointer(centre);
            for (int i = 0; i < len; ++i)
                blockLeft[i] = blockRight[i] = in[i] * 0.5f;
        }
    }

    playhead.advance(len, sampleRate);
}

void ConnectionWorker::saveStateSoon(bool periodic)
{
    stateDirty = false;
    lastSaveRequestTime = Clock::now();
    post([this, periodic] { saveStateNow(periodic); });
}

bool ConnectionWorker::requestStateSave()
{
    UniqueFunction task([this] { saveStateNow(false); });
    if (!tryPost(task))
        return false;
    stateDirty = false;
    lastSaveRequestTime = Clock::now();
    return true;
}

bool ConnectionWorker::requestStateLoad(std::string encodedEnvelope)
{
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
            if (convertMessage<protocol::ClientControlMessage>(parsed).op !=
                protocol::ClientOp::loadState)
                throw std::runtime_error(std::string(protocol::errors::onlyStatesAreLarge));
            loadEncodedState(convertMessage<protocol::EncodedStateMessage>(parsed).encodedState);
        }
        catch (const std::exception& error)
        {
            callbacks.onError(error.what());
        }
    });
    return tryPost(task);
}

void ConnectionWorker::loadEncodedState(std::string_view encodedEnvelope)
{
    auto envelope = fromBase64Lenient(encodedEnvelope);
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
    post([this, store = std::move(trustStore)] { resolveTrust(*store); });
}

void ConnectionWorker::saveStateNow(bool periodic)
{
    if (plugin == nullptr)
        return;
    juce::MemoryBlock state;
    plugin->getStateInformation(state);
    if (state == lastState)
        return;
    logLine("Saving state! periodic=", int(periodic));
    lastState = state;
    const auto* bytes = static_cast<const std::uint8_t*>(state.getData());
    callbacks.onStateSaved(stateIntegrity.sign({bytes, state.getSize()}), periodic);
}

bool ConnectionWorker::loadStateEnvelope(const Bytes& envelope)
{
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
    lastState.replaceAll(payload.data(), payload.size());
    isLoadingState = true;
    plugin->setStateInformation(payload.data(), int(payload.size()));
    refreshValueCache();
    isLoadingState = false;
    return true;
}

void ConnectionWorker::resolveTrust(const juce::XmlElement& trustStore)
{
    stateIntegrity.loadXml(trustStore);
    trustPromptPending = false;
    while (!pendingStates.empty())
    {
        auto envelope = std::move(pendingStates.front());
        pendingStates.pop_front();
        if (!loadStateEnvelope(envelope))
        {
            pendingStates.push_front(std::move(envelope));
            break;
        }
    }
    applyWindowVisibility();
}
} // namespace vadezi
