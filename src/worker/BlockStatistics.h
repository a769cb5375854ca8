#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vadezi
{
// How long the worker's blocks take, counted on the realtime thread and read on another one.
// The realtime thread only stores into relaxed atomics (it is their one writer): no lock, no
// allocation, no wait. A reader takes the counts since its last take; a block that ends while
// it reads may land in the next take instead.
class BlockStatistics final
{
public:
    struct Interval
    {
        std::uint64_t blocks = 0;
        double meanLoad = 0.0;
        double maxLoad = 0.0;
        std::uint64_t overruns = 0;
    };

    // Realtime thread: a block of `duration` (its samples over the sample rate) took `elapsed`.
    void record(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds duration);

    // One reader thread at a time: the blocks recorded since the previous take (since the
    // start for the first).
    Interval take();

private:
    // Running totals, never reset, so that the reader needs no say over them.
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<double> loadSum{0.0};
    std::atomic<std::uint64_t> overruns{0};
    // The largest load since the last take: the reader swaps it for 0.
    std::atomic<double> maxLoad{0.0};

    // The reader's own: the totals at its last take.
    std::uint64_t blocksTaken = 0;
    double loadSumTaken = 0.0;
    std::uint64_t overrunsTaken = 0;
};
} // namespace vadezi
