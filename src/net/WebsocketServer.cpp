/*
 * Keeps a chain of accepts running on the first port of a range that can be bound. One accept is
 * pending at a time: its handler takes or drops the socket, then calls acceptNext() again, after
 * an error by way of retryTimer. stopListening() ends the chain by closing the acceptor, whose
 * state both handlers check. They capture a plain `this`, so the server must exist whenever the
 * loop runs them.
 */
#include "net/WebsocketServer.h"

#include "base/Log.h"

#include <cstdio>
#include <cstdlib>

namespace vadezi
{
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

WebsocketServer::WebsocketServer(asio::io_context& eventLoop, WebsocketHandler& connectionHandler)
    : loop(eventLoop), handler(connectionHandler), acceptor(eventLoop), retryTimer(eventLoop)
{
}

WebsocketServer::PortRange WebsocketServer::portRange(PortRange standard,
                                                      [[maybe_unused]] const char* testVariable)
{
#if defined(VADEZI_TEST_HOOKS)
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this program changes its environment.
    if (const char* text = std::getenv(testVariable); text != nullptr)
    {
        PortRange range{};
        // Catches trailing text: "41000-41002x" makes sscanf return 3 and is rejected,
        // "41000-41002" returns 2.
        char rest = 0;
        if (std::sscanf(text, "%d-%d%c", &range.first, &range.last, &rest) == 2 &&
            1024 <= range.first && range.first <= range.last && range.last <= 65535)
            return range;
        logLine("Ignoring ", testVariable, ": not a port range such as 41000-41002");
    }
#endif
    return standard;
}

std::optional<int> WebsocketServer::listen(PortRange range)
{
    for (int port = range.first; port <= range.last; ++port)
    {
        boost::system::error_code error;
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                     static_cast<unsigned short>(port));
        acceptor.open(endpoint.protocol(), error);
        if (!error)
            acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error)
            acceptor.bind(endpoint, error);
        if (!error)
            acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (!error)
        {
            acceptNext();
            return port;
        }
        // open() fails on an acceptor that is still open, so a port that failed is closed before
        // the next: with 41000 taken, 41001 starts afresh.
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return std::nullopt;
}

void WebsocketServer::stopListening()
{
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
}

void WebsocketServer::acceptNext()
{
    acceptor.async_accept(loop.get_executor(), [this](boost::system::error_code error,
                                                      WebsocketConnection::Socket socket) {
        // The second test covers an accept that had already succeeded when stopListening() ran.
        if (error == asio::error::operation_aborted || !acceptor.is_open())
            return;
        if (error)
        {
            // Out of descriptors, say: trying again at once would only spin.
            retryTimer.expires_after(std::chrono::milliseconds(100));
            retryTimer.async_wait([this](boost::system::error_code waitError) {
                if (!waitError && acceptor.is_open())
                    acceptNext();
            });
            return;
        }
        // Without room the socket is closed by its destructor as the handler returns.
        if (hasRoom())
        {
            // The list holds weak references, so the connection outlives this block only if
            // something begun in start() shares ownership.
            auto connection = std::make_shared<WebsocketConnection>(std::move(socket), handler);
            connections.push_back(connection);
            connection->start();
        }
        acceptNext();
    });
}

bool WebsocketServer::hasRoom()
{
    std::erase_if(connections, [](const auto& connection) { return connection.expired(); });
    const bool room = connections.size() < maxConnections;
    // One line per episode, not one per refused connection.
    if (!room && !refusing)
        logLine("Refusing connections: ", maxConnections, " are open already");
    // Cleared by the first check that finds fewer than 64 live connections, so a later refusal is
    // logged again.
    refusing = !room;
    return room;
}
} // namespace vadezi
