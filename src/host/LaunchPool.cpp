/*
 * Queues launches and runs each on one of a few threads, which add starts on demand and the
 * destructor ends and joins.
 */
#include "host/LaunchPool.h"

#include <juce_core/juce_core.h>

namespace vadezi
{
LaunchPool::LaunchPool(int threadCount) : maxThreads(static_cast<std::size_t>(threadCount)) {}

LaunchPool::~LaunchPool()
{
    {
        const std::lock_guard guard(lock);
        ending = true;
    }
    wake.notify_all();
    for (auto& thread : threads)
        thread.join();
}

void LaunchPool::add(UniqueFunction launch)
{
    {
        const std::lock_guard guard(lock);
        queue.push_back(std::move(launch));
        // A woken thread counts as idle until it takes its launch, which is still queued: one idle
        // thread and two queued launches call for another thread.
        if (idleThreads < queue.size() && threads.size() < maxThreads)
            threads.emplace_back([this] {
                juce::Thread::setCurrentThreadName("Worker launch");
                serve();
            });
    }
    wake.notify_one();
}

void LaunchPool::serve()
{
    std::unique_lock guard(lock);
    for (;;)
    {
        ++idleThreads;
        wake.wait(guard, [this] { return ending || !queue.empty(); });
        --idleThreads;
        // Launches not yet begun are dropped at the end, with the children they own.
        if (ending)
            return;
        auto launch = std::move(queue.front());
        queue.pop_front();
        // The lock is released while a launch runs, so that others can be added and begun
        // meanwhile.
        guard.unlock();
        launch();
        guard.lock();
    }
}
} // namespace vadezi
