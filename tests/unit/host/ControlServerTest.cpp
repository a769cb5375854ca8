#include "host/WebsocketThread.h"

#include "protocol/ControlMessages.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace vadezi
{
namespace
{
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

// Throws from the first connection's opening, as a fault deep in a handler would.
struct FailingOnce final : ControlHandler
{
    void connectionOpened(WebsocketConnection&,
                          std::shared_ptr<SafeWebsocketDeferredSend::impl>) override
    {
        if (opened++ == 0)
            throw std::runtime_error("first connection fails");
    }
    void connectionClosed(WebsocketConnection&) override {}
    void handleControlMessage(std::string_view, ConnectionUserData&) override {}

    std::atomic<int> opened{0};
};

// The port of the control range on which this process listens, once it is the only one:
// the sockets this process holds, found in the kernel's table of listening IPv4 sockets.
// Another program (a host the user runs, say) may listen on the range's other ports.
std::optional<int> ownControlPort(std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    using Control = HostRuntime::WebsocketThread;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        std::set<std::string> ownInodes;
        std::error_code unlisted;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", unlisted))
        {
            std::error_code closed;
            const auto target = std::filesystem::read_symlink(fd.path(), closed).string();
            if (!closed && target.starts_with("socket:[") && target.ends_with("]"))
                ownInodes.insert(target.substr(8, target.size() - 9));
        }
        std::set<int> ports;
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line); // the column names
        while (std::getline(table, line))
        {
            // slot, local address:port, remote address:port, state, queues, timer,
            // retransmits, uid, timeout, inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.find(':');
            if (colon == std::string::npos || state != "0A" || !ownInodes.contains(inode))
                continue;
            const int port = std::stoi(local.substr(colon + 1), nullptr, 16);
            if (port >= Control::firstPort && port <= Control::lastPort)
                ports.insert(port);
        }
        if (ports.size() == 1)
            return *ports.begin();
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A client from an allowed origin; the greeting, or nothing when the server closes the
// connection instead or has not greeted within `limit`.
std::optional<std::string> greetingFrom(int port,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    boost::asio::io_context io;
    beast::websocket::stream<tcp::socket> client(io);
    client.set_option(
        beast::websocket::stream_base::decorator([](beast::websocket::request_type& request) {
            request.set(beast::http::field::origin, "https://app.nimbrel.example");
        }));
    beast::flat_buffer buffer;
    std::optional<std::string> greeting;
    client.next_layer().async_connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
        [&](beast::error_code unconnected) {
            if (unconnected)
                return;
            client.async_handshake("127.0.0.1", "/", [&](beast::error_code refused) {
                if (refused)
                    return;
                client.async_read(buffer, [&](beast::error_code unread, std::size_t) {
                    if (!unread)
                        greeting = beast::buffers_to_string(buffer.data());
                });
            });
        });
    io.run_for(limit);
    if (!io.stopped())
    {
        // Out of time: closing the socket ends the pending step.
        client.next_layer().close();
        io.restart();
        io.run();
    }
    return greeting;
}

// Stops the server however the test ends: a failed assertion returns early, and the server's
// destructor waits for its thread without a time limit.
struct StopsServer
{
    ~StopsServer() { server.stopServer(); }
    HostRuntime::WebsocketThread& server;
};

TEST(ControlServer, KeepsServingAfterAHandlerThrows)
{
    FailingOnce handler;
    HostRuntime::WebsocketThread server(handler);
    const StopsServer stops{server};
    server.startThread();
    const auto port = ownControlPort();
    ASSERT_TRUE(port.has_value());

    EXPECT_EQ(greetingFrom(*port), std::nullopt);
    ASSERT_EQ(handler.opened, 1);

    EXPECT_EQ(greetingFrom(*port), std::string(protocol::greeting));
    EXPECT_TRUE(server.isThreadRunning());
    server.stopServer();
    EXPECT_TRUE(server.waitForThreadToExit(2000));
}
} // namespace
} // namespace vadezi
