#include "worker/BlockStatistics.h"

namespace vadezi
{
static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

void BlockStatistics::record(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds duration)
{
    const double load = double(elapsed.count()) / double(duration.count());
    // The one writer: plain loads and stores, no read-modify-write on the realtime thread.
    loadSum.store(loadSum.load(std::memory_order_relaxed) + load, std::memory_order_relaxed);
    if (elapsed > duration)
        overruns.store(overruns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (load > maxLoad.load(std::memory_order_relaxed))
        maxLoad.store(load, std::memory_order_relaxed);
    // Last, with release: a reader that sees this count sees the sums above that go with it.
    blocks.store(blocks.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

BlockStatistics::Interval BlockStatistics::take()
{
    const auto blocksNow = blocks.load(std::memory_order_acquire);
    const auto loadSumNow = loadSum.load(std::memory_order_relaxed);
    const auto overrunsNow = overruns.load(std::memory_order_relaxed);
    Interval interval;
    interval.blocks = blocksNow - blocksTaken;
    interval.overruns = overrunsNow - overrunsTaken;
    interval.maxLoad = maxLoad.exchange(0.0, std::memory_order_relaxed);
    if (interval.blocks > 0)
        interval.meanLoad = (loadSumNow - loadSumTaken) / double(interval.blocks);
    blocksTaken = blocksNow;
    loadSumTaken = loadSumNow;
    overrunsTaken = overrunsNow;
    return interval;
}
} // namespace vadezi
