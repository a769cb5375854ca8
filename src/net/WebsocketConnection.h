#pragma once

#include "net/SafeWebsocketDeferredSend.h"
#include "net/WebsocketFrameReader.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vadezi
{
class WebsocketConnection;

// What a server does with its connections. Every call comes on the server's loop thread.
class WebsocketHandler
{
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    struct UpgradeDecision
    {
        enum class Kind
        {
            accept,
            forbidden, // answered "403 Forbidden" with an empty body
        };
        Kind kind = Kind::accept;
        std::string subprotocol; // selected in the response when not empty
    };

    virtual ~WebsocketHandler() = default;

    // The answer a realtime server (a worker's, a group's) gives an upgrade: accepted with the
    // subprotocol "access_token" when the request offers `token` beside it, forbidden otherwise.
    static UpgradeDecision requireBearerToken(const Request& request, std::string_view token);

    // Called once a TCP connection is accepted, before anything of it is read: whether its peer
    // may use the connection. A refused one is still upgraded (see isAdmitted).
    virtual bool admits(const std::string& peerAddress, int peerPort, int localPort) = 0;
    // Called for upgrade requests from an allowed origin only; others are closed unanswered.
    virtual UpgradeDecision onUpgrade(const Request& request) = 0;
    virtual void onOpen(WebsocketConnection& connection) = 0;
    virtual void onMessage(WebsocketConnection& connection, std::string_view message,
                           bool binary) = 0;
    // Called after each read while at least `largeMessageBytes` wait to become messages: a
    // realtime thread may need a moment's sleep in a long receive.
    static constexpr std::size_t largeMessageBytes = 1 << 20;
    virtual void onReceivingLargeMessage() {}
    // After an open connection has gone, for whatever reason.
    virtual void onClose(WebsocketConnection& connection) = 0;
};

// One TCP connection, from its HTTP upgrade request to its close. Lives on its server's loop:
// send() and end() are for that thread only (other threads use SafeWebsocketDeferredSend).
// Beast reads the upgrade request and answers it; after that the connection reads and writes
// its frames itself, straight on the socket, so that an audio block costs one wait, one read
// and one write, with no asynchronous operation between receiving a block and sending its
// reply.
class WebsocketConnection : public std::enable_shared_from_this<WebsocketConnection>
{
public:
    using Opcode = SafeWebsocketDeferredSend::Opcode;

    // Whatever the server keeps with a connection; destroyed on the loop right after onClose.
    struct UserData
    {
        virtual ~UserData() = default;
    };

    static constexpr std::size_t maxMessageBytes = 104857600;
    static constexpr std::size_t maxBufferedBytes = 104857600;

    // The socket's executor is the loop's own, not a type-erased one: every handler of the
    // audio path passes through it.
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                    boost::asio::io_context::executor_type>;

    WebsocketConnection(Socket socket, WebsocketHandler& handler);

    void start();
    // Queues the message. A message that would take the queue past maxBufferedBytes is dropped;
    // the connection stays open.
    void send(std::string_view message, Opcode opcode);
    // A close frame without status code; onClose follows once the connection has gone.
    void end();
    // Ends a connection that may not be used: a close frame without status code, after which
    // nothing the peer sends is delivered and the connection closes once the frame is written
    // (after a short linger), without waiting for the peer's answer.
    void refuse();
    // Closes the TCP connection at once, without a close handshake.
    void abort();

    const std::string& getRemoteAddress() const { return remoteAddress; }
    int getRemotePort() const { return remotePort; }
    // What the handler's admits() said when the connection was accepted; a server ends a
    // connection that was not admitted when it opens, without serving it.
    bool isAdmitted() const { return admitted; }

    std::unique_ptr<UserData> userData;

private:
    using Stream = boost::beast::websocket::stream<Socket>;
    using Timer =
        boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                          boost::asio::wait_traits<std::chrono::steady_clock>,
                                          boost::asio::io_context::executor_type>;

    void watchRequest();
    void onRequest(boost::beast::error_code error);
    void forbid();
    void onAccepted(boost::beast::error_code error);
    void readNext();
    void watchIdleness();
    void noteActivity();
    void onRead(boost::beast::error_code error, std::size_t count);
    // Handles what the client sent; false once nothing more is to be read.
    bool handleFrames();
    void queueFrame(WebsocketFrameReader::FrameOpcode opcode, std::string_view payload);
    // A close frame with the code (none when 0); the connection closes once it is written when
    // closeWhenWritten, otherwise when the peer answers.
    void sendClose(std::uint16_t code, bool closeWhenWritten);
    void flush();
    void linger();
    void finish();
    void closeSocket();
    void closed();

    // Where the connection is in its life; changed only through enter(), which refuses any
    // other step than these:
    //   upgrading -> open -> closing -> lingering -> closed
    // and from open or closing straight to closed when the peer goes or a write fails.
    // closing: our close frame is queued; the peer's answer (or, once the frame is written,
    // the linger) ends it. lingering: our side is shut; what the peer still sends is dropped.
    enum class Phase
    {
        upgrading,
        open,
        closing,
        lingering,
        closed,
    };
    void enter(Phase next);
    // Open in the handler's eyes: onOpen has been called and onClose not yet.
    bool isOpen() const
    {
        return phase == Phase::open || phase == Phase::closing || phase == Phase::lingering;
    }
    bool closeQueued() const { return phase == Phase::closing || phase == Phase::lingering; }

    Socket tcp;
    // Only for the upgrade: it answers the request, then hands the socket back.
    std::optional<Stream> upgrade;
    WebsocketHandler& handler;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request_parser<boost::beast::http::string_body> parser;
    std::shared_ptr<boost::beast::http::response<boost::beast::http::empty_body>> refusal;

    WebsocketFrameReader reader{maxMessageBytes};
    bool reading = false;

    // Frames waiting to be written, in a ring whose slots keep their storage, so that a steady
    // stream of blocks is sent without allocating. The payload lives behind a pointer so that
    // growing the ring never moves a frame that is being written.
    struct Outgoing
    {
        std::unique_ptr<std::string> payload = std::make_unique<std::string>();
        std::array<unsigned char, 10> header{};
        std::size_t headerSize = 0;
        std::size_t written = 0;
    };
    std::vector<Outgoing> outgoing;
    std::size_t outgoingHead = 0;
    std::size_t outgoingCount = 0;
    std::size_t bufferedBytes = 0;
    bool awaitingWritable = false;
    bool pongWaiting = false;
    Phase phase = Phase::upgrading;
    // While closing: linger once the close frame is written, rather than await the peer's.
    bool lingerWhenWritten = false;
    bool closePosted = false;
    // The latest time to which closing or lingering may last.
    std::optional<std::chrono::steady_clock::time_point> closeDeadline;

    // Limits the wait for the upgrade request, then watches the open connection's idleness.
    Timer idleTimer;
    std::chrono::steady_clock::time_point lastActivity;
    bool pingSent = false;

    std::string remoteAddress;
    int remotePort = 0;
    bool admitted = false;
};
} // namespace vadezi
