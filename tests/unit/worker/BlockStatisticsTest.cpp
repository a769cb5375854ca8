#include "worker/BlockStatistics.h"

#include <gtest/gtest.h>

namespace vadezi
{
namespace
{
using std::chrono::microseconds;

TEST(BlockStatistics, EachTakeCoversTheBlocksSinceThePreviousOne)
{
    BlockStatistics statistics;
    const microseconds block{1000};
    for (const int took : {250, 500, 1500, 750})
        statistics.record(microseconds(took), block);

    const auto first = statistics.take();
    EXPECT_EQ(first.blocks, 4u);
    EXPECT_DOUBLE_EQ(first.meanLoad, 0.75);
    EXPECT_DOUBLE_EQ(first.maxLoad, 1.5);
    EXPECT_EQ(first.overruns, 1u);

    // The largest load and the sums start again: nothing of the first take is counted twice.
    statistics.record(microseconds(100), block);
    statistics.record(microseconds(1000), block); // exactly its duration is no overrun
    const auto second = statistics.take();
    EXPECT_EQ(second.blocks, 2u);
    EXPECT_DOUBLE_EQ(second.meanLoad, 0.55);
    EXPECT_DOUBLE_EQ(second.maxLoad, 1.0);
    EXPECT_EQ(second.overruns, 0u);

    const auto idle = statistics.take();
    EXPECT_EQ(idle.blocks, 0u);
    EXPECT_EQ(idle.meanLoad, 0.0);
    EXPECT_EQ(idle.maxLoad, 0.0);
}
} // namespace
} // namespace vadezi
