#pragma once

#include "protocol/ControlMessages.h"
#include "worker/BlockStatistics.h"

#include <juce_events/juce_events.h>

#include <functional>

namespace vadezi
{
// Reports the worker's block statistics at the web app's interval, from the message thread.
// Its timer runs only while reports are wanted, so a worker without them wakes no more often.
class StatsReporter final : private juce::Timer
{
public:
    // `latency` gives the plug-in's latency in samples now; `report` takes one interval's
    // figures (without the scheduling, which is not the message thread's to know). Both are
    // called on the message thread; `statistics` must outlive this object.
    StatsReporter(BlockStatistics& statistics, std::function<int()> latency,
                  std::function<void(protocol::WorkerStats)> report);
    ~StatsReporter() override;

    // Message thread: 0 stops the reports; otherwise one comes every `milliseconds`, the first
    // covering the blocks from now on.
    void setInterval(int milliseconds);

private:
    void timerCallback() override;

    BlockStatistics& statistics;
    std::function<int()> latency;
    std::function<void(protocol::WorkerStats)> report;
};
} // namespace vadezi
