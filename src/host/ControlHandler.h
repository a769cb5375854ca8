#pragma once

#include "host/ConnectionUserData.h"
#include "net/SafeWebsocketDeferredSend.h"

#include <memory>
#include <string_view>

namespace vadezi
{
class WebsocketConnection;

// What the control server asks of the host. Every call comes on the server's thread.
class ControlHandler
{
public:
    virtual ~ControlHandler() = default;

    // A connection from a process of the same user has been accepted and greeted.
    virtual void connectionOpened(WebsocketConnection& connection,
                                  std::shared_ptr<SafeWebsocketDeferredSend::impl> sender) = 0;
    // An accepted connection has gone; its sender drops whatever is sent to it from now on.
    virtual void connectionClosed(WebsocketConnection& connection) = 0;
    // A text frame of an accepted connection. Errors leave as exceptions, which the server
    // answers with an "error" message.
    virtual void handleControlMessage(std::string_view message, ConnectionUserData& connection) = 0;
};
} // namespace vadezi
