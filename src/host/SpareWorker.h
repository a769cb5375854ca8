#pragma once

#include "host/WorkerSuperprocess.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace vadezi
{
// One worker process launched ahead of need, its channel open, waiting for its start-up
// arguments: claiming it costs a channel message where a launch costs a process start. The
// launches run on a thread of their own, since each waits for the child to open its channel.
// A spare that ends before it is claimed, or cannot be launched, is replaced after a delay
// that doubles with each failure in a row, so that an executable that crashes at once
// cannot keep the machine busy. Destroying the object ends the spare.
class SpareWorker final : private juce::Thread
{
public:
    // Launches the process in its worker role; false when it could not be started.
    using Launch = std::function<bool(WorkerSuperprocess&)>;

    static constexpr std::chrono::milliseconds firstRetryDelay{100};
    static constexpr std::chrono::milliseconds longestRetryDelay{30000};
    // A spare that ran at least this long before it ended did not fail at start.
    static constexpr std::chrono::milliseconds healthyLifetime{10000};
    static constexpr std::chrono::milliseconds livenessCheckPeriod{250};
    static constexpr std::chrono::milliseconds replacementDelay{50};

    explicit SpareWorker(Launch launch);
    ~SpareWorker() override;

    // The spare when one is ready, otherwise null; a new one is launched at once. The caller
    // gives it its own callbacks (WorkerSuperprocess::setCallbacks). Any thread.
    std::unique_ptr<WorkerSuperprocess> take();

private:
    using Clock = std::chrono::steady_clock;

    void run() override;
    void handleSpareLost(WorkerSuperprocess* lost);
    static bool isAlive(const WorkerSuperprocess& worker);
    static void endUnlocked(std::unique_lock<std::mutex>& guard,
                            std::unique_ptr<WorkerSuperprocess> worker);
    // Called with the lock held: the time of the next launch after a failed one.
    void scheduleRetry(const char* what);

    Launch launch;
    std::mutex lock;
    std::condition_variable wake;
    std::unique_ptr<WorkerSuperprocess> spare;
    bool spareLost = false;
    bool stopping = false;
    Clock::time_point spareLaunchedAt;
    Clock::time_point nextLaunchAt;
    std::chrono::milliseconds retryDelay = firstRetryDelay;
};
} // namespace vadezi
