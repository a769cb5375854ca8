#include "worker/NimbrelPlayhead.h"

#include <cmath>

namespace vadezi
{
namespace
{
constexpr auto relaxed = std::memory_order_relaxed;
} // namespace

NimbrelPlayhead::NimbrelPlayhead()
{
    publish();
}

void NimbrelPlayhead::applyTransport(const protocol::ShmSetTransportData& transport, int sampleRate)
{
    const double samplesPerMinute = double(sampleRate) * 60.0;
    const double bpm = transport.bpm;
    position.timeInSamples = transport.samplePosition;
    position.bpm = bpm;
    position.timeSigNumerator = transport.beatNumerator;
    position.timeSigDenominator = transport.beatDenominator;
    position.ppqLoopStart = double(transport.sampleLoopStart) / samplesPerMinute * bpm;
    position.ppqLoopEnd = double(transport.sampleLoopEnd) / samplesPerMinute * bpm;
    position.isPlaying = transport.playing;
    position.isRecording = transport.recording;
    position.isLooping = transport.looping;
    updateFromTimeInSamples(sampleRate);
    publish();
}

void NimbrelPlayhead::advance(int numSamples, int sampleRate)
{
    if (!position.isPlaying)
        return;
    const double samplesPerMinute = double(sampleRate) * 60.0;
    const double tempo = position.bpm;
    const double ppq = double(position.timeInSamples) / samplesPerMinute * tempo;
    const double loopStart = position.ppqLoopStart;
    const double loopEnd = position.ppqLoopEnd;

    if (position.isLooping && loopStart <= ppq && ppq <= loopEnd && loopEnd != loopStart &&
        tempo > 0.0)
    {
        const double wrapped =
            std::fmod(ppq + double(numSamples) / samplesPerMinute * tempo - loopStart,
                      loopEnd - loopStart) +
            loopStart;
        position.timeInSamples = static_cast<std::int64_t>(wrapped / tempo * 60.0 * sampleRate);
    }
    else
        position.timeInSamples += numSamples;

    updateFromTimeInSamples(sampleRate);
    publish();
}

void NimbrelPlayhead::updateFromTimeInSamples(int sampleRate)
{
    const double samplesPerMinute = double(sampleRate) * 60.0;
    const double ppq = double(position.timeInSamples) / samplesPerMinute * position.bpm;
    const double bars = std::floor(ppq / position.timeSigNumerator);
    position.timeInSeconds = double(position.timeInSamples) / sampleRate;
    position.ppqPosition = ppq;
    position.barCount = static_cast<std::int64_t>(bars);
    position.ppqPositionOfLastBarStart = position.timeSigNumerator * bars;
}

void NimbrelPlayhead::publish()
{
    const auto odd = sequence.load(relaxed) + 1;
    sequence.store(odd, relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    shared.timeInSamples.store(position.timeInSamples, relaxed);
    shared.timeInSeconds.store(position.timeInSeconds, relaxed);
    shared.ppqPosition.store(position.ppqPosition, relaxed);
    shared.ppqPositionOfLastBarStart.store(position.ppqPositionOfLastBarStart, relaxed);
    shared.barCount.store(position.barCount, relaxed);
    shared.bpm.store(position.bpm, relaxed);
    shared.timeSigNumerator.store(position.timeSigNumerator, relaxed);
    shared.timeSigDenominator.store(position.timeSigDenominator, relaxed);
    shared.ppqLoopStart.store(position.ppqLoopStart, relaxed);
    shared.ppqLoopEnd.store(position.ppqLoopEnd, relaxed);
    shared.isPlaying.store(position.isPlaying, relaxed);
    shared.isRecording.store(position.isRecording, relaxed);
    shared.isLooping.store(position.isLooping, relaxed);
    sequence.store(odd + 1, std::memory_order_release);
}

NimbrelPlayhead::Position NimbrelPlayhead::snapshot() const
{
    Position copy;
    for (;;)
    {
        const auto before = sequence.load(std::memory_order_acquire);
        if (before % 2 != 0)
            continue;
        copy.timeInSamples = shared.timeInSamples.load(relaxed);
        copy.timeInSeconds = shared.timeInSeconds.load(relaxed);
        copy.ppqPosition = shared.ppqPosition.load(relaxed);
        copy.ppqPositionOfLastBarStart = shared.ppqPositionOfLastBarStart.load(relaxed);
        copy.barCount = shared.barCount.load(relaxed);
        copy.bpm = shared.bpm.load(relaxed);
        copy.timeSigNumerator = shared.timeSigNumerator.load(relaxed);
        copy.timeSigDenominator = shared.timeSigDenominator.load(relaxed);
        copy.ppqLoopStart = shared.ppqLoopStart.load(relaxed);
        copy.ppqLoopEnd = shared.ppqLoopEnd.load(relaxed);
        copy.isPlaying = shared.isPlaying.load(relaxed);
        copy.isRecording = shared.isRecording.load(relaxed);
        copy.isLooping = shared.isLooping.load(relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(relaxed) == before)
            return copy;
    }
}

juce::Optional<juce::AudioPlayHead::PositionInfo> NimbrelPlayhead::getPosition() const
{
    const auto copy = snapshot();
    PositionInfo info;
    info.setTimeInSamples(copy.timeInSamples);
    info.setTimeInSeconds(copy.timeInSeconds);
    info.setPpqPosition(copy.ppqPosition);
    info.setPpqPositionOfLastBarStart(copy.ppqPositionOfLastBarStart);
    info.setBarCount(copy.barCount);
    info.setBpm(copy.bpm);
    info.setTimeSignature(TimeSignature{copy.timeSigNumerator, copy.timeSigDenominator});
    info.setLoopPoints(LoopPoints{copy.ppqLoopStart, copy.ppqLoopEnd});
    info.setIsPlaying(copy.isPlaying);
    info.setIsRecording(copy.isRecording);
    info.setIsLooping(copy.isLooping);
    return info;
}
} // namespace vadezi
