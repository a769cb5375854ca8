#pragma once

#include <optional>
#include <string>

namespace vadezi::platform
{
// User identities as decimal text, so that any platform's form compares the same way.

std::optional<std::string> currentProcessUserId();

// The user owning the client end of the loopback TCP connection a server sees as coming from
// 127.0.0.1:peerPort to its own 127.0.0.1:serverPort: the one established socket, IPv4 or IPv6
// with v4-mapped addresses, whose local end is 127.0.0.1:peerPort and whose remote end is
// 127.0.0.1:serverPort. A local port alone names no socket: several can share it. Nothing when
// no such socket is found, when more than one is, or when the system cannot be asked.
std::optional<std::string> loopbackPeerUserId(int peerPort, int serverPort);
} // namespace vadezi::platform
