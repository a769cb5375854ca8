#pragma once

#include "net/WebsocketConnection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>

namespace vadezi
{
// Accepts TCP connections on one loopback port and hands each to a WebsocketConnection.
// Everything runs on the thread that runs the loop.
class WebsocketServer
{
public:
    WebsocketServer(boost::asio::io_context& loop, WebsocketHandler& handler);

    // Binds the first free port of the range on 127.0.0.1 and starts accepting.
    std::optional<int> listen(int firstPort, int lastPort);
    // Stops accepting; open connections are not affected. Loop thread only.
    void stopListening();

private:
    void acceptNext();

    boost::asio::io_context& loop;
    WebsocketHandler& handler;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer retryTimer;
};
} // namespace vadezi
