/*
 * Turns the block statistics into a periodic report, driven by a timer on the message thread.
 */
#include "worker/StatsReporter.h"

#include "base/ThreadCheck.h"

namespace vadezi
{
StatsReporter::StatsReporter(BlockStatistics& blockStatistics, std::function<int()> latencyNow,
                             std::function<void(protocol::WorkerStats)> reportStats)
    : statistics(blockStatistics), latency(std::move(latencyNow)), report(std::move(reportStats))
{
}

StatsReporter::~StatsReporter()
{
    // Stops the callbacks before the functions they call are destroyed.
    stopTimer();
}

void StatsReporter::setInterval(int milliseconds)
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    // Zero turns reporting off.
    if (milliseconds == 0)
    {
        stopTimer();
        return;
    }
    // Takes the figures gathered so far without reporting them, before the new interval starts.
    statistics.take();
    startTimer(milliseconds);
}

void StatsReporter::timerCallback()
{
    VADEZI_ASSERT_MESSAGE_THREAD();
    const auto interval = statistics.take();
    protocol::WorkerStats stats;
    stats.blocks = std::int64_t(interval.blocks);
    stats.meanLoad = interval.meanLoad;
    stats.maxLoad = interval.maxLoad;
    stats.overruns = std::int64_t(interval.overruns);
    // Asked for at each report, so a latency that changes later is picked up.
    stats.latency = latency();
    report(std::move(stats));
}
} // namespace vadezi
