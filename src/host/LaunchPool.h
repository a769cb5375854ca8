#pragma once

#include "base/UniqueFunction.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vadezi
{
// Runs worker launches, each of which waits for its child to open its channel, at most
// `maxThreads` at a time. Its threads are made as launches need them and sleep until the next
// one without waking in between (JUCE's thread pool wakes each thread twice a second).
class LaunchPool final
{
public:
    explicit LaunchPool(int maxThreads);
    // Drops the launches not yet begun and waits for those under way, however long it takes:
    // each ends by itself within the channel's timeout.
    ~LaunchPool();
    LaunchPool(const LaunchPool&) = delete;
    LaunchPool& operator=(const LaunchPool&) = delete;

    // Any thread.
    void add(UniqueFunction launch);

private:
    void serve();

    const std::size_t maxThreads;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<UniqueFunction> queue;
    std::size_t idleThreads = 0;
    bool ending = false;
    std::vector<std::thread> threads;
};
} // namespace vadezi
