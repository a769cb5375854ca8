#pragma once

#include "protocol/ControlMessages.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace vadezi
{
// Where the song is, as the web app last said ("setTransportState") and as the processed
// blocks have moved it since. Written only on the realtime thread; the plug-in may read it
// from any thread and always gets a consistent copy, without ever making the writer wait.
class NimbrelPlayhead final : public juce::AudioPlayHead
{
public:
    // The position as the writer keeps it. Every beat counts as a quarter note: the
    // denominator takes part in no calculation, a bar is always numerator quarter notes.
    struct Position
    {
        std::int64_t timeInSamples = 0;
        double timeInSeconds = 0.0;
        double ppqPosition = 0.0;
        double ppqPositionOfLastBarStart = 0.0;
        std::int64_t barCount = 0;
        double bpm = 120.0;
        int timeSigNumerator = 4;
        int timeSigDenominator = 4;
        double ppqLoopStart = 0.0;
        double ppqLoopEnd = 0.0;
        bool isPlaying = false;
        bool isRecording = false;
        bool isLooping = false;
    };

    NimbrelPlayhead();

    void applyTransport(const protocol::ShmSetTransportData& transport, int sampleRate);
    // Moves a playing position on after a processed sub-block, wrapping inside the loop.
    void advance(int numSamples, int sampleRate);

    const Position& current() const { return position; }
    Position snapshot() const;

    juce::Optional<PositionInfo> getPosition() const override;
    bool canControlTransport() override { return false; }
    void transportPlay(bool) override {}
    void transportRecord(bool) override {}
    void transportRewind() override {}

private:
    void updateFromTimeInSamples(int sampleRate);
    void publish();

    Position position;

    // A sequence lock: odd while the writer publishes; readers retry until they copy a
    // stable, even state. The position is shared as atomic words so that the copy is
    // well-defined while the writer changes it.
    static constexpr std::size_t words = (sizeof(Position) + 7) / 8;
    std::atomic<std::uint64_t> sequence{0};
    std::array<std::atomic<std::uint64_t>, words> shared{};
};
} // namespace vadezi
