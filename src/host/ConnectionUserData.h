#pragma once

#include "net/SafeWebsocketDeferredSend.h"
#include "net/WebsocketConnection.h"

#include <memory>
#include <string>

namespace vadezi
{
// What the control server keeps with each connection. Members are destroyed in reverse order
// on the server's loop once the connection has closed: the sender last, so that replies from
// other threads are dropped from then on.
struct ConnectionUserData final : WebsocketConnection::UserData
{
    using Sender = SafeWebsocketDeferredSendT<WebsocketConnection>;

    std::unique_ptr<SafeWebsocketDeferredSend> sender;
    std::string remoteAddress;
    int remotePort = 0;
};
} // namespace vadezi
