#pragma once

#include "base/Bytes.h"
#include "discovery/PluginLists.h"
#include "net/SafeWebsocketDeferredSend.h"
#include "net/WebsocketServer.h"
#include "protocol/ControlMessages.h"
#include "worker/GroupMembership.h"
#include "worker/RealtimeLoop.h"
#include "worker/ShmMessage.h"

#include <juce_core/juce_core.h>

#include <boost/json/fwd.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <string>

namespace vadezi
{
class ConnectionWorker;

// A worker's realtime server: on the first free port of 9020 to 9049 it admits exactly one
// connection that comes from an allowed origin, presents the worker's bearer token and belongs
// to a process of the same user, then stops listening. Control requests and audio blocks on
// that connection are handled synchronously on this thread.
class WebsocketThread final : public juce::Thread,
                              private WebsocketHandler,
                              private GroupMembership::Processor
{
public:
    static constexpr int firstPort = 9020;
    static constexpr int lastPort = 9049;
    // Every worker takes a port of the range until its web app has connected, so workers
    // started together may find them all taken for a moment: the server looks again this
    // often, for as long as a worker waits for its web app anyway.
    static constexpr auto portRetryPeriod = std::chrono::milliseconds(20);
    static constexpr auto portWaitLimit = std::chrono::seconds(10);

    struct Callbacks
    {
        std::function<void(int port)> onListening;
        std::function<void()> onConnected;
        // "closed" once the web app's connection has gone, "badBlock" when a block ended the
        // loop.
        std::function<void(std::string_view reason)> onEnded;
        // The plug-in the web app asked for, before it loads.
        std::function<void(const std::string& identifier)> onPluginChosen;
        std::function<void(std::span<const std::uint8_t> publicKey)> onTrustQuery;
        std::function<void(bool)> onForegroundChanged;
        std::function<void(bool)> onKeyboardEnabled;
    };

    // The plug-in lists are the stored ones ("pluginLists") as the worker found them at start.
    WebsocketThread(int bufferSize, int sampleRate, std::string bearerToken, Bytes keySeed,
                    std::string architecture, std::unique_ptr<juce::XmlElement> pluginLists,
                    Callbacks callbacks);
    ~WebsocketThread() override;

    // Before startThread(): the thread asks for realtime scheduling at this priority (1 to 99)
    // as it starts, and logs what it got. Without it the thread keeps its normal priority.
    void setRealtimePriority(int value) { realtimePriority = value; }

    void run() override;

    // Any thread: refuses further connections and closes the listener and the connection on
    // the loop, after which the thread ends.
    void requestStop();
    // Message thread; the worker's one way down, safe to call again. In this order:
    //   1. requestStop(): on the loop, the listener and the connection close, the loop returns;
    //   2. the realtime thread is joined, without a time limit (the worker's exit deadline
    //      ends a process whose plug-in never returns);
    //   3. the plug-in host is destroyed, here on the message thread, after its last block.
    // Afterwards the host's values (setAlwaysOnTop and the others) are ignored.
    void shutdown();

    // Values from the host, kept for the plug-in host or handed to it. Any thread.
    void setAlwaysOnTop(bool value);
    void setKeyboardEnabled(bool value);
    // A key went to the web app; an open editor shows it.
    void showKeyboardActivity();
    // The host's trust store after a trust decision; ignored before a plug-in host exists.
    void resolveTrust(const juce::XmlElement& trustStore);
    // Serves a slot of a group from now on, beside the connection, leaving any group served
    // before; leaves it again. Any thread; a slot that cannot be opened is logged and left.
    void joinGroup(const channel::GroupJoin& join);
    void leaveGroup();

private:
    using Sender = SafeWebsocketDeferredSendT<WebsocketConnection, RealtimeLoop>;

    struct ConnectionUserData final : WebsocketConnection::UserData
    {
        std::unique_ptr<SafeWebsocketDeferredSend> sender;
    };

    void serve();
    void closeEverything();

    bool admits(const std::string& peerAddress, int peerPort, int localPort) override;
    UpgradeDecision onUpgrade(const Request& request) override;
    void onOpen(WebsocketConnection& connection) override;
    void onMessage(WebsocketConnection& connection, std::string_view message, bool binary) override;
    void onReceivingLargeMessage() override;
    void onClose(WebsocketConnection& connection) override;

    void handleControlMessage(std::string_view message, WebsocketConnection& connection);
    void instantiatePlugin(const boost::json::value& request, WebsocketConnection& connection);
    void processBlock(std::string_view frame, WebsocketConnection& connection);
    void reportFrameTime(std::chrono::steady_clock::time_point start);
    GroupSlot::Status processGroupBlock(std::span<const std::uint8_t> request,
                                        std::span<std::uint8_t> reply,
                                        std::size_t& replyLength) override;

    std::string threadIdText;
    int realtimePriority = 0;
    // How this thread came to be scheduled, for the stats; set as it starts.
    protocol::WorkerScheduling scheduling;
    const int bufferSize;
    const int sampleRate;
    const std::string bearerToken;
    Bytes keySeed;
    const std::string architecture;
    std::unique_ptr<juce::XmlElement> storedPluginLists;
    PluginLists pluginLists;
    std::string remoteAddress;
    int remotePort = 0;

    std::atomic<bool> finished{false};
    std::mutex serverLock;
    bool stopRequested = false;
    bool listening = false;
    WebsocketConnection* connection = nullptr;
    bool loopRunning = false;

    Callbacks callbacks;

    std::unique_ptr<ShmMessage> block = ShmMessage::make();

    std::mutex instanceLock;
    std::unique_ptr<ConnectionWorker> connectionWorker;
    bool pendingAlwaysOnTop = false;
    bool pendingKeyboardEnabled = false;

    RealtimeLoop loop;
    // Loop thread. Its wake-up descriptor is the loop's, so it goes before the loop.
    std::unique_ptr<GroupMembership> group;
    WebsocketServer server{loop.context(), *this};
};
} // namespace vadezi
