#pragma once

#include <string>
#include <string_view>

namespace vadezi
{
// A connection may be used only when it comes from 127.0.0.1 and the process at its other end
// runs as the same user as this one. The connection is named by both its ends: the peer's port
// and the server's own local port. Any failure to find out counts as another user.
bool isSameUserPeer(std::string_view peerAddress, int peerPort, int localPort);

// 32 random bytes as 64 lowercase hexadecimal characters; a new secret for each worker.
// Throws "Failed to generate bearer token" when the random source fails.
std::string generateBearerToken();

// Whether a "Sec-WebSocket-Protocol" header offers both "access_token" and the token, each as
// a whole name; the token is compared in constant time.
bool offersBearerToken(std::string_view offeredProtocols, std::string_view token);

// Compares in time independent of where the texts differ, so that a guessed token reveals
// nothing through the server's response time.
bool equalsInConstantTime(std::string_view a, std::string_view b);
} // namespace vadezi
