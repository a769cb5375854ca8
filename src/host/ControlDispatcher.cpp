// The host's handling of control requests: decoded on the control server's thread, answered
// there when that is safe, otherwise queued for the message thread.
#include "app/VadeziPluginHost.h"
#include "host/ConnectionUserData.h"
#include "protocol/JsonCodec.h"

#include <iostream>

namespace vadezi
{
using namespace protocol;

void VadeziPluginHost::handleControlMessage(std::string_view message,
                                            WebsocketConnection& connection)
{
    const auto request = parseJson(message);
    const auto op = convertMessage<ClientControlMessage>(request).op;
    const auto reply = [&connection](const auto& answer) {
        connection.send(encodeMessage(answer), WebsocketConnection::Opcode::text);
    };

    switch (op)
    {
    case ClientOp::scanPlugins:
    case ClientOp::listPlugins:
    case ClientOp::startWorker:
        break;

    case ClientOp::setAlwaysOnTop:
        alwaysOnTopRequested.exchange(convertMessage<AlwaysOnTopMessage>(request).alwaysOnTop);
        callOnMessageThread([this] { updateProcessGroupForeground(); });
        break;

    case ClientOp::resolvePlugin:
    {
        const auto query = convertMessage<ClientResolvePluginMessage>(request);
        const auto match = pluginLists.resolve(query.identifier, query.name, query.manufacturer);
        if (!match.has_value())
            throw std::runtime_error(std::string(errors::pluginNotResolved));
        reply(ResolvePluginResult{true, match->fileOrIdentifier, match->architecture});
        break;
    }

    default:
        reply(ErrorMessage{std::string(errors::mustBeHandledByWorker)});
        break;
    }
}

void VadeziPluginHost::updateProcessGroupForeground()
{
    std::cout << "updateProcessGroupForeground: dAlwaysOnTop = " << int(dAlwaysOnTop.load())
              << ", dIsAnyForeground = " << int(dIsAnyForeground.load())
              << ", IsAnyProcessWindowForeground = " << int(anyOwnWindowForeground)
              << ", numSuperprocs = " << 0 << std::endl;
}
} // namespace vadezi
