#include "host/SpareWorker.h"

#include "base/Log.h"

#include <algorithm>

namespace vadezi
{
SpareWorker::SpareWorker(Launch launchWorker)
    : juce::Thread("Spare worker"), launch(std::move(launchWorker))
{
    startThread();
}

SpareWorker::~SpareWorker()
{
    {
        const std::lock_guard guard(lock);
        stopping = true;
    }
    wake.notify_all();
    // A launch under way ends by itself within the channel's time-out; a thread stopped by
    // force would abort the process.
    stopThread(-1);
    spare.reset();
}

std::unique_ptr<WorkerSuperprocess> SpareWorker::take()
{
    std::unique_ptr<WorkerSuperprocess> taken;
    {
        const std::lock_guard guard(lock);
        if (spare == nullptr || spareLost || !isAlive(*spare))
            return nullptr;
        taken = std::move(spare);
        retryDelay = firstRetryDelay;
        // The claimed worker starts its server now; its successor waits so as not to compete
        // with it for the processor.
        nextLaunchAt = Clock::now() + replacementDelay;
    }
    wake.notify_all();
    return taken;
}

void SpareWorker::handleSpareLost(WorkerSuperprocess* lost)
{
    {
        const std::lock_guard guard(lock);
        // A claimed spare reports to its new owner; this is a late report from before.
        if (lost != spare.get())
            return;
        spareLost = true;
    }
    wake.notify_all();
}

void SpareWorker::scheduleRetry(const char* what)
{
    logLine(what, "; the next spare worker starts in ", retryDelay.count(), " ms");
    nextLaunchAt = Clock::now() + retryDelay;
    retryDelay = std::min(retryDelay * 2, longestRetryDelay);
}

bool SpareWorker::isAlive(const WorkerSuperprocess& worker)
{
    return !worker.isConnectionLost() && worker.isWorkerProcessRunning();
}

void SpareWorker::endUnlocked(std::unique_lock<std::mutex>& guard,
                              std::unique_ptr<WorkerSuperprocess> worker)
{
    // Ending a worker waits for its channel's threads, which may be waiting for the lock.
    guard.unlock();
    worker.reset();
    guard.lock();
}

void SpareWorker::run()
{
    std::unique_lock guard(lock);
    for (;;)
    {
        // The spare's end is noticed by looking, long before its channel times out.
        while (!wake.wait_for(guard, livenessCheckPeriod,
                              [this] { return stopping || spare == nullptr || spareLost; }))
            if (!isAlive(*spare))
                spareLost = true;
        if (stopping)
            return;

        if (spareLost)
        {
            // Ended here rather than on the channel's thread, which reported the loss.
            auto ended = std::move(spare);
            spareLost = false;
            if (Clock::now() - spareLaunchedAt >= healthyLifetime)
                retryDelay = firstRetryDelay;
            scheduleRetry("A spare worker ended before it was needed");
            endUnlocked(guard, std::move(ended));
            continue;
        }

        if (wake.wait_until(guard, nextLaunchAt, [this] { return stopping; }))
            return;

        guard.unlock();
        WorkerSuperprocess::Callbacks callbacks;
        callbacks.onConnectionLost = [this](WorkerSuperprocess* lost) { handleSpareLost(lost); };
        auto next = std::make_unique<WorkerSuperprocess>(std::move(callbacks));
        const bool launched = launch(*next);
        guard.lock();

        if (!launched)
        {
            scheduleRetry("Failed to launch a spare worker");
            endUnlocked(guard, std::move(next));
            continue;
        }
        spare = std::move(next);
        spareLaunchedAt = Clock::now();
        // A loss during the launch found no spare to match.
        spareLost = !isAlive(*spare);
    }
}
} // namespace vadezi
