#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vadezi
{
// Turns the bytes a WebSocket client sends into messages and control frames (RFC 6455, no
// extensions). A message that arrives in one frame is unmasked in place and handed out without
// a copy; fragments are gathered. Anything the protocol forbids ends in a failure that names
// the close code to answer with.
class WebsocketFrameReader
{
public:
    // The frame types of the protocol, as the first byte of a frame carries them.
    enum FrameOpcode : std::uint8_t
    {
        continuationFrame = 0x0,
        textFrame = 0x1,
        binaryFrame = 0x2,
        closeFrame = 0x8,
        pingFrame = 0x9,
        pongFrame = 0xA,
    };

    struct Event
    {
        enum class Kind
        {
            needMore,
            message,
            ping,
            pong,
            close,
            failure,
        };
        Kind kind = Kind::needMore;
        bool binary = false;
        // A message's data, a ping's or pong's payload, a close frame's reason.
        std::string_view payload;
        // A received close frame's status code (0 when it had none), or the code to close
        // with after a failure.
        std::uint16_t code = 0;
    };

    static constexpr std::uint16_t protocolError = 1002;
    static constexpr std::uint16_t invalidPayload = 1007;
    static constexpr std::uint16_t messageTooBig = 1009;

    explicit WebsocketFrameReader(std::size_t maxMessageBytes);

    // Space for the next read: at least what the frame being received still lacks.
    std::span<char> prepare();
    void commit(std::size_t count);

    // Bytes held for messages not yet handed out.
    std::size_t heldBytes() const { return filled - parsed + fragments.size(); }

    // The next complete event among the buffered bytes. Its payload stays valid until the next
    // call of next() or prepare(). After a failure nothing more is read.
    Event next();

private:
    Event fail(std::uint16_t code);
    Event finishMessage(std::string_view data, bool binary);

    void grow(std::size_t size);

    struct Free
    {
        void operator()(char* memory) const { std::free(memory); }
    };

    const std::size_t maxMessageBytes;
    // Grown with realloc: a large buffer moves by remapping its pages rather than copying
    // them, and new room is not zeroed first. A message of tens of megabytes costs a realtime
    // thread hundreds of milliseconds less.
    std::unique_ptr<char[], Free> bytes;
    std::size_t capacity = 0;
    std::size_t parsed = 0;
    std::size_t filled = 0;
    std::size_t missing = 0;
    // How much of the payload of the frame being received has been unmasked already.
    std::size_t unmasked = 0;

    std::string fragments;
    bool fragmented = false;
    bool fragmentsBinary = false;
    bool fragmentsDelivered = false;
    bool failed = false;
};
} // namespace vadezi
