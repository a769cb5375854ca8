#include "net/WebsocketConnection.h"

#include "net/AllowedOrigins.h"

#include <algorithm>
#include <chrono>

namespace vadezi
{
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace
{
constexpr auto idleTimeout = std::chrono::seconds(16);
constexpr auto idleCheckPeriod = std::chrono::seconds(1);
} // namespace

WebsocketConnection::WebsocketConnection(boost::asio::ip::tcp::socket socket,
                                         WebsocketHandler& owner)
    : tcp(std::move(socket)), handler(owner), idleTimer(tcp.get_executor())
{
}

boost::asio::ip::tcp::socket& WebsocketConnection::socket()
{
    return upgraded ? beast::get_lowest_layer(*upgraded).socket() : tcp.socket();
}

void WebsocketConnection::start()
{
    boost::system::error_code ignored;
    tcp.socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    parser.body_limit(maxMessageBytes);
    tcp.expires_after(idleTimeout);
    http::async_read(tcp, buffer, parser,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                         self->onRequest(error);
                     });
}

void WebsocketConnection::onRequest(beast::error_code error)
{
    const auto& request = parser.get();
    // Anything but an upgrade from an allowed origin is closed without a single response byte.
    if (error || !websocket::is_upgrade(request) ||
        !isAllowedOrigin(std::string_view(request[http::field::origin])))
    {
        tcp.socket().close(error);
        return;
    }

    const auto decision = handler.onUpgrade(request);
    if (decision.kind == WebsocketHandler::UpgradeDecision::Kind::forbidden)
    {
        forbid();
        return;
    }

    tcp.expires_never();
    upgraded.emplace(std::move(tcp));
    ws().auto_fragment(false);
    ws().read_message_max(maxMessageBytes);
    // Beast's own idle timeout re-arms a system timer on every read, once per audio block; the
    // idle watch below looks once a second instead.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = idleTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws().set_option(timeouts);
    ws().control_callback([this](websocket::frame_type, beast::string_view) { noteActivity(); });
    if (!decision.subprotocol.empty())
        ws().set_option(websocket::stream_base::decorator(
            [protocol = decision.subprotocol](websocket::response_type& response) {
                response.set(http::field::sec_websocket_protocol, protocol);
            }));
    ws().async_accept(request, [self = shared_from_this()](beast::error_code acceptError) {
        self->onAccepted(acceptError);
    });
}

void WebsocketConnection::forbid()
{
    refusal = std::make_shared<http::response<http::empty_body>>(http::status::forbidden,
                                                                 parser.get().version());
    refusal->keep_alive(false);
    refusal->prepare_payload();
    http::async_write(tcp, *refusal, [self = shared_from_this()](beast::error_code, std::size_t) {
        beast::error_code ignored;
        self->tcp.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        self->tcp.socket().close(ignored);
    });
}

void WebsocketConnection::onAccepted(beast::error_code error)
{
    if (error)
        return;

    beast::error_code peerError;
    const auto peer = socket().remote_endpoint(peerError);
    if (!peerError)
    {
        remoteAddress = peer.address().to_string();
        remotePort = peer.port();
    }

    open = true;
    buffer.clear();
    noteActivity();
    watchIdleness();
    handler.onOpen(*this);
    readNext();
}

void WebsocketConnection::readNext()
{
    ws().async_read(buffer, [self = shared_from_this()](beast::error_code error, std::size_t) {
        self->onRead(error);
    });
}

// A peer that sends nothing, not even a pong to the ping sent after half the idle time,
// loses its connection after the idle time.
void WebsocketConnection::watchIdleness()
{
    idleTimer.expires_after(idleCheckPeriod);
    idleTimer.async_wait([self = shared_from_this()](beast::error_code error) {
        if (error || !self->open)
            return;
        const auto idle = std::chrono::steady_clock::now() - self->lastActivity;
        if (idle >= idleTimeout)
        {
            self->abort();
            return;
        }
        if (idle >= idleTimeout / 2 && !self->pingSent && !self->ending)
        {
            self->pingSent = true;
            self->ws().async_ping({}, [self](beast::error_code) {});
        }
        self->watchIdleness();
    });
}

void WebsocketConnection::noteActivity()
{
    lastActivity = std::chrono::steady_clock::now();
    pingSent = false;
}

void WebsocketConnection::onRead(beast::error_code error)
{
    noteActivity();
    if (error)
    {
        closed();
        return;
    }
    const auto data = buffer.cdata();
    handler.onMessage(*this, std::string_view(static_cast<const char*>(data.data()), data.size()),
                      ws().got_binary());
    buffer.consume(buffer.size());
    if (open)
        readNext();
}

void WebsocketConnection::send(std::string_view message, Opcode opcode)
{
    if (!open || ending || bufferedBytes + message.size() > maxBufferedBytes)
        return;
    if (outgoingCount == outgoing.size())
    {
        std::rotate(outgoing.begin(), outgoing.begin() + std::ptrdiff_t(outgoingHead),
                    outgoing.end());
        outgoingHead = 0;
        outgoing.emplace_back();
    }
    auto& slot = outgoing[(outgoingHead + outgoingCount) % outgoing.size()];
    slot.bytes->assign(message);
    slot.opcode = opcode;
    ++outgoingCount;
    bufferedBytes += message.size();
    if (!writing)
        writeNext();
}

void WebsocketConnection::writeNext()
{
    if (outgoingCount == 0 || !open)
    {
        writing = false;
        return;
    }
    writing = true;
    auto& next = outgoing[outgoingHead];
    ws().binary(next.opcode == Opcode::binary);
    ws().async_write(boost::asio::buffer(*next.bytes),
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                         self->bufferedBytes -= self->outgoing[self->outgoingHead].bytes->size();
                         self->outgoingHead = (self->outgoingHead + 1) % self->outgoing.size();
                         --self->outgoingCount;
                         if (error)
                         {
                             self->writing = false;
                             beast::error_code ignored;
                             self->socket().close(ignored);
                             return;
                         }
                         self->writeNext();
                     });
}

void WebsocketConnection::end()
{
    if (!open || ending)
        return;
    ending = true;
    ws().async_close(websocket::close_reason{},
                     [self = shared_from_this()](beast::error_code error) {
                         if (error)
                         {
                             beast::error_code ignored;
                             self->socket().close(ignored);
                         }
                     });
}

void WebsocketConnection::abort()
{
    beast::error_code ignored;
    socket().close(ignored);
}

void WebsocketConnection::closed()
{
    if (!open)
        return;
    open = false;
    idleTimer.cancel();
    handler.onClose(*this);
    userData.reset();
}
} // namespace vadezi
