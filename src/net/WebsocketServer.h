#pragma once

#include "net/WebsocketConnection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace vadezi
{
// Accepts TCP connections on one loopback port and hands each to a WebsocketConnection.
// Everything runs on the thread that runs the loop.
class WebsocketServer
{
public:
    // Far more than any web app opens, open or still upgrading; a connection beyond them is
    // closed at once, so that a flood cannot exhaust the process's descriptors or memory.
    static constexpr std::size_t maxConnections = 64;

    struct PortRange
    {
        int first;
        int last;
    };
    // The range a server listens in: `standard`, unless a test build's environment names
    // another in `testVariable` ("41000-41002"), so that a test can hold every port of a range
    // without taking ports from other hosts on the machine.
    static PortRange portRange(PortRange standard, const char* testVariable);

    WebsocketServer(boost::asio::io_context& loop, WebsocketHandler& handler);

    // Binds the first free port of the range on 127.0.0.1 and starts accepting.
    std::optional<int> listen(PortRange range);
    // Stops accepting; open connections are not affected. Loop thread only.
    void stopListening();

private:
    void acceptNext();
    // Whether one more connection fits; forgets connections that have gone.
    bool hasRoom();

    boost::asio::io_context& loop;
    WebsocketHandler& handler;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer retryTimer;
    std::vector<std::weak_ptr<WebsocketConnection>> connections;
    bool refusing = false;
};
} // namespace vadezi
