/*
 * Checks that one drain runs calls in the order pushed, including a call pushed while it runs, and
 * that a second drain repeats none.
 */
#include "base/PendingCallQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vadezi
{
namespace
{
TEST(PendingCallQueue, DrainsCallsQueuedByRunningCallsInTheSameDrain)
{
    PendingCallQueue queue;
    queue.drain();

    std::vector<int> order;
    auto owned = std::make_unique<int>(3);
    queue.push([&] {
        order.push_back(1);
        // The captured unique_ptr makes this callable move-only, so the queue must not require
        // copyable calls.
        queue.push([&, value = std::move(owned)] { order.push_back(*value); });
    });
    queue.push([&] { order.push_back(2); });
    queue.drain();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    queue.drain();
    EXPECT_EQ(order.size(), 3u);
}

} // namespace
} // namespace vadezi
