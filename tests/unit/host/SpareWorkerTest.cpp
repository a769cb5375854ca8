#include "host/SpareWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vadezi
{
namespace
{
// A launcher that can never start its executable: each failure doubles the wait before the
// next try (100, 200, 400, 800 ms), so the spare's thread never spins, and nothing is offered.
TEST(SpareWorker, RetriesAFailingLaunchAfterDoublingDelaysAndOffersNothing)
{
    std::atomic<int> attempts{0};
    {
        SpareWorker spare([&attempts](WorkerSuperprocess&) {
            ++attempts;
            return false;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_EQ(spare.take(), nullptr);
    }
    // Tries at 0, 100, 300 and 700 ms; the next would come at 1500 ms.
    EXPECT_GE(attempts.load(), 3);
    EXPECT_LE(attempts.load(), 5);
}

// A launch that reports success for a process that does not run is as bad as a failure.
TEST(SpareWorker, NeverOffersAWorkerWhoseProcessIsNotRunning)
{
    std::atomic<int> attempts{0};
    SpareWorker spare([&attempts](WorkerSuperprocess&) {
        ++attempts;
        return true;
    });
    for (int i = 0; i < 20; ++i)
    {
        EXPECT_EQ(spare.take(), nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(attempts.load(), 5);
}
} // namespace
} // namespace vadezi
