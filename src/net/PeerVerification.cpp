/*
 * Decides who may use a connection, by two independent tests: the user that owns the peer's
 * process, and a secret token offered among the WebSocket protocol names. The token is made here
 * as text and later looked for as one whole name in the offered list.
 */
#include "net/PeerVerification.h"

#include "platform/LoopbackPeerUser.h"
#include "platform/SecureRandom.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace vadezi
{
bool isSameUserPeer(std::string_view peerAddress, int peerPort, int localPort)
{
    // Compared as text, so other spellings of loopback, such as "::1", are refused.
    if (peerAddress != "127.0.0.1")
        return false;
    const auto own = platform::currentProcessUserId();
    const auto peer = platform::loopbackPeerUserId(peerPort, localPort);
    // Two failed lookups would compare equal as empty optionals, hence both has_value() tests.
    return own.has_value() && peer.has_value() && *own == *peer;
}

std::string generateBearerToken()
{
    std::array<std::uint8_t, 32> bytes{};
    if (!platform::fillSecureRandom(bytes.data(), bytes.size()))
        throw std::runtime_error("Failed to generate bearer token");
    std::string token(bytes.size() * 2, '0');
    constexpr const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        // High half first: the byte 0x3f becomes "3f".
        token[2 * i] = digits[bytes[i] >> 4];
        token[2 * i + 1] = digits[bytes[i] & 15];
    }
    sodium_memzero(bytes.data(), bytes.size());
    return token;
}

bool offersBearerToken(std::string_view offeredProtocols, std::string_view token)
{
    bool accessToken = false;
    bool tokenFound = false;
    // Names are separated by a comma and any white space after it.
    for (std::size_t start = 0; start <= offeredProtocols.size();)
    {
        // In "access_token, abc" the comma is at 12 and the next name starts at 14; the last name
        // ends at the size, 17, and start becomes 18, which ends the loop.
        const auto comma = std::min(offeredProtocols.find(',', start), offeredProtocols.size());
        const auto name = offeredProtocols.substr(start, comma - start);
        accessToken = accessToken || name == "access_token";
        // The comparison stands left of || so that it still runs after a match.
        tokenFound = equalsInConstantTime(name, token) || tokenFound;
        start = comma + 1;
        while (start < offeredProtocols.size() &&
               std::isspace(static_cast<unsigned char>(offeredProtocols[start])) != 0)
            ++start;
    }
    return accessToken && tokenFound;
}

bool equalsInConstantTime(std::string_view a, std::string_view b)
{
    // Sizes come first, as sodium_memcmp reads a.size() bytes from both.
    return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}
} // namespace vadezi
