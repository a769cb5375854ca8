// One connection's close handshake and control frames, against Beast's client over loopback
// TCP: the server side runs its loop on a thread of its own, the client is synchronous.
#include "net/WebsocketConnection.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vadezi
{
namespace
{
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Echoes text messages; refuses connections on open when told to.
struct EchoHandler final : WebsocketHandler
{
    bool admits(const std::string&, int, int) override { return true; }
    UpgradeDecision onUpgrade(const Request&) override { return {}; }
    void onOpen(WebsocketConnection& connection) override
    {
        opened = &connection;
        if (refuseOnOpen)
            connection.refuse();
    }
    void onMessage(WebsocketConnection& connection, std::string_view message, bool) override
    {
        const std::lock_guard guard(lock);
        messages.emplace_back(message);
        connection.send(message, WebsocketConnection::Opcode::text);
    }
    void onClose(WebsocketConnection&) override { ++closes; }

    bool refuseOnOpen = false;
    std::atomic<WebsocketConnection*> opened{nullptr};
    std::atomic<int> closes{0};
    std::mutex lock;
    std::vector<std::string> messages;
};

// A server side of one connection on its own loop thread, and a connected, upgraded client.
class WebsocketConnectionTest : public ::testing::Test
{
protected:
    void connect()
    {
        acceptor.open(tcp::v4());
        acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor.listen();
        acceptor.async_accept([this](boost::system::error_code error,
                                     WebsocketConnection::Socket socket) {
            ASSERT_FALSE(error) << error.message();
            connection = std::make_shared<WebsocketConnection>(std::move(socket), handler);
            connection->start();
        });
        loopThread = std::thread([this] { loop.run(); });

        client.next_layer().connect(acceptor.local_endpoint());
        client.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(boost::beast::http::field::origin, "https://app.nimbrel.example");
        }));
        client.handshake("127.0.0.1", "/");
        waitFor([this] { return handler.opened.load() != nullptr; }, "the connection opened");
    }

    void TearDown() override
    {
        work.reset();
        asio::post(loop, [this] {
            if (connection != nullptr)
                connection->abort();
            connection.reset();
        });
        if (loopThread.joinable())
            loopThread.join();
    }

    // Runs `call` on the server's loop and waits for it.
    template <typename Call>
    void onLoop(Call call)
    {
        std::promise<void> done;
        asio::post(loop, [this, call, &done] {
            call(*connection);
            done.set_value();
        });
        done.get_future().wait();
    }

    template <typename Condition>
    static void waitFor(Condition condition, const char* what)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(condition()) << what;
    }

    // Reads until the server's close frame; the error Beast reports for it.
    boost::system::error_code readUntilClosed()
    {
        boost::beast::flat_buffer buffer;
        boost::system::error_code error;
        while (!error)
            client.read(buffer, error);
        return error;
    }

    asio::io_context loop;
    asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
    asio::basic_socket_acceptor<tcp, asio::io_context::executor_type> acceptor{loop.get_executor()};
    EchoHandler handler;
    std::shared_ptr<WebsocketConnection> connection;
    std::thread loopThread;

    asio::io_context clientContext;
    websocket::stream<tcp::socket> client{clientContext};
};

TEST_F(WebsocketConnectionTest, AnswersThePeersCloseWithItsCodeThenReportsTheEndOnce)
{
    connect();
    // Beast's close returns once our answer has come and our side has shut the connection.
    client.close(websocket::close_code::going_away);
    EXPECT_EQ(client.reason().code, websocket::close_code::going_away);
    waitFor([this] { return handler.closes.load() == 1; }, "onClose");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handler.closes.load(), 1);
}

TEST_F(WebsocketConnectionTest, EndSendsACloseFrameAndTheConnectionEndsWithThePeersAnswer)
{
    connect();
    client.write(asio::buffer(std::string("before")));
    boost::beast::flat_buffer echo;
    client.read(echo);
    EXPECT_EQ(boost::beast::buffers_to_string(echo.data()), "before");

    onLoop([](WebsocketConnection& server) {
        server.end();
        // Nothing is sent after the close frame.
        server.send("after", WebsocketConnection::Opcode::text);
    });
    // Nor is anything the peer sends now delivered.
    client.write(asio::buffer(std::string("late")));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(readUntilClosed(), websocket::error::closed);
    EXPECT_EQ(client.reason().code, websocket::close_code::none);
    // Beast answered our close; that ends the connection at once, not at the deadline.
    waitFor([this] { return handler.closes.load() == 1; }, "onClose after the peer's answer");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    const std::lock_guard guard(handler.lock);
    EXPECT_EQ(handler.messages, std::vector<std::string>{"before"});
}

TEST_F(WebsocketConnectionTest, AnswersPingsWithTheirPayloadInOrderWithMessages)
{
    connect();
    std::vector<std::string> control;
    client.control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
        control.push_back((kind == websocket::frame_type::pong ? "pong:" : "other:") +
                          std::string(payload));
    });
    client.ping("one");
    client.write(asio::buffer(std::string("message")));
    boost::beast::flat_buffer echo;
    client.read(echo);
    EXPECT_EQ(control, std::vector<std::string>{"pong:one"});
    EXPECT_EQ(boost::beast::buffers_to_string(echo.data()), "message");
}

TEST_F(WebsocketConnectionTest, ARefusedConnectionDeliversNothingAndClosesWithoutWaiting)
{
    handler.refuseOnOpen = true;
    connect();
    client.write(asio::buffer(std::string("ignored")));
    EXPECT_EQ(readUntilClosed(), websocket::error::closed);
    waitFor([this] { return handler.closes.load() == 1; }, "onClose");
    const std::lock_guard guard(handler.lock);
    EXPECT_TRUE(handler.messages.empty());
}
} // namespace
} // namespace vadezi
