/*
 * Runs a plug-in over the messages it is handed and writes the results back into the same message.
 * handleShmMessage() sends transport updates to the playhead and audio blocks to
 * processAudioBlock(), which validates the block, adapts the buses and cuts the block into runs of
 * constant automation for processSubBlock(). Audio passes through workBuffer, which the plug-in
 * processes in place; MIDI enters through midiIn and collects in midiOut until the last run is
 * done. Until publish() has stored the handle, messages are accepted but reach no plug-in.
 */
#include "worker/BlockProcessor.h"

#include "base/ThreadCheck.h"
#include "protocol/ControlMessages.h"
#include "worker/DebugLog.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vadezi
{
namespace
{
// Where a bus's left, right and centre channels sit among all of the plug-in's channels on
// that side; -1 for a position the bus's layout does not have.
struct BusChannels
{
    int left;
    int right;
    int centre;
};

// Adds the bus's first channel in the process buffer to each position within its layout. For a
// stereo bus behind another stereo bus, first is 2, which gives left 2, right 3 and centre -1.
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
} // namespace

BlockProcessor::BlockProcessor(int blockSize, int rate, std::function<void(int)> latencyReport)
    : bufferSize(blockSize), sampleRate(rate), onSamplesLatency(std::move(latencyReport))
{
    protocol::checkAudioSettings(bufferSize, sampleRate);
    for (int note = 0; note < 128; ++note)
        resetMidi.addEvent(juce::MidiMessage::noteOff(1, note, std::uint8_t(64)), 0);
    // Room for a full block of events, so that MIDI does not allocate on the audio thread.
    midiIn.ensureSize(ShmMessage::maxMidiEvents * 16);
    midiOut.ensureSize(ShmMessage::maxMidiEvents * 16);
}

std::vector<juce::AudioProcessorParameter*> BlockProcessor::parametersByIndex(
    juce::AudioPluginInstance& instance)
{
    int largestIndex = 0;
    for (auto* parameter : instance.getParameters())
        largestIndex = std::max(largestIndex, parameter->getParameterIndex());
    // Sized by the largest index, not the number of parameters: indices 0, 1 and 3 give four
    // entries with a null at 2. With no parameters the result is a single null.
    std::vector<juce::AudioProcessorParameter*> parameters(std::size_t(largestIndex) + 1, nullptr);
    for (auto* parameter : instance.getParameters())
        if (parameter->getParameterIndex() >= 0)
            parameters[std::size_t(parameter->getParameterIndex())] = parameter;
    return parameters;
}

void BlockProcessor::publish(juce::AudioPluginInstance& plugin,
                             std::vector<juce::AudioProcessorParameter*> parameters)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    jassert(handle.load() == nullptr);
    plugin.setProcessingPrecision(juce::AudioProcessor::singlePrecision);
    plugin.enableAllBuses();
    plugin.setNonRealtime(false);
    // The plug-in keeps this pointer to a member, so it must not process after this object is
    // gone.
    plugin.setPlayHead(&playhead);
    plugin.setPlayConfigDetails(2, 2, sampleRate, bufferSize);
    plugin.prepareToPlay(sampleRate, bufferSize);
    instance.reset(new Instance{plugin, std::move(parameters)});
    // Stored last: as soon as the realtime thread sees the handle it may call the plug-in, which
    // has to be prepared by then.
    handle = instance.get();
}

void BlockProcessor::withdraw()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    // Cleared before the Instance is freed, so that later loads find null. A block already running
    // would still use the pointer it loaded, which is why processing must have stopped.
    handle = nullptr;
    instance.reset();
}

juce::AudioPluginInstance* BlockProcessor::publishedInstance() const
{
    const auto* current = handle.load();
    return current == nullptr ? nullptr : &current->plugin;
}

void BlockProcessor::handleShmMessage(ShmMessage& message)
{
    // Loaded once, so the whole message is handled with the same instance.
    const auto* current = handle.load();
    switch (message.messageType)
    {
    case ShmMessage::transportUpdate:
        if (current != nullptr)
            setTransport(current->plugin, message);
        break;
    case ShmMessage::audioBlock:
        if (current != nullptr)
        {
            // The block's whole stay with the plug-in, sub-blocks and bus changes included:
            // what the web app waits for beyond the transport.
            const auto start = std::chrono::steady_clock::now();
            processAudioBlock(*current, message.block, message.resetRequested);
            // The time the block lasts when played, the measure for the time taken: 480 samples at
            // 48000 Hz give 10,000,000 ns. The product needs 64 bits, since 480 * 1'000'000'000
            // already exceeds 32.
            const auto duration = std::chrono::nanoseconds(
                std::int64_t(message.block.numSamplesPerChannel) * 1'000'000'000 / sampleRate);
            blockStatistics.record(std::chrono::steady_clock::now() - start, duration);
        }
        // Cleared so that the next block does not repeat the reset. This and the count also happen
        // without a plug-in, but not when the block throws.
        message.resetRequested = false;
        processedBlocks.fetch_add(1, std::memory_order_relaxed);
        break;
    default:
        throw std::runtime_error("Bad block type");
    }
}

void BlockProcessor::setTransport(juce::AudioPluginInstance& plugin, ShmMessage& message)
{
    const auto& t = message.transport;
    debugLog("setTransport\n  bpm:       %f\n  signature: %d/%d\n  position:  %lld\n"
             "  loop:      [%lld, %lld] %s\n  playing:   %s\n  recording: %s",
             double(t.bpm), t.beatNumerator, t.beatDenominator, (long long)t.samplePosition,
             (long long)t.sampleLoopStart, (long long)t.sampleLoopEnd, t.looping ? "on" : "off",
             t.playing ? "yes" : "no", t.recording ? "yes" : "no");
    playhead.applyTransport(t, sampleRate);
    // The answer to a transport update: the sender learns the current latency from the same
    // message.
    message.samplesLatency = plugin.getLatencySamples();
}

void BlockProcessor::processAudioBlock(const Instance& current, ShmMessage::ShmAudioBlock& block,
                                       bool reset)
{
    auto& plugin = current.plugin;
    // The flag is cleared before the latency is read. A change reported in between sets it again
    // and is picked up by the next block; clearing it afterwards would lose that change.
    if (latencyChanged.exchange(false))
        onSamplesLatency(plugin.getLatencySamples());

    const auto samples = block.numSamplesPerChannel;
    const auto stride = block.parameterSampleStride;
    // These checks come before the numbers serve as lengths, offsets or divisors; a stride of 0
    // would otherwise divide by zero below.
    if (samples < 1 || std::int64_t(samples) > std::int64_t(bufferSize))
        throw std::runtime_error("block.numSamplesPerChannel must be between 1 and bufferSize");
    if (stride < 1 || stride > samples)
        throw std::runtime_error(
            "block.parameterSampleStride must be between 1 and block.numSamplesPerChannel");
    // A remainder would belong to no tick and stay unprocessed: 100 samples with a stride of 32
    // make 3 ticks, which cover only 96.
    if (samples % stride != 0)
        throw std::runtime_error(
            "block.numSamplesPerChannel must be divisible by block.parameterSampleStride");

    if (int(block.numInputs) != lastNumInputs || int(block.numOutputs) != lastNumOutputs)
        configureBuses(plugin, int(block.numInputs), int(block.numOutputs));

    // The plug-in reads its inputs from and writes its outputs to the same channels, so the buffer
    // needs the larger of the two counts.
    const int channels =
        std::max(plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());
    // The reset pass needs its 64 samples even when bufferSize is smaller, such as 32.
    const int workSamples = std::max(bufferSize, resetBlockSamples);
    if (workBuffer.getNumChannels() < channels || workBuffer.getNumSamples() < workSamples)
        workBuffer.setSize(std::max(channels, workBuffer.getNumChannels()), workSamples);

    // The reset pass runs ahead of the block's own audio. Its audio and MIDI output is not copied
    // to the block, and the playhead does not advance for it.
    if (reset)
    {
        juce::AudioBuffer<float> resetView(workBuffer.getArrayOfWritePointers(),
                                           workBuffer.getNumChannels(), resetBlockSamples);
        // Into the preallocated input buffer: a copy of the note-offs would allocate here.
        midiIn.clear();
        midiIn.addEvents(resetMidi, 0, -1, 0);
        plugin.processBlock(resetView, midiIn);
        plugin.reset();
    }

    // Cut the block wherever any automation changes value from one tick to the next.
    const int ticks = int(samples / stride);
    // With 128 samples, a stride of 32 and one automation of values v, v, w, w, the change after
    // tick 1 runs a sub-block at 0 of 64 samples, and the last tick runs another at 64 of 64
    // samples.
    int runStart = 0;
    for (int tick = 0; tick < ticks; ++tick)
    {
        // The last tick always ends a run. It also skips the comparison below, which would read a
        // value beyond the last tick.
        bool boundary = tick == ticks - 1;
        for (std::uint32_t a = 0; a < block.numParameterAutomations && !boundary; ++a)
        {
            const auto* values = block.parameterAutomations[a].values;
            boundary = differs(values[tick], values[tick + 1]);
        }
        if (boundary)
        {
            processSubBlock(current, block, runStart * int(stride),
                            (tick + 1 - runStart) * int(stride));
            runStart = tick + 1;
        }
    }

    // The event list carries input and output in turn, so it may be overwritten only now that
    // every sub-block has read its input events.
    block.numMidiEvents = 0;
    for (const auto metadata : midiOut)
    {
        // Events beyond the list's capacity are dropped, while an event too long for its slot is
        // skipped and later ones still fit.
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

void BlockProcessor::configureBuses(juce::AudioPluginInstance& plugin, int numInputs,
                                    int numOutputs)
{
    // Remembers what was asked for, not what the plug-in granted. One that refuses a bus is
    // therefore not released and prepared again on every block.
    lastNumInputs = numInputs;
    lastNumOutputs = numOutputs;
    // A prepared plug-in may refuse layout changes (VST3 changes buses only while inactive),
    // which would leave buses beyond the main ones silent: change them unprepared.
    plugin.releaseResources();
    for (const bool isInput : {false, true})
    {
        const int wanted = isInput ? numInputs : numOutputs;
        // A refused addBus() ends the loop, so the plug-in may keep fewer buses than wanted;
        // processSubBlock() allows for that.
        while (plugin.getBusCount(isInput) < wanted && plugin.addBus(isInput))
        {
        }
        while (plugin.getBusCount(isInput) > wanted && plugin.removeBus(isInput))
        {
        }
        // A plug-in may refuse stereo and keep, say, a mono bus, which processSubBlock() serves
        // through its centre channel.
        for (int bus = 0; bus < plugin.getBusCount(isInput); ++bus)
            plugin.setChannelLayoutOfBus(isInput, bus, juce::AudioChannelSet::stereo());
    }
    plugin.enableAllBuses();
    plugin.prepareToPlay(sampleRate, bufferSize);
}

// Handles the samples from pos to pos + len, both multiples of the stride. Automation is constant
// over this range, so each parameter is set once, before the plug-in runs.
void BlockProcessor::processSubBlock(const Instance& current, ShmMessage::ShmAudioBlock& block,
                                     int pos, int len)
{
    auto& plugin = current.plugin;
    const auto stride = int(block.parameterSampleStride);

    for (std::uint32_t a = 0; a < block.numParameterAutomations; ++a)
    {
        const auto& automation = block.parameterAutomations[a];
        // An automation whose index matches no parameter is ignored. For the value, pos 64 with a
        // stride of 32 picks tick 2, the first of the run.
        if (automation.parameterIndex < current.parameters.size() &&
            current.parameters[automation.parameterIndex] != nullptr)
            current.parameters[automation.parameterIndex]->setValue(
                automation.values[pos / stride]);
    }

    // The block may name more buses than the plug-in accepted; the surplus is not fed.
    const int inputBuses = std::min(int(block.numInputs), plugin.getBusCount(true));
    for (int bus = 0; bus < inputBuses; ++bus)
    {
        const auto [left, right, centre] = busChannels(plugin, true, bus);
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
            // A mono bus gets the average of both sides, so equal left and right keep their level.
            for (int i = 0; i < len; ++i)
                out[i] = (blockLeft[i] + blockRight[i]) * 0.5f;
        }
    }

    midiIn.clear();
    for (std::uint32_t e = 0; e < block.numMidiEvents; ++e)
    {
        const auto& event = block.midiEvents[e];
        // As an unsigned number a negative offset becomes huge and fails the range test. With pos
        // 64 and len 64, an event at 70 is passed on as 6, and one at 128 waits for the next
        // sub-block.
        const auto offset = std::uint32_t(event.sampleOffset);
        if (offset >= std::uint32_t(pos) && offset < std::uint32_t(pos + len))
            midiIn.addEvent(event.data, event.length, int(offset) - pos);
    }

    // Refers to workBuffer's channels without copying samples, but is only len long, so the
    // plug-in sees just this sub-block.
    juce::AudioBuffer<float> view(workBuffer.getArrayOfWritePointers(), workBuffer.getNumChannels(),
                                  len);
    plugin.processBlock(view, midiIn);

    // The plug-in leaves its MIDI output in the buffer that brought the input. Events come in time
    // order, so the first one past the end finishes the loop.
    for (const auto metadata : midiIn)
    {
        if (metadata.samplePosition < 0)
            continue;
        if (metadata.samplePosition >= len)
            break;
        // Shifted back from sub-block to block time: 6 in a sub-block at 64 becomes 70.
        midiOut.addEvent(metadata.data, metadata.numBytes, metadata.samplePosition + pos);
    }

    // Output overwrites the block's input in the same audio arrays. That is harmless to later
    // sub-blocks, which read only samples after this range. Buses the plug-in lacks keep what the
    // block held.
    const int outputBuses = std::min(int(block.numOutputs), plugin.getBusCount(false));
    for (int bus = 0; bus < outputBuses; ++bus)
    {
        const auto [left, right, centre] = busChannels(plugin, false, bus);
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
            // Both sides get the mono signal at half level.
            for (int i = 0; i < len; ++i)
                blockLeft[i] = blockRight[i] = in[i] * 0.5f;
        }
    }

    // Advanced after each sub-block, so the plug-in finds the playhead at the start of the samples
    // it is about to process.
    playhead.advance(len, sampleRate);
}
} // namespace vadezi
