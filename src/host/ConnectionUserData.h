#pragma once

#include "discovery/PluginScannerThread.h"
#include "discovery/RetiredScans.h"
#include "net/SafeWebsocketDeferredSend.h"
#include "net/WebsocketConnection.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace vadezi
{
// A connection's current plug-in scan. Requests reach it later on the message thread, by
// which time the connection may have closed; the closed flag tells them to leave it alone.
// A scan that is replaced, or whose connection closes, goes to the retired scans to end
// there: neither the message thread nor the control server's thread waits for it.
struct ScanSlot
{
    std::mutex lock;
    std::unique_ptr<PluginScannerThread> scanThread;
    std::shared_ptr<RetiredScans> retired;
    bool closed = false;

    bool isClosed()
    {
        const std::lock_guard guard(lock);
        return closed;
    }

    // Installs the new scan and retires the one it replaces (or the new one itself when the
    // connection has closed).
    void replace(std::unique_ptr<PluginScannerThread> next, std::shared_ptr<RetiredScans> to);
    // The connection has closed: no scan may start any more; the running one is retired.
    void close();
};

// What the control server keeps with each connection. Members are destroyed in reverse order
// on the server's loop once the connection has closed: the scan first (retired, see ScanSlot),
// the sender last, so that replies from other threads are dropped from then on.
struct ConnectionUserData final : WebsocketConnection::UserData
{
    using Sender = SafeWebsocketDeferredSendT<WebsocketConnection>;

    ~ConnectionUserData() override { scanSlot->close(); }

    std::unique_ptr<SafeWebsocketDeferredSend> sender;
    std::shared_ptr<ScanSlot> scanSlot = std::make_shared<ScanSlot>();
    // The workers this connection has started that are still running; they may outlive it.
    std::shared_ptr<std::atomic<int>> workerCount = std::make_shared<std::atomic<int>>(0);
    std::string remoteAddress;
    int remotePort = 0;
};

inline void ScanSlot::replace(std::unique_ptr<PluginScannerThread> next,
                              std::shared_ptr<RetiredScans> to)
{
    std::unique_lock guard(lock);
    retired = std::move(to);
    auto previous = closed ? std::move(next) : std::exchange(scanThread, std::move(next));
    const auto retirement = retired;
    guard.unlock();
    retirement->retire(std::move(previous));
}

inline void ScanSlot::close()
{
    std::unique_lock guard(lock);
    closed = true;
    auto running = std::move(scanThread);
    const auto retirement = retired;
    guard.unlock();
    if (retirement != nullptr)
        retirement->retire(std::move(running));
}
} // namespace vadezi
