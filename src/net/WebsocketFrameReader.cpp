/*
 * Splits the byte stream from a WebSocket client into frames and hands them out as events: whole
 * messages, pings, pongs, closes and failures. The caller writes into the space prepare() returns,
 * reports the byte count with commit(), then calls next() until it has no more to give. Bytes
 * between parsed and filled still await parsing, and missing carries from next() back to prepare()
 * how much the unfinished frame lacks. Payloads are unmasked in place, so an event's payload is a
 * view that must be used before the next call to prepare() or next().
 */
#include "net/WebsocketFrameReader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vadezi
{
namespace
{
constexpr std::size_t readChunk = 65536;
// A buffer grown for one huge message is given back once it is empty again.
constexpr std::size_t keptCapacity = std::size_t{4} << 20;

std::uint64_t bigEndian(const unsigned char* p, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Unmasks `size` bytes that begin `offset` bytes into a frame's payload.
void unmask(char* data, std::size_t size, const unsigned char* key, std::size_t offset)
{
    std::uint64_t wide;
    unsigned char pattern[8];
    // The key is rotated to the offset, so the pattern starts at the right key byte: with offset 6
    // it begins at key[2]. Eight is a multiple of four, so the same pattern fits each later chunk.
    for (std::size_t i = 0; i < 8; ++i)
        pattern[i] = key[(offset + i) % 4];
    std::memcpy(&wide, pattern, 8);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8)
    {
        std::uint64_t chunk;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= wide;
        std::memcpy(data + i, &chunk, 8);
    }
    for (; i < size; ++i)
        data[i] = static_cast<char>(data[i] ^ key[(offset + i) % 4]);
}

// The text must be complete, since a sequence cut off at the end counts as invalid. A fragmented
// message is therefore checked only after its parts are joined.
bool isValidUtf8(std::string_view text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end)
    {
        // Eight ASCII bytes at a time: states in Base64 are megabytes of nothing else.
        std::uint64_t eight;
        // The length test comes first so that the copy never reads past the end. The mask picks
        // the top bit of each byte, which is clear in ASCII.
        if (end - p >= 8 && (std::memcpy(&eight, p, 8), (eight & 0x8080808080808080u) == 0))
        {
            p += 8;
            continue;
        }
        const unsigned char lead = *p;
        if (lead < 0x80)
        {
            ++p;
            continue;
        }
        int length;
        std::uint32_t code;
        if ((lead & 0xE0) == 0xC0)
            length = 2, code = lead & 0x1F;
        else if ((lead & 0xF0) == 0xE0)
            length = 3, code = lead & 0x0F;
        else if ((lead & 0xF8) == 0xF0)
            length = 4, code = lead & 0x07;
        else
            return false;
        if (end - p < length)
            return false;
        for (int i = 1; i < length; ++i)
        {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        // Indexed by sequence length, this refuses overlong forms: C0 80 decodes to 0, below the
        // 0x80 that two bytes must reach. Surrogates and values above 0x10FFFF are refused too.
        constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        p += length;
    }
    return true;
}

bool isValidCloseCode(std::uint16_t code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}
} // namespace

WebsocketFrameReader::WebsocketFrameReader(std::size_t maximum) : maxMessageBytes(maximum) {}

std::span<char> WebsocketFrameReader::prepare()
{
    if (parsed == filled)
    {
        parsed = filled = 0;
        if (capacity > keptCapacity)
        {
            bytes.reset();
            capacity = 0;
        }
    }
    // Room for what the current frame still lacks, but at most as much again as has arrived:
    // a header may declare 100 MiB that never come, and memory follows the bytes instead.
    const auto buffered = filled - parsed;
    // With 200000 bytes buffered and 10 MiB missing, this asks for 200000 more, so a large frame's
    // buffer roughly doubles each time. With 1000 missing it still asks for a full readChunk.
    const auto wanted = std::max(readChunk, std::min(missing, std::max(buffered, readChunk)));
    if (capacity - filled < wanted)
    {
        if (parsed > 0)
        {
            // Moving the unparsed bytes to the front invalidates earlier payload views. The
            // unmasked count survives, because it is relative to the payload and not to the
            // buffer.
            std::memmove(bytes.get(), bytes.get() + parsed, filled - parsed);
            filled -= parsed;
            parsed = 0;
        }
        if (capacity - filled < wanted)
            grow(filled + wanted);
    }
    return {bytes.get() + filled, capacity - filled};
}

void WebsocketFrameReader::grow(std::size_t size)
{
    // When realloc fails, the old block stays valid and owned by bytes. When it succeeds, the old
    // pointer is no longer ours, so it is released without being freed before the new one is
    // stored.
    auto* grown = static_cast<char*>(std::realloc(bytes.get(), size));
    if (grown == nullptr)
        throw std::bad_alloc();
    static_cast<void>(bytes.release());
    bytes.reset(grown);
    capacity = size;
}

// The count must not exceed the size of the span prepare() returned; it is not checked here.
void WebsocketFrameReader::commit(std::size_t count)
{
    filled += count;
}

WebsocketFrameReader::Event WebsocketFrameReader::fail(std::uint16_t code)
{
    failed = true;
    Event event;
    event.kind = Event::Kind::failure;
    event.code = code;
    return event;
}

WebsocketFrameReader::Event WebsocketFrameReader::finishMessage(std::string_view data,
                                                                bool isBinary)
{
    if (!isBinary && !isValidUtf8(data))
        return fail(invalidPayload);
    Event event;
    event.kind = Event::Kind::message;
    event.binary = isBinary;
    event.payload = data;
    return event;
}

WebsocketFrameReader::Event WebsocketFrameReader::next()
{
    // The last event's payload was a view into fragments, so they could not be cleared before this
    // call.
    if (fragmentsDelivered)
    {
        fragments.clear();
        fragmentsDelivered = false;
    }
    // A failure is final: the reader parses nothing more, whatever is committed later.
    while (!failed)
    {
        const auto available = filled - parsed;
        auto* frame = reinterpret_cast<unsigned char*>(bytes.get() + parsed);
        missing = 0;
        if (available < 2)
        {
            missing = 2 - available;
            return {};
        }

        const bool fin = (frame[0] & 0x80) != 0;
        const auto opcode = static_cast<std::uint8_t>(frame[0] & 0x0F);
        const bool control = (opcode & 0x8) != 0;
        if ((frame[0] & 0x70) != 0 ||
            !(opcode <= binaryFrame || (opcode >= closeFrame && opcode <= pongFrame)))
            return fail(protocolError);
        if ((frame[1] & 0x80) == 0)
            return fail(protocolError); // clients must mask

        std::size_t header = 2;
        std::uint64_t length = frame[1] & 0x7F;
        if (length >= 126)
        {
            const int lengthBytes = length == 126 ? 2 : 8;
            if (available < header + std::size_t(lengthBytes))
            {
                missing = header + std::size_t(lengthBytes) - available;
                return {};
            }
            length = bigEndian(frame + 2, lengthBytes);
            header += std::size_t(lengthBytes);
            // Lengths must use their shortest form, and the 64-bit form has no top bit.
            if ((lengthBytes == 2 && length < 126) ||
                (lengthBytes == 8 && (length < 65536 || (length >> 63) != 0)))
                return fail(protocolError);
        }
        if (control && (!fin || length > 125))
            return fail(protocolError);
        // A continuation needs a message in progress, and a new text or binary frame needs none.
        // Control frames are exempt, as they may come between fragments.
        if (!control && ((opcode == continuationFrame) != fragmented))
            return fail(protocolError);
        // Subtracting from the limit avoids overflow in adding a huge declared length. With
        // 104857600 allowed and 104857000 already held, the next fragment may have at most 600
        // bytes.
        if (!control && length > maxMessageBytes - (fragmented ? fragments.size() : 0))
            return fail(messageTooBig);

        const auto* key = frame + header;
        header += 4;
        char* payload = bytes.get() + parsed + header;
        // The first test also covers a mask key that has not fully arrived, and keeps the
        // subtraction in the second from wrapping.
        if (available < header || available - header < length)
        {
            // Unmasked as it arrives: a frame of tens of megabytes then costs no long stretch
            // of work at its end.
            if (available > header)
            {
                const auto arrived = available - header;
                // Only the new bytes are unmasked, since a second pass would mask them again. If
                // 10 were done before, this starts at payload byte 10 with key[2].
                unmask(payload + unmasked, arrived - unmasked, key, unmasked);
                unmasked = arrived;
            }
            missing = header + std::size_t(length) - available;
            return {};
        }

        const auto size = static_cast<std::size_t>(length);
        unmask(payload + unmasked, size - unmasked, key, unmasked);
        unmasked = 0;
        // The frame is consumed but its bytes stay where they are, so data remains readable until
        // the buffer is next prepared.
        parsed += header + size;
        const std::string_view data(payload, size);

        Event event;
        switch (opcode)
        {
        case pingFrame:
        case pongFrame:
            event.kind = opcode == pingFrame ? Event::Kind::ping : Event::Kind::pong;
            event.payload = data;
            return event;
        case closeFrame:
            event.kind = Event::Kind::close;
            // A close body is either empty or starts with a two-byte code, so one byte alone is an
            // error.
            if (size == 1)
                return fail(protocolError);
            if (size >= 2)
            {
                event.code = static_cast<std::uint16_t>(
                    bigEndian(reinterpret_cast<const unsigned char*>(payload), 2));
                if (!isValidCloseCode(event.code))
                    return fail(protocolError);
                event.payload = data.substr(2);
                if (!isValidUtf8(event.payload))
                    return fail(invalidPayload);
            }
            return event;
        default:
            break;
        }

        // An unfragmented message is delivered straight from the buffer, without a copy.
        if (fin && !fragmented)
            return finishMessage(data, opcode == binaryFrame);
        if (!fragmented)
        {
            fragmented = true;
            fragmentsBinary = opcode == binaryFrame;
        }
        fragments.append(data);
        if (fin)
        {
            fragmented = false;
            fragmentsDelivered = true;
            // The type comes from the first fragment, because the final frame's opcode says only
            // that it continues.
            return finishMessage(fragments, fragmentsBinary);
        }
    }
    return {};
}
} // namespace vadezi
