/*
 * Tests a ring of fixed capacity that hands values from pushing threads to one popping thread. A
 * push on a full ring and a pop on an empty one return false at once, so waiting is left to the
 * caller. The first test follows the order across the wrap on one thread, the second under
 * contention.
 */
#include "worker/BoundedTaskRing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vadezi
{
namespace
{
TEST(BoundedTaskRing, RefusesWhenFullAndKeepsOrder)
{
    BoundedTaskRing<int, 4> ring;
    int value = 0;
    EXPECT_FALSE(ring.tryPop(value));
    for (int i = 1; i <= 4; ++i)
    {
        auto item = i;
        EXPECT_TRUE(ring.tryPush(item));
    }
    auto extra = 5;
    EXPECT_FALSE(ring.tryPush(extra));

    // Each lap frees one slot and fills it again: 1, 2 and 3 leave, 5, 6 and 7 enter, so 4 to 7
    // remain and span the wrap.
    for (int lap = 0; lap < 3; ++lap)
    {
        ASSERT_TRUE(ring.tryPop(value));
        EXPECT_EQ(value, 1 + lap);
        auto next = 5 + lap;
        EXPECT_TRUE(ring.tryPush(next));
    }
    for (int expected = 4; expected <= 7; ++expected)
    {
        ASSERT_TRUE(ring.tryPop(value));
        EXPECT_EQ(value, expected);
    }
    EXPECT_FALSE(ring.tryPop(value));
}

// Producers outnumber the ring's slots many times over, so they must retry until the consumer
// has made room.
TEST(BoundedTaskRing, LosesAndDuplicatesNothingUnderManyProducers)
{
    constexpr int producers = 6;
    constexpr int perProducer = 20000;
    BoundedTaskRing<int, 100> ring;

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&ring, p] {
            // A value carries its origin: 45003 is producer 2, sequence 5003.
            for (int i = 0; i < perProducer; ++i)
                for (int value = p * perProducer + i; !ring.tryPush(value);)
                    std::this_thread::yield();
        });

    std::vector<int> lastSeen(producers, -1);
    std::vector<int> count(producers, 0);
    int received = 0;
    while (received < producers * perProducer)
    {
        int value = 0;
        if (!ring.tryPop(value))
        {
            std::this_thread::yield();
            continue;
        }
        const int producer = value / perProducer;
        const int sequence = value % perProducer;
        // Strictly rising sequences rule out duplicates; the counts below then rule out losses.
        ASSERT_GT(sequence, lastSeen[producer]) << "out of order or duplicated";
        lastSeen[producer] = sequence;
        ++count[producer];
        ++received;
    }
    for (auto& thread : threads)
        thread.join();
    for (int p = 0; p < producers; ++p)
        EXPECT_EQ(count[p], perProducer);
    int leftover = 0;
    EXPECT_FALSE(ring.tryPop(leftover));
}
} // namespace
} // namespace vadezi
