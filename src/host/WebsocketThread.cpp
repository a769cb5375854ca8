#include "host/WebsocketThread.h"
#include "app/Log.h"

#include "host/ConnectionUserData.h"
#include "net/PeerVerification.h"
#include "protocol/JsonCodec.h"

namespace vadezi
{
VadeziPluginHost::WebsocketThread::WebsocketThread(VadeziPluginHost& host)
    : juce::Thread("Websocket thread"), owner(host)
{
}

VadeziPluginHost::WebsocketThread::~WebsocketThread()
{
    stopThread(-1);
}

void VadeziPluginHost::WebsocketThread::run()
{
    // Without a free port the host goes on without a control server.
    const auto port = server.listen(firstPort, lastPort);
    if (!port.has_value())
    {
        logLine("Failed to listen on any port in the range");
        return;
    }
    logLine("listening on ", *port);
    loop.run();
}

void VadeziPluginHost::WebsocketThread::stopServer()
{
    boost::asio::post(loop, [this] {
        server.stopListening();
        std::vector<std::function<void()>> closers;
        {
            const std::lock_guard guard(owner.connectionsLock);
            for (const auto& [connection, close] : owner.connectionClosers)
                closers.push_back(close);
        }
        for (const auto& close : closers)
            close();
    });
}

WebsocketHandler::UpgradeDecision VadeziPluginHost::WebsocketThread::onUpgrade(const Request&)
{
    return {};
}

void VadeziPluginHost::WebsocketThread::onOpen(WebsocketConnection& connection)
{
    auto data = std::make_unique<ConnectionUserData>();
    data->remoteAddress = connection.getRemoteAddress();
    data->remotePort = connection.getRemotePort();

    if (!isSameUserPeer(data->remoteAddress, data->remotePort))
    {
        connection.userData = std::move(data);
        connection.end();
        return;
    }

    data->sender = std::make_unique<ConnectionUserData::Sender>(connection, loop);
    const auto sender = data->sender->getImpl();
    connection.userData = std::move(data);

    const std::lock_guard guard(owner.connectionsLock);
    owner.connectionClosers[&connection] = [weak = connection.weak_from_this()] {
        if (const auto open = weak.lock())
            open->end();
    };
    owner.connectionSenders[&connection] = sender;
    logLine("New connection from ", connection.getRemoteAddress(), ":", connection.getRemotePort());
    connection.send(protocol::greeting, WebsocketConnection::Opcode::text);
}

void VadeziPluginHost::WebsocketThread::onMessage(WebsocketConnection& connection,
                                                  std::string_view message, bool binary)
{
    // A refused connection may still deliver what it sent before its close; none of it counts.
    if (static_cast<ConnectionUserData&>(*connection.userData).sender == nullptr)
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
    try
    {
        owner.handleControlMessage(message, connection);
    }
    catch (const std::exception& error)
    {
        reply(error.what());
    }
}

void VadeziPluginHost::WebsocketThread::onClose(WebsocketConnection& connection)
{
    const std::lock_guard guard(owner.connectionsLock);
    owner.connectionClosers.erase(&connection);
    owner.connectionSenders.erase(&connection);
    logLine("Connection closed: ", connection.getRemoteAddress(), ":", connection.getRemotePort());
}
} // namespace vadezi
