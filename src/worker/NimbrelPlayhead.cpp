/*
 * Keeps the song position and shares it with other threads. The writer changes a private record
 * through applyTransport() or advance(), rederives the fields that follow from the sample time,
 * and then publishes the whole record. Readers go through snapshot(), which copies the published
 * words and starts again if a publish overlapped the copy.
 */
#include "worker/NimbrelPlayhead.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace vadezi
{
namespace
{
constexpr auto relaxed = std::memory_order_relaxed;

// The web app's tempo, signature and positions are not checked, so a division may give an
// infinity or NaN; converting those (or anything beyond the int64 range) to an integer is
// undefined. This saturates instead, and reads NaN as 0.
std::int64_t toInt64Saturated(double value)
{
    constexpr double limit = 9223372036854775807.0; // rounds up to 2^63
    if (std::isnan(value))
        return 0;
    if (value >= limit)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -limit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}
} // namespace

NimbrelPlayhead::NimbrelPlayhead()
{
    // Without this, a reader that comes before the first transport message would get all zeros
    // instead of the defaults, 120 bpm in 4/4.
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
    // Loop points arrive in samples and are kept in quarter notes: at 48,000 Hz and 120 bpm,
    // sample 96,000 becomes 96,000 / 2,880,000 * 120 = 4.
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

    // Wraps only from inside the loop; a position outside it plays straight on. Equal loop points
    // would make fmod divide by zero, and the way back to samples divides by the tempo.
    if (position.isLooping && loopStart <= ppq && ppq <= loopEnd && loopEnd != loopStart &&
        tempo > 0.0)
    {
        // With a loop from 0 to 4 at 120 bpm and 48,000 Hz, 200 samples from sample 95,900 reach
        // about 4.0042 quarter notes, which wraps to 0.0042, or about sample 100.
        const double wrapped =
            std::fmod(ppq + double(numSamples) / samplesPerMinute * tempo - loopStart,
                      loopEnd - loopStart) +
            loopStart;
        position.timeInSamples = toInt64Saturated(wrapped / tempo * 60.0 * sampleRate);
    }
    else if (position.timeInSamples > std::numeric_limits<std::int64_t>::max() - numSamples)
        position.timeInSamples = std::numeric_limits<std::int64_t>::max();
    else
        position.timeInSamples += numSamples;

    updateFromTimeInSamples(sampleRate);
    publish();
}

// The sample time is the source and these fields follow from it, so this runs after each change
// and before publish(). At 48,000 Hz, 120 bpm and numerator 4, sample 240,000 is 5 seconds and 10
// quarter notes: bar count 2, last bar start at 8.
void NimbrelPlayhead::updateFromTimeInSamples(int sampleRate)
{
    const double samplesPerMinute = double(sampleRate) * 60.0;
    const double ppq = double(position.timeInSamples) / samplesPerMinute * position.bpm;
    const double bars =
        position.timeSigNumerator > 0 ? std::floor(ppq / position.timeSigNumerator) : 0.0;
    position.timeInSeconds = double(position.timeInSamples) / sampleRate;
    position.ppqPosition = ppq;
    position.barCount = toInt64Saturated(bars);
    position.ppqPositionOfLastBarStart = position.timeSigNumerator * bars;
}

void NimbrelPlayhead::publish()
{
    std::uint64_t copy[words]{};
    std::memcpy(copy, &position, sizeof position);
    // The sequence is even between publishes, so adding one marks the record as being changed. A
    // single writer is required: two would break the odd and even pattern.
    const auto odd = sequence.load(relaxed) + 1;
    sequence.store(odd, relaxed);
    // Keeps the odd number ahead of the word stores: a reader that picks up a new word then also
    // finds the sequence changed.
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < words; ++i)
        shared[i].store(copy[i], relaxed);
    sequence.store(odd + 1, std::memory_order_release);
}

NimbrelPlayhead::Position NimbrelPlayhead::snapshot() const
{
    std::uint64_t copy[words];
    for (;;)
    {
        const auto before = sequence.load(std::memory_order_acquire);
        if (before % 2 != 0)
            continue;
        for (std::size_t i = 0; i < words; ++i)
            copy[i] = shared[i].load(relaxed);
        // Keeps the word loads ahead of the second look at the sequence; otherwise a copy mixed
        // from two publishes could pass the check.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(relaxed) == before)
            break;
    }
    Position result;
    std::memcpy(&result, copy, sizeof result);
    return result;
}

juce::Optional<juce::AudioPlayHead::PositionInfo> NimbrelPlayhead::getPosition() const
{
    // One snapshot feeds all the fields, so the time, tempo and loop points come from the same
    // publish.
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
