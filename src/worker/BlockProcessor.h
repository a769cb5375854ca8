#pragma once

#include "worker/BlockStatistics.h"
#include "worker/NimbrelPlayhead.h"
#include "worker/ShmMessage.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace vadezi
{
// What the realtime thread does with the worker's plug-in: transport updates, audio blocks cut
// into sub-blocks at automation changes, bus configuration, MIDI in and out, the playhead.
// The message thread publishes the loaded instance once; from then on the realtime thread
// reads only that handle and this object's own buffers. Nothing here takes a lock, and once a
// bus configuration has been seen nothing allocates.
class BlockProcessor final
{
public:
    // A reset block carries note-offs for every note and is this long even when the worker's
    // blocks are shorter.
    static constexpr int resetBlockSamples = 64;

    // `onSamplesLatency` is called on the realtime thread, before the first block after the
    // plug-in said its latency changed. Throws for audio settings outside the worker's limits.
    BlockProcessor(int bufferSize, int sampleRate, std::function<void(int)> onSamplesLatency);
    BlockProcessor(const BlockProcessor&) = delete;
    BlockProcessor& operator=(const BlockProcessor&) = delete;

    // The instance's parameters by their index; indices a parameter does not claim are null.
    static std::vector<juce::AudioProcessorParameter*> parametersByIndex(
        juce::AudioPluginInstance& instance);
    // Whether a parameter value changed; NaN, which equals nothing, counts as a change.
    static bool differs(float a, float b) { return std::isnan(a) || std::isnan(b) || a != b; }

    // Message thread, once: prepares the loaded instance for this worker's settings and hands
    // it, with its parameters by index, to the realtime thread. The instance must outlive its
    // publication (see withdraw()).
    void publish(juce::AudioPluginInstance& instance,
                 std::vector<juce::AudioProcessorParameter*> parameters);
    // Message thread, while the realtime thread no longer processes: the instance is about to go.
    void withdraw();
    // Any thread: the published instance, or null before publish() and after withdraw().
    juce::AudioPluginInstance* publishedInstance() const;

    // Any thread: the plug-in reported a latency change.
    void noteLatencyChanged() { latencyChanged = true; }
    // Any thread: how many audio blocks have been processed, counting on.
    std::uint64_t blocksProcessed() const { return processedBlocks.load(std::memory_order_relaxed); }
    // How long the plug-in took over each audio block: recorded here on the realtime thread,
    // taken by one reader on another.
    BlockStatistics& statistics() { return blockStatistics; }

    // Realtime thread: an audio block or a transport update, answered in place. Throws on a
    // block that fails validation.
    void handleShmMessage(ShmMessage& message);

private:
    struct Instance;

    void setTransport(juce::AudioPluginInstance& instance, ShmMessage& message);
    void processAudioBlock(const Instance& instance, ShmMessage::ShmAudioBlock& block, bool reset);
    void configureBuses(juce::AudioPluginInstance& instance, int numInputs, int numOutputs);
    void processSubBlock(const Instance& instance, ShmMessage::ShmAudioBlock& block, int pos,
                         int len);

    const int bufferSize;
    const int sampleRate;
    std::function<void(int)> onSamplesLatency;

    // What publish() hands over; written before the pointer is stored, never changed after.
    struct Instance
    {
        juce::AudioPluginInstance& plugin;
        std::vector<juce::AudioProcessorParameter*> parameters;
    };
    std::unique_ptr<Instance> instance;
    // The one handle the realtime thread reads.
    std::atomic<Instance*> handle{nullptr};

    NimbrelPlayhead playhead;
    juce::AudioBuffer<float> workBuffer{2, 1024};
    juce::MidiBuffer midiIn;
    juce::MidiBuffer midiOut;
    juce::MidiBuffer resetMidi;
    int lastNumInputs = -1;
    int lastNumOutputs = -1;
    std::atomic<bool> latencyChanged{false};
    std::atomic<std::uint64_t> processedBlocks{0};
    BlockStatistics blockStatistics;
};
} // namespace vadezi
