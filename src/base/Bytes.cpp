/*
 * Converts between bytes and Base64 text and zeroes buffers through libsodium. Encoding packs up
 * to three bytes into a 24-bit group, while decoding feeds six bits per character into an
 * accumulator and takes a byte out whenever eight are ready.
 */
#include "base/Bytes.h"

#include <sodium.h>

#include <array>

namespace vadezi
{
namespace
{
constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each character's value, or -1 outside the alphabet: a table, since states of tens of
// megabytes are decoded a character at a time.
constexpr auto sextets = [] {
    std::array<std::int8_t, 256> table{};
    // Zero is the value of 'A', so characters outside the alphabet need a distinct marker.
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}();

int sextetOf(char c)
{
    return sextets[static_cast<unsigned char>(c)];
}
} // namespace

std::string toBase64(std::span<const std::uint8_t> bytes)
{
    std::string text;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3)
    {
        const auto remaining = bytes.size() - i;
        std::uint32_t group = std::uint32_t(bytes[i]) << 16;
        if (remaining > 1)
            group |= std::uint32_t(bytes[i + 1]) << 8;
        if (remaining > 2)
            group |= bytes[i + 2];
        // A single byte 0x4D becomes group 0x4D0000, whose sextets 19 and 16 give "TQ", then "==".
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += remaining > 1 ? alphabet[(group >> 6) & 63] : '=';
        text += remaining > 2 ? alphabet[group & 63] : '=';
    }
    return text;
}

Bytes fromBase64Lenient(std::string_view text)
{
    Bytes bytes;
    bytes.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (const char c : text)
    {
        const int sextet = sextetOf(c);
        if (sextet < 0)
            break;
        bits = (bits << 6) | std::uint32_t(sextet);
        bitCount += 6;
        if (bitCount >= 8)
        {
            bitCount -= 8;
            // Bits of earlier bytes still sit above these eight; the cast cuts them off.
            bytes.push_back(std::uint8_t(bits >> bitCount));
        }
    }
    sodium_memzero(&bits, sizeof bits);
    return bytes;
}

void wipe(std::span<std::uint8_t> bytes)
{
    sodium_memzero(bytes.data(), bytes.size());
}

void wipe(std::string& text)
{
    sodium_memzero(text.data(), text.size());
}
} // namespace vadezi
