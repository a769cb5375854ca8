#pragma once

#include "host/ControlHandler.h"
#include "host/HostRuntime.h"
#include "net/WebsocketServer.h"

#include <juce_core/juce_core.h>

#include <map>
#include <memory>

namespace vadezi
{
// The control server: one loopback WebSocket server on the first free port of 9002 to 9006,
// running its loop on a thread of its own. It admits connections from allowed origins and
// from processes of the same user, greets them, reports them to its handler and hands it
// every text frame.
class HostRuntime::WebsocketThread final : public juce::Thread, private WebsocketHandler
{
public:
    static constexpr int firstPort = 9002;
    static constexpr int lastPort = 9006;
    static constexpr std::size_t maxRequestBytes = 65536;

    explicit WebsocketThread(ControlHandler& handler);
    ~WebsocketThread() override;

    void run() override;

    // Closes the listening socket and every connection on the server's own loop, after which
    // the loop and the thread end. Returns at once; safe at any time, also before the server
    // listens (it then stops as soon as it does).
    void stopServer();

private:
    bool admits(const std::string& peerAddress, int peerPort, int localPort) override;
    UpgradeDecision onUpgrade(const Request& request) override;
    void onOpen(WebsocketConnection& connection) override;
    void onMessage(WebsocketConnection& connection, std::string_view message, bool binary) override;
    void onClose(WebsocketConnection& connection) override;

    ControlHandler& handler;
    boost::asio::io_context loop;
    WebsocketServer server{loop, *this};
    // The accepted connections, for stopServer. Loop thread only.
    std::map<WebsocketConnection*, std::weak_ptr<WebsocketConnection>> accepted;
};
} // namespace vadezi
