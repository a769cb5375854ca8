#include "host/WebsocketThread.h"

#include "protocol/ControlMessages.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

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

// A client from an allowed origin; the greeting, or nothing when the server closes the
// connection instead.
std::optional<std::string> greetingFromServer()
{
    boost::asio::io_context io;
    for (int port = HostRuntime::WebsocketThread::firstPort;
         port <= HostRuntime::WebsocketThread::lastPort; ++port)
    {
        beast::websocket::stream<tcp::socket> client(io);
        beast::error_code error;
        client.next_layer().connect(
            {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, error);
        if (error)
            continue;
        client.set_option(
            beast::websocket::stream_base::decorator([](beast::websocket::request_type& request) {
                request.set(beast::http::field::origin, "https://app.nimbrel.example");
            }));
        client.handshake("127.0.0.1", "/", error);
        if (error)
            return std::nullopt;
        beast::flat_buffer buffer;
        client.read(buffer, error);
        if (error)
            return std::nullopt;
        return beast::buffers_to_string(buffer.data());
    }
    return std::nullopt;
}

TEST(ControlServer, KeepsServingAfterAHandlerThrows)
{
    FailingOnce handler;
    HostRuntime::WebsocketThread server(handler);
    server.startThread();

    std::optional<std::string> first;
    for (int attempt = 0; attempt < 50 && handler.opened == 0; ++attempt)
    {
        first = greetingFromServer();
        if (handler.opened == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(handler.opened, 1);
    EXPECT_EQ(first, std::nullopt);

    EXPECT_EQ(greetingFromServer(), std::string(protocol::greeting));
    EXPECT_TRUE(server.isThreadRunning());
    server.stopServer();
    EXPECT_TRUE(server.waitForThreadToExit(2000));
}
} // namespace
} // namespace vadezi
