/*
 * Ends scans on one background thread: retire() signals a scan and queues it, and run() destroys
 * the queued scans one at a time, oldest first. The lock guards the queue and the stopping flag;
 * once finish() has set that flag, retire() destroys a scan on the caller's thread instead.
 */
#include "discovery/RetiredScans.h"

namespace vadezi
{
RetiredScans::RetiredScans() : reaper([this] { run(); }) {}

RetiredScans::~RetiredScans()
{
    finish();
}

void RetiredScans::finish()
{
    {
        const std::lock_guard guard(lock);
        if (stopping)
            return;
        stopping = true;
    }
    wake.notify_one();
    reaper.join();
}

void RetiredScans::retire(std::unique_ptr<PluginScannerThread> scan)
{
    if (scan == nullptr)
        return;
    scan->signalThreadShouldExit();
    {
        const std::lock_guard guard(lock);
        if (!stopping)
        {
            scans.push_back(std::move(scan));
            wake.notify_one();
            return;
        }
    }
    scan.reset();
}

void RetiredScans::run()
{
    std::unique_lock guard(lock);
    for (;;)
    {
        wake.wait(guard, [this] { return stopping || !scans.empty(); });
        // Stopping alone does not end the loop: scans still queued are destroyed first, and an
        // empty queue after the wait can only mean stopping.
        if (scans.empty())
            return;
        auto scan = std::move(scans.front());
        scans.pop_front();
        // Joined outside the lock, so that others can hand scans over meanwhile.
        guard.unlock();
        scan.reset();
        guard.lock();
    }
}
} // namespace vadezi
