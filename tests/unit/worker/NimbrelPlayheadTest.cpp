/*
 * Follows a playhead that takes a transport from the web app, moves on with each processed block
 * and derives seconds, quarter notes and bars from its position in samples. Tests set a state with
 * applyTransport, step it with advance and read it back through getPosition, current or, from a
 * second thread, snapshot.
 */
#include "worker/NimbrelPlayhead.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace vadezi
{
namespace
{
protocol::ShmSetTransportData transport(float bpm, int numerator, std::int64_t position,
                                        bool playing = true, bool looping = false,
                                        std::int64_t loopStart = 0, std::int64_t loopEnd = 0)
{
    return {bpm, numerator, 4, position, loopStart, loopEnd, playing, false, looping};
}

TEST(NimbrelPlayhead, ConvertsTheTransportToMusicalPosition)
{
    NimbrelPlayhead playhead;
    // Before any transport arrives there is already a position to hand out: 120 bpm, four beats to
    // the bar, stopped.
    const auto initial = playhead.getPosition();
    ASSERT_TRUE(initial.hasValue());
    EXPECT_EQ(*initial->getBpm(), 120.0);
    EXPECT_EQ(initial->getTimeSignature()->numerator, 4);
    EXPECT_FALSE(initial->getIsPlaying());
    EXPECT_FALSE(initial->getFrameRate().hasValue());

    // 96000 samples at 48000 per second are 2 seconds, which at 120 bpm are 4 quarter notes. That
    // is one full bar, so the bar count is 1 and the current bar starts at 4.
    playhead.applyTransport(transport(120.0f, 4, 96000), 48000);
    auto position = *playhead.getPosition();
    EXPECT_EQ(*position.getTimeInSeconds(), 2.0);
    EXPECT_EQ(*position.getPpqPosition(), 4.0);
    EXPECT_EQ(*position.getBarCount(), 1);
    EXPECT_EQ(*position.getPpqPositionOfLastBarStart(), 4.0);

    playhead.advance(128, 48000);
    position = *playhead.getPosition();
    EXPECT_EQ(*position.getTimeInSamples(), 96128);
    // 2880000 is the number of samples in a minute, 48000 times 60.
    EXPECT_DOUBLE_EQ(*position.getPpqPosition(), 4.0 + 128.0 / 2880000.0 * 120.0);

    // 6/8 counts six quarter notes to the bar.
    playhead.applyTransport(transport(120.0f, 6, 48000 * 7), 48000);
    position = *playhead.getPosition();
    EXPECT_EQ(*position.getPpqPosition(), 14.0);
    EXPECT_EQ(*position.getBarCount(), 2);
    EXPECT_EQ(*position.getPpqPositionOfLastBarStart(), 12.0);
}

// Whatever the web app sends, positions stay defined numbers instead of wrapping around or
// coming from an undefined conversion.
TEST(NimbrelPlayhead, HostileTransportValuesGiveSaturatedPositions)
{
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    NimbrelPlayhead playhead;

    // A bar of zero beats can't be divided by, so the bar fields stay at zero.
    playhead.applyTransport(transport(120.0f, 0, 96000), 48000);
    EXPECT_EQ(playhead.current().barCount, 0);
    EXPECT_EQ(playhead.current().ppqPositionOfLastBarStart, 0.0);

    playhead.applyTransport(transport(120.0f, 4, largest - 100), 48000);
    // Adding 4096 to a position 100 below the largest value would overflow, so it has to stop at
    // the largest.
    playhead.advance(4096, 48000);
    EXPECT_EQ(playhead.current().timeInSamples, largest);
    EXPECT_GT(playhead.current().barCount, 0);

    playhead.applyTransport(transport(1.0e30f, 4, largest / 2, true, true, 0, largest), 48000);
    playhead.advance(4096, 48000);
    EXPECT_GE(playhead.current().timeInSamples, 0);

    playhead.applyTransport(transport(std::numeric_limits<float>::quiet_NaN(), 4, 1000), 48000);
    EXPECT_EQ(playhead.current().barCount, 0);
}

TEST(NimbrelPlayhead, WrapsInsideTheLoopAndStaysWhenStopped)
{
    NimbrelPlayhead playhead;
    // 191900 + 256 passes the loop end at 192000, so the position returns to near the loop start.
    playhead.applyTransport(transport(120.0f, 4, 191900, true, true, 96000, 192000), 48000);
    playhead.advance(256, 48000);
    EXPECT_EQ(playhead.current().timeInSamples, 96155);

    // A loop whose start equals its end has no length, and the position runs on: 1000 + 256.
    playhead.applyTransport(transport(120.0f, 4, 1000, true, true, 96000, 96000), 48000);
    playhead.advance(256, 48000);
    EXPECT_EQ(playhead.current().timeInSamples, 1256);

    playhead.applyTransport(transport(120.0f, 4, 5000, false), 48000);
    for (int i = 0; i < 10; ++i)
        playhead.advance(128, 48000);
    EXPECT_EQ(playhead.current().timeInSamples, 5000);
}

TEST(NimbrelPlayhead, ReadersNeverSeeATornPosition)
{
    NimbrelPlayhead playhead;
    playhead.applyTransport(transport(120.0f, 4, 0), 48000);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done)
        {
            // Every field is derived from the time in samples; a torn copy mixes two of them.
            const auto copy = playhead.snapshot();
            // Exact equality holds because both sides do the same arithmetic on the same integer.
            ASSERT_EQ(copy.timeInSeconds, double(copy.timeInSamples) / 48000.0);
            ASSERT_EQ(copy.ppqPosition, double(copy.timeInSamples) / 2880000.0 * 120.0);
        }
    });
    for (int i = 0; i < 300000; ++i)
        playhead.advance(64, 48000);
    // Must come before the join, since the reader loops until it sees the flag.
    done = true;
    reader.join();
}
} // namespace
} // namespace vadezi
