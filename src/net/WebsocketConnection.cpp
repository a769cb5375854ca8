#include "net/WebsocketConnection.h"

#include "net/AllowedOrigins.h"
#include "net/PeerVerification.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>

namespace vadezi
{
WebsocketHandler::UpgradeDecision WebsocketHandler::requireBearerToken(const Request& request,
                                                                     std::string_view token)
{
    const auto protocols = request[boost::beast::http::field::sec_websocket_protocol];
    if (!offersBearerToken(std::string_view(protocols.data(), protocols.size()), token))
        return {UpgradeDecision::Kind::forbidden, {}};
    return {UpgradeDecision::Kind::accept, "access_token"};
}

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace
{
constexpr auto idleTimeout = std::chrono::seconds(16);
constexpr auto idleCheckPeriod = std::chrono::seconds(1);
// How long the peer may keep sending after our final close frame, before the connection is
// dropped: long enough for its own close to come back.
constexpr auto lingerTime = std::chrono::seconds(2);
} // namespace

WebsocketConnection::WebsocketConnection(Socket socket, WebsocketHandler& owner)
    : tcp(std::move(socket)), handler(owner), idleTimer(tcp.get_executor())
{
}

void WebsocketConnection::start()
{
    boost::system::error_code ignored;
    tcp.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // The peer is looked up while the connection is fresh: both of its ends are known now, and
    // nothing it sends is read before the answer.
    beast::error_code peerError;
    const auto peer = tcp.remote_endpoint(peerError);
    beast::error_code localError;
    const auto local = tcp.local_endpoint(localError);
    if (!peerError && !localError)
    {
        remoteAddress = peer.address().to_string();
        remotePort = peer.port();
        admitted = handler.admits(remoteAddress, remotePort, local.port());
    }
    // An upgrade request has no body.
    parser.body_limit(0);
    watchRequest();
    http::async_read(tcp, buffer, parser,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                         self->onRequest(error);
                     });
}

// A peer that does not finish its upgrade request within the idle time is closed.
void WebsocketConnection::watchRequest()
{
    idleTimer.expires_after(idleTimeout);
    idleTimer.async_wait([self = shared_from_this()](beast::error_code error) {
        if (error)
            return;
        beast::error_code ignored;
        self->tcp.close(ignored);
    });
}

void WebsocketConnection::onRequest(beast::error_code error)
{
    idleTimer.cancel();
    const auto& request = parser.get();
    // Anything but an upgrade from an allowed origin is closed without a single response byte.
    if (error || !websocket::is_upgrade(request) ||
        !isAllowedOrigin(std::string_view(request[http::field::origin])))
    {
        tcp.close(error);
        return;
    }

    const auto decision = handler.onUpgrade(request);
    if (decision.kind == WebsocketHandler::UpgradeDecision::Kind::forbidden)
    {
        forbid();
        return;
    }

    upgrade.emplace(std::move(tcp));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = idleTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    upgrade->set_option(timeouts);
    if (!decision.subprotocol.empty())
        upgrade->set_option(websocket::stream_base::decorator(
            [protocol = decision.subprotocol](websocket::response_type& response) {
                response.set(http::field::sec_websocket_protocol, protocol);
            }));
    upgrade->async_accept(request, [self = shared_from_this()](beast::error_code acceptError) {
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
        self->tcp.shutdown(Socket::shutdown_send, ignored);
        self->tcp.close(ignored);
    });
}

void WebsocketConnection::onAccepted(beast::error_code error)
{
    if (error)
        return;
    tcp = std::move(upgrade->next_layer());

    // Whatever the client sent right behind its request belongs to the first frames.
    const auto early = buffer.cdata();
    for (std::size_t copied = 0; copied < early.size();)
    {
        auto space = reader.prepare();
        const auto count = std::min(space.size(), early.size() - copied);
        std::memcpy(space.data(), static_cast<const char*>(early.data()) + copied, count);
        reader.commit(count);
        copied += count;
    }
    buffer.clear();
    buffer.shrink_to_fit();

    enter(Phase::open);
    noteActivity();
    watchIdleness();
    // A handler that fails leaves a connection nobody serves: it is closed, and the failure
    // goes on to the loop's owner.
    try
    {
        handler.onOpen(*this);
    }
    catch (...)
    {
        abort();
        throw;
    }
    if (isOpen() && tcp.is_open() && handleFrames())
        readNext();
}

void WebsocketConnection::readNext()
{
    const auto space = reader.prepare();
    reading = true;
    tcp.async_read_some(boost::asio::buffer(space.data(), space.size()),
                        [self = shared_from_this()](beast::error_code error, std::size_t count) {
                            self->onRead(error, count);
                        });
}

// A peer that sends nothing, not even a pong to the ping sent after half the idle time,
// loses its connection after the idle time.
void WebsocketConnection::watchIdleness()
{
    idleTimer.expires_after(idleCheckPeriod);
    idleTimer.async_wait([self = shared_from_this()](beast::error_code error) {
        if (error || !self->isOpen())
            return;
        const auto now = std::chrono::steady_clock::now();
        const auto idle = now - self->lastActivity;
        if (idle >= idleTimeout || (self->closeDeadline && now >= *self->closeDeadline))
        {
            self->abort();
            return;
        }
        if (idle >= idleTimeout / 2 && !self->pingSent && !self->closeQueued())
        {
            self->pingSent = true;
            self->queueFrame(WebsocketFrameReader::pingFrame, {});
            self->flush();
        }
        self->watchIdleness();
    });
}

void WebsocketConnection::noteActivity()
{
    lastActivity = std::chrono::steady_clock::now();
    pingSent = false;
}

void WebsocketConnection::onRead(beast::error_code error, std::size_t count)
{
    reading = false;
    if (error || !isOpen())
    {
        closeSocket();
        closed();
        return;
    }
    // After our final close frame, whatever still comes is read only to be dropped.
    if (phase == Phase::lingering)
    {
        readNext();
        return;
    }
    reader.commit(count);
    noteActivity();
    if (reader.heldBytes() >= WebsocketHandler::largeMessageBytes)
        handler.onReceivingLargeMessage();
    if (handleFrames())
        readNext();
}

bool WebsocketConnection::handleFrames()
{
    using Kind = WebsocketFrameReader::Event::Kind;
    for (;;)
    {
        if (!isOpen() || !tcp.is_open())
            return false;
        const auto event = reader.next();
        switch (event.kind)
        {
        case Kind::needMore:
            return true;
        case Kind::message:
            // After our close frame the peer's messages are no longer delivered.
            if (phase == Phase::open)
                handler.onMessage(*this, event.payload, event.binary);
            break;
        case Kind::ping:
            // A peer that pings faster than it reads gets one pong per wait for the socket,
            // so that unread pongs cannot pile up. Nothing follows our close frame.
            if (phase == Phase::open && (!awaitingWritable || !pongWaiting))
            {
                pongWaiting = awaitingWritable;
                queueFrame(WebsocketFrameReader::pongFrame, event.payload);
                flush();
            }
            break;
        case Kind::pong:
            break;
        case Kind::close:
        case Kind::failure:
            // Our own close answered (or a fault after it): the connection is done. Otherwise
            // answer with the peer's code or the fault's, then close once that is written.
            if (closeQueued())
                finish();
            else
                sendClose(event.code, true);
            return false;
        }
    }
}

void WebsocketConnection::send(std::string_view message, Opcode opcode)
{
    if (phase != Phase::open || bufferedBytes + message.size() > maxBufferedBytes)
        return;
    queueFrame(opcode == Opcode::binary ? WebsocketFrameReader::binaryFrame
                                        : WebsocketFrameReader::textFrame,
               message);
    flush();
}

void WebsocketConnection::queueFrame(WebsocketFrameReader::FrameOpcode opcode,
                                     std::string_view payload)
{
    if (outgoingCount == outgoing.size())
    {
        std::rotate(outgoing.begin(), outgoing.begin() + std::ptrdiff_t(outgoingHead),
                    outgoing.end());
        outgoingHead = 0;
        outgoing.emplace_back();
    }
    auto& slot = outgoing[(outgoingHead + outgoingCount) % outgoing.size()];
    slot.payload->assign(payload);
    slot.header[0] = static_cast<unsigned char>(0x80 | opcode);
    const auto size = payload.size();
    if (size < 126)
    {
        slot.header[1] = static_cast<unsigned char>(size);
        slot.headerSize = 2;
    }
    else if (size <= 0xFFFF)
    {
        slot.header[1] = 126;
        slot.header[2] = static_cast<unsigned char>(size >> 8);
        slot.header[3] = static_cast<unsigned char>(size);
        slot.headerSize = 4;
    }
    else
    {
        slot.header[1] = 127;
        for (int i = 0; i < 8; ++i)
            slot.header[2 + std::size_t(i)] = static_cast<unsigned char>(size >> (56 - 8 * i));
        slot.headerSize = 10;
    }
    slot.written = 0;
    ++outgoingCount;
    bufferedBytes += size;
}

void WebsocketConnection::sendClose(std::uint16_t code, bool closeWhenWritten)
{
    if (phase != Phase::open)
        return;
    enter(Phase::closing);
    lingerWhenWritten = closeWhenWritten;
    char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    queueFrame(WebsocketFrameReader::closeFrame,
               code == 0 ? std::string_view() : std::string_view(payload, 2));
    flush();
}

// Writes as much of the queue as the socket takes now, several frames per system call; the
// rest waits until the socket is writable again.
void WebsocketConnection::flush()
{
    if (awaitingWritable || !tcp.is_open())
        return;
    while (outgoingCount > 0)
    {
        constexpr std::size_t framesPerCall = 16;
        iovec pieces[2 * framesPerCall];
        std::size_t pieceCount = 0;
        for (std::size_t i = 0; i < std::min(outgoingCount, framesPerCall); ++i)
        {
            auto& frame = outgoing[(outgoingHead + i) % outgoing.size()];
            std::size_t skip = frame.written;
            if (skip < frame.headerSize)
                pieces[pieceCount++] = {frame.header.data() + skip, frame.headerSize - skip};
            skip = skip > frame.headerSize ? skip - frame.headerSize : 0;
            if (skip < frame.payload->size())
                pieces[pieceCount++] = {frame.payload->data() + skip, frame.payload->size() - skip};
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = pieceCount;
        const auto sent = ::sendmsg(tcp.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0)
        {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
            {
                awaitingWritable = true;
                tcp.async_wait(Socket::wait_write,
                               [self = shared_from_this()](beast::error_code error) {
                                   self->awaitingWritable = false;
                                   self->pongWaiting = false;
                                   if (error)
                                       return;
                                   self->flush();
                               });
                return;
            }
            finish();
            return;
        }
        auto remaining = static_cast<std::size_t>(sent);
        while (remaining > 0)
        {
            auto& frame = outgoing[outgoingHead];
            const auto total = frame.headerSize + frame.payload->size();
            const auto step = std::min(remaining, total - frame.written);
            frame.written += step;
            remaining -= step;
            if (frame.written == total)
            {
                bufferedBytes -= frame.payload->size();
                outgoingHead = (outgoingHead + 1) % outgoing.size();
                --outgoingCount;
            }
        }
    }
    if (lingerWhenWritten)
    {
        lingerWhenWritten = false;
        linger();
    }
}

// Closing a socket with unread data makes the kernel reset the connection, and the peer may
// then lose our close frame with its status code. So our side of the connection is shut,
// and what the peer still sends is read and dropped until it closes or the time is up.
void WebsocketConnection::linger()
{
    boost::system::error_code ignored;
    tcp.shutdown(Socket::shutdown_send, ignored);
    enter(Phase::lingering);
    closeDeadline = std::chrono::steady_clock::now() + lingerTime;
    if (!reading)
        readNext();
}

void WebsocketConnection::end()
{
    if (phase != Phase::open)
        return;
    // The peer's answering close is awaited for at most the idle time.
    closeDeadline = std::chrono::steady_clock::now() + idleTimeout;
    sendClose(0, false);
}

void WebsocketConnection::refuse()
{
    if (phase != Phase::open)
        return;
    sendClose(0, true);
}

void WebsocketConnection::abort()
{
    finish();
}

// The connection's end is reported from the loop, never from inside a call of the handler's
// own (which may hold a lock that onClose takes): by the pending read when there is one,
// otherwise by a posted call.
void WebsocketConnection::finish()
{
    closeSocket();
    if (reading || closePosted)
        return;
    closePosted = true;
    boost::asio::post(tcp.get_executor(), [self = shared_from_this()] { self->closed(); });
}

void WebsocketConnection::enter(Phase next)
{
    const bool legal = (phase == Phase::upgrading && next == Phase::open) ||
                       (phase == Phase::open && next == Phase::closing) ||
                       (phase == Phase::closing && next == Phase::lingering) ||
                       (isOpen() && next == Phase::closed);
    if (!legal)
        throw std::logic_error("WebsocketConnection: no step from phase " +
                               std::to_string(int(phase)) + " to " + std::to_string(int(next)));
    phase = next;
}

void WebsocketConnection::closeSocket()
{
    beast::error_code ignored;
    tcp.close(ignored);
}

void WebsocketConnection::closed()
{
    if (!isOpen())
        return;
    enter(Phase::closed);
    idleTimer.cancel();
    handler.onClose(*this);
    userData.reset();
}
} // namespace vadezi
