#pragma once

#include "protocol/ControlMessages.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vadezi
{
// The worker's block record: every binary frame is parsed into it, processed in place and
// serialised from it. Sized once for the largest block, so the audio path never allocates.
struct ShmMessage
{
    static constexpr std::size_t maxBuses = 4;
    static constexpr std::size_t maxSamplesPerChannel = 4096;
    static constexpr std::size_t maxMidiEvents = 2048;
    static constexpr std::size_t maxMidiEventBytes = 5;
    static constexpr std::size_t maxParameterAutomations = 256;
    static constexpr std::size_t ticksPerAutomation = 4096;

    enum MessageType : std::uint32_t
    {
        audioBlock = 0,
        transportUpdate = 1
    };

    struct MidiEvent
    {
        std::int32_t sampleOffset;
        std::uint8_t length;
        std::uint8_t data[maxMidiEventBytes];
    };

    struct ParameterAutomation
    {
        std::uint32_t parameterIndex;
        float values[ticksPerAutomation];
    };

    struct ShmAudioBlock
    {
        std::uint32_t blockId = 0;
        std::uint32_t numInputs = 0;
        std::uint32_t numOutputs = 0;
        std::uint32_t numSamplesPerChannel = 0;
        std::uint32_t numMidiEvents = 0;
        std::uint32_t numParameterAutomations = 0;
        std::uint32_t parameterSampleStride = 0;
        // Bus, then channel (0 left, 1 right), then sample; input on arrival, output after. An
        // output bus the plug-in lacks keeps what it held, so this starts as silence.
        float audio[maxBuses][2][maxSamplesPerChannel]{};
        // Left uninitialised (see make): every block writes the events it counts and each of
        // its automations' full row of ticks before anything reads them.
        MidiEvent midiEvents[maxMidiEvents];
        ParameterAutomation parameterAutomations[maxParameterAutomations];
    };

    // The record as the realtime server uses it. The automation rows, 4 MiB, are not zeroed:
    // writing them all would cost milliseconds at each worker's start, and they are always
    // written before they are read.
    static std::unique_ptr<ShmMessage> make() { return std::make_unique_for_overwrite<ShmMessage>(); }

    std::uint32_t messageType = audioBlock;
    bool resetRequested = false;
    ShmAudioBlock block;
    protocol::ShmSetTransportData transport{};
    std::int32_t samplesLatency = 0;
};

// Parses a request frame into the record. Throws std::runtime_error, leaving the record partly
// written, when the frame breaks a limit or ends early; never reads or writes out of bounds.
void wire_to_shm(const std::uint8_t* frame, std::size_t length, ShmMessage& message);

// The reply to the record: the binary reply frame of an audio block, or the latency message's
// JSON text after a transport update. The bytes stay valid until the next call (realtime
// thread only).
std::span<const std::uint8_t> shm_to_wire(const ShmMessage& message);
} // namespace vadezi
