/*
 * Checks that the server asks its handler about a peer as soon as it connects. Client and server
 * share one thread: the client connects with a blocking call, then the loop runs until the handler
 * has noted the peer's address and both ports.
 */
#include "net/WebsocketServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vadezi
{
namespace
{
using tcp = boost::asio::ip::tcp;

// Records when the server asks about a peer; admits nobody.
struct AskingHandler final : WebsocketHandler
{
    bool admits(const std::string& address, int port, int local) override
    {
        peer = address + ":" + std::to_string(port) + " to " + std::to_string(local);
        asked = true;
        return false;
    }
    UpgradeDecision onUpgrade(const Request&) override { return {}; }
    void onOpen(WebsocketConnection&) override {}
    void onMessage(WebsocketConnection&, std::string_view, bool) override {}
    void onClose(WebsocketConnection&) override {}

    std::atomic<bool> asked{false};
    std::string peer;
};

TEST(WebsocketServer, AsksAboutThePeerBeforeReadingAnything)
{
    boost::asio::io_context loop;
    AskingHandler handler;
    WebsocketServer server(loop, handler);
    const auto port = server.listen({9050, 9099});
    ASSERT_TRUE(port.has_value());

    boost::asio::io_context clientContext;
    tcp::socket client(clientContext);
    // Returns although the loop has not run yet, because the system completes a connection to a
    // listening socket before anyone accepts it.
    client.connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(*port)});
    // Not a byte has been sent.
    for (int i = 0; i < 100 && !handler.asked; ++i)
        loop.run_for(std::chrono::milliseconds(10));
    // The loop got up to 100 turns of 10 ms, about a second in all.
    ASSERT_TRUE(handler.asked);
    EXPECT_EQ(handler.peer, "127.0.0.1:" + std::to_string(client.local_endpoint().port()) + " to " +
                                std::to_string(*port));
}
} // namespace
} // namespace vadezi
