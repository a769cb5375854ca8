#pragma once

#include "discovery/PluginScannerThread.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace vadezi
{
// Scans that were replaced or whose connection closed wait here for their threads to end, on
// a thread of its own: the control server's thread and the message thread hand a scan over
// and go on at once, however long the scan takes to notice. Destroying the object waits for
// every scan handed over, as finish() does.
class RetiredScans final
{
public:
    RetiredScans();
    ~RetiredScans();
    RetiredScans(const RetiredScans&) = delete;
    RetiredScans& operator=(const RetiredScans&) = delete;

    // Tells the scan to stop and takes it; once finished, ends it before returning. Any
    // thread.
    void retire(std::unique_ptr<PluginScannerThread> scan);
    // Waits for every scan retired so far to end. The scans' callbacks use their owner, which
    // calls this before it goes.
    void finish();

private:
    void run();

    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::unique_ptr<PluginScannerThread>> scans;
    bool stopping = false;
    std::thread reaper;
};
} // namespace vadezi
