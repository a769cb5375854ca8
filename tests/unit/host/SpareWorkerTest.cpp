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

// A spare still launching when the host shuts down: its thread is waited for until the launch
// gives up by itself. One ended by force would abort the process, as JUCE's threads swallow
// the cancellation's unwinding.
TEST(SpareWorkerDeathTest, WaitsForALaunchUnderWayWhenDestroyed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> launching{false};
            std::atomic<bool> launched{false};
            {
                SpareWorker spare([&](WorkerSuperprocess&) {
                    launching = true;
                    // Longer than a channel's time-out and a second.
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(WorkerSuperprocess::channelTimeoutMs + 1500));
                    launched = true;
                    return false;
                });
                while (!launching)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // A launch cut short never got here.
            std::exit(launched ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
} // namespace
} // namespace vadezi
