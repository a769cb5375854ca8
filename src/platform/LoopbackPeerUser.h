#pragma once

#include <optional>
#include <string>

namespace vadezi::platform
{
// User identities as decimal text, so that any platform's form compares the same way.

std::optional<std::string> currentProcessUserId();

// The user owning the loopback TCP socket (127.0.0.1) whose local port is the given one: the
// client end of a connection whose peer port a server sees. Nothing when no such socket is
// found or the system cannot be asked.
std::optional<std::string> loopbackPeerUserId(int localPort);
} // namespace vadezi::platform
