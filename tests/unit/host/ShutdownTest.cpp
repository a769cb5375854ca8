#include "host/HostRuntime.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vadezi
{
namespace
{
struct StuckThread : juce::Thread
{
    StuckThread() : juce::Thread("stuck") {}
    void run() override
    {
        for (;;)
            juce::Thread::sleep(10);
    }
};

struct PoliteThread : juce::Thread
{
    PoliteThread() : juce::Thread("polite") {}
    void run() override
    {
        while (!stopRequested)
            juce::Thread::sleep(5);
    }
    std::atomic<bool> stopRequested{false};
};

TEST(Shutdown, WaitsForAServerThreadThatStops)
{
    PoliteThread thread;
    thread.startThread();
    HostRuntime::stopOrExit(
        thread, [&] { thread.stopRequested = true; }, HostRuntime::serverStopTimeoutMs);
    EXPECT_FALSE(thread.isThreadRunning());
}

TEST(ShutdownDeathTest, EndsTheProcessAtOnceWhenTheServerThreadIsStuck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            StuckThread thread;
            thread.startThread();
            HostRuntime::stopOrExit(
                thread, [] {}, HostRuntime::serverStopTimeoutMs);
            std::fprintf(stderr, "returned");
            std::abort();
        },
        testing::ExitedWithCode(0), "^$");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
}
} // namespace
} // namespace vadezi
