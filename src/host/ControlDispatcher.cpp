// The host's handling of control requests: decoded on the control server's thread, answered
// there when that is safe, otherwise queued for the message thread.
#include "app/Log.h"
#include "app/Settings.h"
#include "app/VadeziPluginHost.h"
#include "host/ConnectionUserData.h"
#include "host/WorkerSuperprocess.h"
#include "integrity/TrustPrompt.h"
#include "net/PeerVerification.h"
#include "protocol/JsonCodec.h"

namespace vadezi
{
using namespace protocol;

// Decodes the request twice: first only far enough to learn its op, then, inside a case, into the
// message type that op calls for. Exceptions from parsing, conversion or a case are not caught
// here and leave to the caller.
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
    {
        // The queued call gets its own shared pointers to the scan slot and the sender, not the
        // connection, which may be gone by the time the message thread runs it.
        auto& data = static_cast<ConnectionUserData&>(*connection.userData);
        callOnMessageThread([this, op, slot = data.scanSlot, sender = data.sender->getImpl()] {
            handlePluginListRequest(op, slot, sender);
        });
        break;
    }

    // Nothing is replied here: the answer comes from onStarted, once the worker has reported its
    // port.
    case ClientOp::startWorker:
        startWorker(request,
                    static_cast<ConnectionUserData&>(*connection.userData).sender->getImpl());
        break;

    case ClientOp::setAlwaysOnTop:
        alwaysOnTopRequested.exchange(convertMessage<AlwaysOnTopMessage>(request).alwaysOnTop);
        callOnMessageThread([this] { updateProcessGroupForeground(); });
        break;

    case ClientOp::resolvePlugin:
    {
        const auto query = convertMessage<ClientResolvePluginMessage>(request);
        const auto match = pluginLists.resolve(query.identifier, query.name, query.manufacturer);
        // An unmatched query leaves as an exception, so the success reply below can take both
        // fields from the match without a further check.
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

// Both ops run a scan and differ only in where it starts. A scanPlugins request first deletes the
// saved lists, so the scan begins with nothing known; listPlugins begins from the lists saved last
// time.
void VadeziPluginHost::handlePluginListRequest(
    ClientOp op, const std::shared_ptr<ScanSlot>& slot,
    const std::shared_ptr<SafeWebsocketDeferredSend::impl>& sender)
{
    if (slot->isClosed())
        return;
    auto& userSettings = getUserSettings();
    if (op == ClientOp::scanPlugins)
    {
        userSettings.removeValue(settings::pluginListsKey);
        userSettings.saveIfNeeded();
    }
    pluginLists.loadXml(userSettings.getXmlValue(settings::pluginListsKey).get());

    PluginScannerThread::Callbacks callbacks;
    // Progress goes straight to the sender from whichever thread reports it, since it touches no
    // host state; completion changes the plug-in lists and is therefore queued.
    callbacks.onProgress = [sender](std::string_view name) {
        sender->sendText(encodeMessage(ProgressMessage{std::string(name)}));
    };
    callbacks.onComplete = [this, sender](PluginLists::XmlByArchitecture lists) {
        // The lists sit behind a shared pointer, so the queued closure carries a pointer and not
        // the XML itself.
        auto shared = std::make_shared<PluginLists::XmlByArchitecture>(std::move(lists));
        callOnMessageThread([this, sender, shared] { completeScan(*shared, sender); });
    };
    callbacks.onError = [this, sender](std::string_view error) {
        callOnMessageThread([sender, text = std::string(error)] {
            sender->sendText(encodeMessage(ErrorMessage{text}));
        });
    };
    auto scan = std::make_unique<PluginScannerThread>(pluginLists.createXmlByArchitecture(),
                                                      searchPathSettings, architectures,
                                                      std::move(callbacks));
    // The replaced scan (or this one, if the connection has closed meanwhile) stops here.
    slot->replace(std::move(scan));
}

// Saves before replying: a client that asks again right after the answer loads the same lists from
// the settings.
void VadeziPluginHost::completeScan(const PluginLists::XmlByArchitecture& lists,
                                    const std::shared_ptr<SafeWebsocketDeferredSend::impl>& sender)
{
    pluginLists.replace(lists);
    auto& userSettings = getUserSettings();
    userSettings.setValue(settings::pluginListsKey, pluginLists.toXml().get());
    userSettings.saveIfNeeded();
    sender->sendText(encodeMessage(PluginListMessage{pluginLists.merged()}));
}

// The same token goes to the worker and, with the port, to the client, which is how the two can
// recognise each other.
void VadeziPluginHost::startWorker(const boost::json::value& request,
                                   std::shared_ptr<SafeWebsocketDeferredSend::impl> sender)
{
    const auto arguments = convertMessage<ClientStartWorkerMessage>(request);
    const auto token = generateBearerToken();

    WorkerSuperprocess::Callbacks callbacks;
    callbacks.onStarted = [sender, token](int port) {
        sender->sendText(encodeMessage(WorkerStartedMessage{port, token}));
    };
    callbacks.onForegroundChanged = [this] {
        callOnMessageThread([this] { updateProcessGroupForeground(); });
    };
    // Removal is queued because it destroys the worker that is making this call.
    callbacks.onConnectionLost = [this](WorkerSuperprocess* lost) {
        callOnMessageThread([this, lost] { removeWorker(lost); });
    };
    callbacks.onTrustQuery = [this](std::span<const std::uint8_t> publicKey) {
        callOnMessageThread([this, key = Bytes(publicKey.begin(), publicKey.end())]() mutable {
            trustPrompt->onTrustQuery(std::move(key));
        });
    };
    callbacks.onKeyboardEnabled = [this](bool enabled) {
        callOnMessageThread([this, enabled] { setKeyboardEnabled(enabled); });
    };

    auto worker =
        std::make_unique<WorkerSuperprocess>(arguments.bufferSize, arguments.sampleRate, token,
                                             keySeed, arguments.architecture, std::move(callbacks));
    // The closure owns the worker until addWorker takes it over, so a call that is dropped without
    // running destroys the worker too.
    callOnMessageThread(
        [this, added = std::move(worker)]() mutable { addWorker(std::move(added)); });
}

// The keyboard state goes to the whole list; for the older workers it merely repeats what they
// were told before.
void VadeziPluginHost::addWorker(std::unique_ptr<WorkerSuperprocess> worker)
{
    workers.push_back(std::move(worker));
    updateProcessGroupForeground();
    for (auto& each : workers)
        each->sendKeyboardEnabled(keyboardEnabled);
}

// The pointer is only compared, never followed, so a worker that is no longer in the list does no
// harm here.
void VadeziPluginHost::removeWorker(WorkerSuperprocess* worker)
{
    const auto found = std::find_if(workers.begin(), workers.end(),
                                    [worker](const auto& each) { return each.get() == worker; });
    if (found != workers.end())
        workers.erase(found);
    updateProcessGroupForeground();
}

// Workers hear only about a change; one added later gets the current value from addWorker.
void VadeziPluginHost::setKeyboardEnabled(bool enabled)
{
    logLine("setKeyboardEnabled: ", int(enabled));
    if (enabled != keyboardEnabled)
    {
        keyboardEnabled = enabled;
        for (auto& worker : workers)
            worker->sendKeyboardEnabled(enabled);
    }
}

void VadeziPluginHost::updateProcessGroupForeground()
{
    printLine("updateProcessGroupForeground: dAlwaysOnTop = ", int(dAlwaysOnTop.load()),
              ", dIsAnyForeground = ", int(dIsAnyForeground.load()),
              ", IsAnyProcessWindowForeground = ", int(anyOwnWindowForeground),
              ", numSuperprocs = ", workers.size());
    // One true flag is enough. With 0 for dIsAnyForeground, 1 for the own window and 0 for
    // dAlwaysOnTop, the workers are told to stay on top; only three zeros let them drop back.
    const bool shouldStayOnTop = dIsAnyForeground || anyOwnWindowForeground || dAlwaysOnTop;
    for (auto& worker : workers)
        worker->sendShouldStayOnTop(shouldStayOnTop);
}
} // namespace vadezi
