/*
 * Checks that a slot counts in two shared atomic counters, one for the host and one for a
 * connection, until its last holder gives it up. Taking yields an empty optional once either
 * counter has reached its limit.
 */
#include "host/WorkerSlot.h"

#include <gtest/gtest.h>

#include <vector>

namespace vadezi
{
namespace
{
TEST(WorkerSlot, CountsInBothUntilItGoesAndRefusesAtEitherLimit)
{
    const auto total = std::make_shared<std::atomic<int>>(0);
    const auto first = std::make_shared<std::atomic<int>>(0);
    const auto second = std::make_shared<std::atomic<int>>(0);
    std::vector<WorkerSlot> held;
    for (int i = 0; i < 2; ++i)
        held.push_back(*WorkerSlot::take(total, 3, first, 2));
    EXPECT_FALSE(WorkerSlot::take(total, 3, first, 2).has_value()) << "the connection's limit";
    held.push_back(*WorkerSlot::take(total, 3, second, 2));
    // The second counter stands at 1 of 2, so only the total of 3 can refuse. A refused take must
    // leave both counters as they were.
    EXPECT_FALSE(WorkerSlot::take(total, 3, second, 2).has_value()) << "the host's limit";
    EXPECT_EQ(total->load(), 3);
    EXPECT_EQ(first->load(), 2);

    // Moving a slot moves its place; only the last holder gives it back.
    WorkerSlot moved = std::move(held.front());
    held.erase(held.begin());
    EXPECT_EQ(total->load(), 3);
    // The slot overwritten here counted in first, the one moved in counts in second, so first
    // drops to 1.
    moved = std::move(held.back());
    held.pop_back();
    EXPECT_EQ(total->load(), 2) << "the slot assigned over is given back";
    EXPECT_EQ(first->load(), 1);
    EXPECT_EQ(second->load(), 1);
    held.clear();
    EXPECT_EQ(first->load(), 0);
    {
        const auto gone = std::move(moved);
    }
    EXPECT_EQ(total->load(), 0);
    EXPECT_EQ(second->load(), 0);
}
} // namespace
} // namespace vadezi
