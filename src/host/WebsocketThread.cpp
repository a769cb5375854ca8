#include "host/WebsocketThread.h"

#include "base/Log.h"
#include "net/PeerVerification.h"
#include "protocol/JsonCodec.h"

namespace vadezi
{
HostRuntime::WebsocketThread::WebsocketThread(ControlHandler& controlHandler)
    : juce::Thread("Websocket thread"), handler(controlHandler)
{
}

HostRuntime::WebsocketThread::~WebsocketThread()
{
    stopThread(-1);
}

void HostRuntime::WebsocketThread::run()
{
    // Without a free port the host goes on without a control server.
    const auto port = server.listen(
        WebsocketServer::portRange({firstPort, lastPort}, "VADEZI_TEST_CONTROL_PORTS"));
    if (!port.has_value())
    {
        logLine("Failed to listen on any port in the range");
        return;
    }
    logLine("listening on ", *port);
    // A handler that throws must not take the control server with it: the loop goes on.
    for (;;)
    {
        try
        {
            loop.run();
            return;
        }
        catch (const std::exception& error)
        {
            logLine("Control server: ", escapeForLog(error.what()));
        }
    }
}

void HostRuntime::WebsocketThread::stopServer()
{
    boost::asio::post(loop, [this] {
        server.stopListening();
        // Ending a connection may report its close at once, which changes the map.
        std::vector<std::shared_ptr<WebsocketConnection>> open;
        for (const auto& [connection, weak] : accepted)
            if (auto alive = weak.lock())
                open.push_back(std::move(alive));
        for (const auto& connection : open)
            connection->end();
    });
}

bool HostRuntime::WebsocketThread::admits(const std::string& peerAddress, int peerPort,
                                          int localPort)
{
    return isSameUserPeer(peerAddress, peerPort, localPort);
}

WebsocketHandler::UpgradeDecision HostRuntime::WebsocketThread::onUpgrade(const Request&)
{
    return {};
}

void HostRuntime::WebsocketThread::onOpen(WebsocketConnection& connection)
{
    auto data = std::make_unique<ConnectionUserData>();
    data->remoteAddress = connection.getRemoteAddress();
    data->remotePort = connection.getRemotePort();

    if (!connection.isAdmitted())
    {
        connection.userData = std::move(data);
        connection.refuse();
        return;
    }

    data->sender = std::make_unique<ConnectionUserData::Sender>(connection, loop);
    const auto sender = data->sender->getImpl();
    connection.userData = std::move(data);

    accepted[&connection] = connection.weak_from_this();
    handler.connectionOpened(connection, sender);
    logLine("New connection from ", connection.getRemoteAddress(), ":", connection.getRemotePort());
    connection.send(protocol::greeting, WebsocketConnection::Opcode::text);
}

void HostRuntime::WebsocketThread::onMessage(WebsocketConnection& connection,
                                             std::string_view message, bool binary)
{
    auto& data = static_cast<ConnectionUserData&>(*connection.userData);
    // A refused connection may still deliver what it sent before its close; none of it counts.
    if (data.sender == nullptr)
        return;
    const auto reply = [&](std::string_view error) {
        connection.send(protocol::encodeMessage(protocol::ErrorMessage{std::string(error)}),
                        WebsocketConnection::Opcode::text);
    };
    if (binary)
    {
        reply(protocol::errors::binaryFramesNeedWorker);
        return;
    }
    // No request the host serves comes near this; a larger one is not even parsed.
    if (message.size() > maxRequestBytes)
    {
        reply(protocol::errors::requestTooLarge);
        return;
    }
    try
    {
        handler.handleControlMessage(message, data);
    }
    catch (const std::exception& error)
    {
        reply(error.what());
    }
}

void HostRuntime::WebsocketThread::onClose(WebsocketConnection& connection)
{
    if (accepted.erase(&connection) != 0)
        handler.connectionClosed(connection);
    logLine("Connection closed: ", connection.getRemoteAddress(), ":", connection.getRemotePort());
}
} // namespace vadezi
