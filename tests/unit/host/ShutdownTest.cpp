#include "host/HostRuntime.h"

#include "host/ConnectionUserData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
    // Far shorter than the production time-out: the wait is the same, only its length differs.
    constexpr int timeoutMs = 300;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            StuckThread thread;
            thread.startThread();
            HostRuntime::stopOrExit(
                thread, [] {}, timeoutMs);
            std::fprintf(stderr, "returned");
            std::abort();
        },
        testing::ExitedWithCode(0), "^$");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeoutMs));
}
struct SilentSender final : SafeWebsocketDeferredSend
{
    struct Part final : impl
    {
        void send(std::string_view, Opcode) override {}
    };
    std::shared_ptr<impl> getImpl() override { return part; }
    std::shared_ptr<Part> part = std::make_shared<Part>();
};

// A launch still waiting for its child's channel when the host shuts down: the shutdown waits
// for it to give up by itself. A thread of the launching pool ended by force would abort the
// process, as JUCE's threads swallow the cancellation's unwinding.
TEST(ShutdownDeathTest, WaitsForALaunchStillWaitingForItsChild)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> waiting{false};
            std::atomic<bool> gaveUp{false};
            HostRuntime::Environment environment;
            environment.callOnMessageThread = [](UniqueFunction) {};
            environment.spawnWorker = [](WorkerSuperprocess&) { return true; };
            // Longer than the pool's own time-outs, shorter than a channel's.
            environment.sendWorkerStartup = [&](WorkerSuperprocess&,
                                                const channel::WorkerStartup&) {
                waiting = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(6500));
                gaveUp = true;
                return false;
            };
            HostRuntime runtime(std::move(environment), Bytes(32, 7));
            ConnectionUserData connection;
            connection.sender = std::make_unique<SilentSender>();
            runtime.handleControlMessage(
                R"({"op":"startWorker","bufferSize":128,"sampleRate":48000,"architecture":"native"})",
                connection);
            while (!waiting)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            runtime.shutdown();
            // A launch cut short never got here.
            std::exit(gaveUp ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
} // namespace
} // namespace vadezi
