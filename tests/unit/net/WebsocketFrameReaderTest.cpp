/*
 * Encodes client frames by hand, feeds them to WebsocketFrameReader and compares the events that
 * come out. The reader works in a cycle: prepare gives room, the bytes are copied in, commit says
 * how many came, and next is called for events. The table test hides that cycle in a helper, while
 * the growth test runs it openly to look at the room offered.
 */
#include "net/WebsocketFrameReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vadezi
{
namespace
{
using Kind = WebsocketFrameReader::Event::Kind;

// Above 65535, so that a message with a 64-bit length still fits, yet small enough that going one
// byte over costs little.
constexpr std::size_t smallLimit = 100000;

// A client frame, masked unless asked otherwise.
std::string frame(std::uint8_t first, std::string_view payload, bool masked = true)
{
    // The first byte holds the final-frame bit and the opcode together: 0x81 is a whole text
    // message, 0x01 opens a fragmented one and 0x80 ends it.
    std::string out(1, char(first));
    const auto mask = masked ? 0x80 : 0;
    // Lengths up to 125 sit beside the mask bit; 126 and 127 there announce two or eight length
    // bytes, highest first. A payload of 300 gives 126, then 0x01 and 0x2C.
    if (payload.size() < 126)
        out += char(mask | int(payload.size()));
    else if (payload.size() <= 0xFFFF)
    {
        out += char(mask | 126);
        out += char(payload.size() >> 8);
        out += char(payload.size() & 0xFF);
    }
    else
    {
        out += char(mask | 127);
        for (int i = 7; i >= 0; --i)
            out += char((payload.size() >> (8 * i)) & 0xFF);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked)
        out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += masked ? char(payload[i] ^ key[i % 4]) : payload[i];
    return out;
}

// What the tests keep of an event. A row that leaves out the code or the binary flag still
// requires 0 and false.
struct Seen
{
    Kind kind;
    std::string payload;
    std::uint16_t code = 0;
    bool binary = false;

    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen)
{
    return out << int(seen.kind) << " '" << seen.payload << "' code " << seen.code
               << (seen.binary ? " binary" : "");
}

// Feeds the bytes in pieces of `step` and collects every event.
std::vector<Seen> read(const std::string& bytes, std::size_t step, std::size_t limit = smallLimit)
{
    WebsocketFrameReader reader(limit);
    std::vector<Seen> seen;
    for (std::size_t offset = 0, piece = 0; offset < bytes.size(); offset += piece)
    {
        auto space = reader.prepare();
        piece = std::min({step, bytes.size() - offset, space.size()});
        std::memcpy(space.data(), bytes.data() + offset, piece);
        reader.commit(piece);
        // One piece may complete several frames, so the events are drained before more room is
        // asked for.
        for (auto event = reader.next(); event.kind != Kind::needMore; event = reader.next())
        {
            seen.push_back({event.kind, std::string(event.payload), event.code, event.binary});
            // Nothing after a failure is collected, so it has to be the last event expected.
            if (event.kind == Kind::failure)
                return seen;
        }
    }
    return seen;
}

TEST(WebsocketFrameReader, TurnsClientFramesIntoEvents)
{
    const std::string big(70000, 'b');
    const std::string medium(300, 'm');
    struct Case
    {
        const char* name;
        std::string bytes;
        std::vector<Seen> expected;
    };
    // Broken framing expects 1002, bad UTF-8 1007 and too much data 1009. The status bytes 03 E8
    // are 1000, and 03 ED are 1005, which may not be sent in a frame.
    const std::vector<Case> cases = {
        {"text", frame(0x81, "{\"op\":\"x\"}"), {{Kind::message, "{\"op\":\"x\"}"}}},
        {"binary with 16-bit length", frame(0x82, medium), {{Kind::message, medium, 0, true}}},
        {"binary with 64-bit length", frame(0x82, big), {{Kind::message, big, 0, true}}},
        {"empty message", frame(0x81, ""), {{Kind::message, ""}}},
        {"fragments with a ping between",
         frame(0x01, "ab") + frame(0x89, "p") + frame(0x00, "cd") + frame(0x80, "e"),
         {{Kind::ping, "p"}, {Kind::message, "abcde"}}},
        {"two messages in one read",
         frame(0x81, "one") + frame(0x82, "two"),
         {{Kind::message, "one"}, {Kind::message, "two", 0, true}}},
        {"pong", frame(0x8A, "x"), {{Kind::pong, "x"}}},
        {"close without status", frame(0x88, ""), {{Kind::close, "", 0}}},
        {"close with status and reason",
         frame(0x88, std::string("\x03\xE8", 2) + "bye"),
         {{Kind::close, "bye", 1000}}},
        {"unmasked", frame(0x81, "x", false), {{Kind::failure, "", 1002}}},
        {"reserved bit", frame(0xC1, "x"), {{Kind::failure, "", 1002}}},
        {"unknown opcode", frame(0x83, "x"), {{Kind::failure, "", 1002}}},
        {"fragmented control frame", frame(0x09, "x"), {{Kind::failure, "", 1002}}},
        {"control frame over 125 bytes", frame(0x89, medium), {{Kind::failure, "", 1002}}},
        {"continuation without a message", frame(0x80, "x"), {{Kind::failure, "", 1002}}},
        {"new message inside a fragmented one",
         frame(0x01, "a") + frame(0x81, "b"),
         {{Kind::failure, "", 1002}}},
        {"close with one byte", frame(0x88, "x"), {{Kind::failure, "", 1002}}},
        {"close with a reserved status",
         frame(0x88, std::string("\x03\xED", 2)),
         {{Kind::failure, "", 1002}}},
        {"16-bit length that fits in 7 bits",
         std::string("\x82\xFE\x00\x05\x00\x00\x00\x00hello", 13),
         {{Kind::failure, "", 1002}}},
        {"text that is not UTF-8", frame(0x81, "a\xC0\xAFz"), {{Kind::failure, "", 1007}}},
        {"surrogate in text", frame(0x81, "\xED\xA0\x80"), {{Kind::failure, "", 1007}}},
        {"fragments that end inside a character",
         frame(0x01, "\xE2\x82") + frame(0x80, ""),
         {{Kind::failure, "", 1007}}},
        {"text split inside a character",
         frame(0x01, "\xE2") + frame(0x80, "\x82\xAC"),
         {{Kind::message, "\xE2\x82\xAC"}}},
        {"over the message limit",
         frame(0x82, std::string(smallLimit + 1, 'x')),
         {{Kind::failure, "", 1009}}},
        {"fragments over the message limit",
         frame(0x02, std::string(smallLimit, 'x')) + frame(0x80, "y"),
         {{Kind::failure, "", 1009}}},
    };
    // Whole, byte by byte and in sevens: small pieces split headers, mask keys and characters, and
    // the events must come out the same.
    for (const auto& c : cases)
        for (const std::size_t step : {c.bytes.size(), std::size_t(1), std::size_t(7)})
            EXPECT_EQ(read(c.bytes, step), c.expected) << c.name << ", in pieces of " << step;
}

// A header may promise up to the message limit; the buffer grows with the bytes that really
// come, and a large frame still arrives whole.
TEST(WebsocketFrameReader, GrowsWithArrivingBytesNotWithTheDeclaredLength)
{
    constexpr std::size_t limit = 104857600;
    WebsocketFrameReader reader(limit);
    // Only the header is kept: two bytes, eight of length and four of mask key make 14. Its length
    // becomes limit - 1, which the reader has no ground to refuse.
    std::string header = frame(0x82, std::string(70000, 'x')).substr(0, 14);
    header[1] = char(0x80 | 127);
    for (int i = 0; i < 8; ++i)
        header[2 + i] = char(((limit - 1) >> (8 * (7 - i))) & 0xFF);
    auto space = reader.prepare();
    std::memcpy(space.data(), header.data(), header.size());
    reader.commit(header.size());
    EXPECT_EQ(reader.next().kind, Kind::needMore);
    // About 100 MiB is declared but only 14 bytes have come.
    EXPECT_LT(reader.prepare().size(), std::size_t(1) << 20);

    // A frame larger than one read comes in a few reads, the room doubling with what came.
    WebsocketFrameReader large(limit);
    const std::string payload(3000000, 'y');
    const auto bytes = frame(0x82, payload);
    int reads = 0;
    WebsocketFrameReader::Event event;
    for (std::size_t fed = 0; fed < bytes.size(); ++reads)
    {
        auto room = large.prepare();
        // With nothing fed yet 65536 is allowed; after 65536 bytes the bound is 131072.
        EXPECT_LE(room.size(), std::max<std::size_t>(2 * fed, 65536)) << fed;
        const auto count = std::min(room.size(), bytes.size() - fed);
        std::memcpy(room.data(), bytes.data() + fed, count);
        large.commit(count);
        fed += count;
        event = large.next();
    }
    // If the total doubles from 65536 with each read, the 3000014 bytes are in after seven reads.
    EXPECT_LE(reads, 8);
    ASSERT_EQ(event.kind, Kind::message);
    EXPECT_EQ(event.payload.size(), payload.size());
}
} // namespace
} // namespace vadezi
