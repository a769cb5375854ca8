#pragma once

#include "discovery/PluginScannerThread.h"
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
struct ScanSlot
{
    std::mutex lock;
    std::unique_ptr<PluginScannerThread> scanThread;
    bool closed = false;

    bool isClosed()
    {
        const std::lock_guard guard(lock);
        return closed;
    }

    // Installs the new scan and hands back the one it replaces (or the new one itself when
    // the connection has closed), for the caller to stop outside the lock.
    std::unique_ptr<PluginScannerThread> replace(std::unique_ptr<PluginScannerThread> next);
    // The connection has closed: no scan may start any more; the running one is handed back.
    std::unique_ptr<PluginScannerThread> close();
};

// What the control server keeps with each connection. Members are destroyed in reverse order
// on the server's loop once the connection has closed: the scan first (which stops it and
// waits for it), the sender last, so that replies from other threads are dropped from then on.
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

inline std::unique_ptr<PluginScannerThread>
ScanSlot::replace(std::unique_ptr<PluginScannerThread> next)
{
    const std::lock_guard guard(lock);
    if (closed)
        return next;
    return std::exchange(scanThread, std::move(next));
}

inline std::unique_ptr<PluginScannerThread> ScanSlot::close()
{
    const std::lock_guard guard(lock);
    closed = true;
    return std::move(scanThread);
}
} // namespace vadezi
